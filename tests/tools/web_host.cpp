// links: wf_app
// A local server with the embedded interface, the routes that exist, and scripted stand-ins for the
// management routes (agents, tools, updates, music, diagnostics, style sync), for the browser tests
// while the full serve mode is not there. Prints the open address on one line, then serves until
// its input closes.
//
//   web_host --skills <folder> --data <folder> [--audio <mp3 file>]
//
// The stand-ins answer what a test put in place through POST /test/state:
//   {"set": {"/api/tools": [...], ...},             GET answers, by path
//    "react": {"POST /api/tools/ffmpeg/install": {"status": 202, "body": ..., "error": "...",
//              "steps": [{"delay": 50, "set": {...}, "event": "tools-changed"}]}},
//    "event": "agents-changed"}
// A reaction's steps run in order in the background. Every call to a stand-in is kept and listed
// by GET /test/calls. POST /api/update/apply with "jobActive" in its reaction answers the refusal
// for a running job in the preferred language.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server/local_server.h"
#include "app/server/request_binder.h"
#include "base/json/json.h"

namespace {

using wf::json::Value;
using wf::server::Request;
using wf::server::Response;

class StandIns {
 public:
  StandIns(wf::server::EventHub& hub, wf::SharedPreferences& prefs) : hub_(hub), prefs_(prefs) {
    for (const char* path : {"/api/jobs", "/api/approvals", "/api/runners", "/api/agents",
                             "/api/tools", "/api/diagnostics/requirements", "/api/credentials"}) {
      bodies_[path] = "[]";
    }
    bodies_["/api/music"] =
        R"({"available":false,"revision":null,"error":"off","license":{"text":"",)"
        R"("textVi":"","poweredBy":""},"tracks":[]})";
    bodies_["/api/update"] =
        R"({"current":"0.0.0-test","latest":null,"state":"idle","notes":null,"received":0,)"
        R"("total":0,"error":null,"checkedAt":null,"ready":false,"blocker":null})";
    bodies_["/api/skills-sync"] =
        R"({"enabled":false,"revision":null,"lastChecked":null,"last":null})";
    bodies_["/api/doctor"] =
        R"({"runners":[],"tools":[],"credentials":[],"skillsRoots":[],"jobsRoot":""})";
    bodies_["/api/diagnostics"] = R"({"skills":[],"problems":[],"complete":true})";
  }

  ~StandIns() {
    for (auto& t : threads_)
      t.join();
  }

  Response Get(Request& q) {
    Record(q);
    std::lock_guard lock(mu_);
    auto it = bodies_.find(q.Path);
    if (it == bodies_.end()) return Response::Empty(404);
    return wf::server::JsonText(it->second);
  }

  // An action: its reaction when one is set, else 200 (202 for starts) with no body.
  Response Act(Request& q, int status) {
    Record(q);
    Value reaction;
    {
      std::lock_guard lock(mu_);
      auto it = reactions_.find(q.Method + " " + q.Path);
      if (it == reactions_.end()) return Response::Empty(status);
      reaction = it->second;
    }
    if (const Value* steps = reaction.Find("steps")) {
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, items = steps->Items()] { RunSteps(items); });
    }
    if (reaction["jobActive"].AsBool()) {
      return wf::server::Bad(prefs_.Language() == "vi"
                                 ? "Đang có job chạy: đợi xong hoặc huỷ rồi cập nhật."
                                 : "A job is running: wait for it or cancel it, then update.",
                             409);
    }
    const int code = static_cast<int>(reaction["status"].AsInt64().value_or(status));
    if (auto error = reaction.GetString("error")) return wf::server::Bad(*error, code);
    if (const Value* body = reaction.Find("body")) {
      Response r = wf::server::JsonText(body->ToJson());
      r.Status = code;
      return r;
    }
    return Response::Empty(code);
  }

  Response SetState(Request& q) {
    auto doc = wf::json::Document::Parse(q.Body);
    const Value& root = doc.Root();
    {
      std::lock_guard lock(mu_);
      Apply(root["set"]);
      for (const auto& [key, reaction] : root["react"].Members())
        reactions_[key] = reaction;
    }
    if (auto event = root.GetString("event")) hub_.Broadcast(*event, "{}");
    return Response::Empty(204);
  }

  Response Calls(Request&) {
    std::lock_guard lock(mu_);
    return wf::server::JsonText(calls_.ToJson());
  }

 private:
  void Apply(const Value& set) {
    for (const auto& [path, body] : set.Members())
      bodies_[path] = body.ToJson();
  }

  void RunSteps(const std::vector<Value>& steps) {
    for (const Value& step : steps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["delay"].AsInt64().value_or(0)));
      {
        std::lock_guard lock(mu_);
        Apply(step["set"]);
      }
      if (auto event = step.GetString("event")) hub_.Broadcast(*event, "{}");
    }
  }

  void Record(const Request& q) {
    Value call = Value::MakeObject();
    call.Add("method", Value::MakeString(q.Method));
    call.Add("path", Value::MakeString(q.Path));
    std::string query;
    for (const auto& [name, value] : q.Query)
      query += (query.empty() ? "" : "&") + name + "=" + value;
    call.Add("query", Value::MakeString(query));
    call.Add("body", Value::MakeString(q.Body));
    std::lock_guard lock(mu_);
    calls_.Push(std::move(call));
  }

  wf::server::EventHub& hub_;
  wf::SharedPreferences& prefs_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, Value> reactions_;
  Value calls_ = Value::MakeArray();
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path skills, data, audio;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--skills") skills = argv[i + 1];
    if (flag == "--data") data = argv[i + 1];
    if (flag == "--audio") audio = argv[i + 1];
  }
  if (skills.empty() || data.empty()) {
    std::cerr << "usage: web_host --skills <folder> --data <folder> [--audio <mp3 file>]\n";
    return 2;
  }
  const char* token = std::getenv("WRENFOLD_TOKEN");
  wf::SkillRegistry registry({skills});
  registry.Refresh();
  auto prefs = wf::SharedPreferences::Open(data / "preferences.json");
  wf::CredentialStore credentials(data / "credentials.json",
                                  [](std::string_view) { return std::optional<std::string>(); });
  std::unique_ptr<StandIns> stand;
  wf::server::LocalServer server(
      {.Token = wf::server::AccessCheck::ChooseToken(token ? std::optional<std::string>(token)
                                                           : std::nullopt),
       .Version = "0.0.0-test",
       .Preferences = &prefs,
       .Registry = &registry,
       .Credentials = &credentials,
       .KnownCredentials = {"FAL_KEY", "ELEVENLABS_API_KEY"},
       .Interface = wf::server::EmbeddedInterfaceTexts(),
       .MoreRoutes = [&](wf::server::Router& r, wf::server::ServerContext& c) {
         stand = std::make_unique<StandIns>(c.Hub, prefs);
         StandIns* s = stand.get();
         auto get = [s](Request& q) { return s->Get(q); };
         for (const char* path : {"/api/jobs", "/api/approvals", "/api/runners", "/api/agents",
                                  "/api/agents/{id}/models", "/api/tools", "/api/update",
                                  "/api/music", "/api/skills-sync", "/api/doctor",
                                  "/api/diagnostics", "/api/diagnostics/requirements"}) {
           r.Get(path, get);
         }
         auto act = [s](int status) {
           return [s, status](Request& q) { return s->Act(q, status); };
         };
         for (const char* path :
              {"/api/agents/{id}/install", "/api/agents/{id}/login", "/api/tools/{id}/install"}) {
           r.Post(path, act(202));
         }
         for (const char* path :
              {"/api/agents/{id}/logout", "/api/agents/{id}/cancel", "/api/agents/{id}/open-url",
               "/api/agents/{id}/slash", "/api/agents/{id}/terminal", "/api/tools/{id}/cancel",
               "/api/update/check", "/api/update/apply", "/api/music/refresh",
               "/api/diagnostics/get-git", "/api/skills-sync"}) {
           r.Post(path, act(200));
         }
         r.Put("/api/agents/{id}/model", act(200));
         r.Get("/api/music/{id}/audio", [s, audio](Request& q) {
           s->Get(q);
           if (audio.empty()) return Response::Empty(404);
           Response res;
           res.File = wf::server::OpenServedFile(audio.string(), "audio/mpeg");
           return res.File ? res : Response::Empty(404);
         });
         r.Post("/test/state", [s](Request& q) { return s->SetState(q); });
         r.Get("/test/calls", [s](Request& q) { return s->Calls(q); });
       }});
  server.Start();
  std::cout << server.OpenAddress() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  stand.reset();  // its scripted steps broadcast through the server's hub
  return 0;
}
