#pragma once
// A running server with the access check and a few routes that show each piece of the server:
// JSON answers, binding, job files, the two event streams, a failing handler.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/routes/interface_routes.h"
#include "app/routes/job_files.h"
#include "app/server/access_check.h"
#include "app/server/event_streams.h"
#include "app/server/http_server.h"
#include "app/server/request_binder.h"
#include "app/server/server_test_support.h"
#include "core/api_bodies.h"
#include "support/test_files.h"

namespace wf::server::testing {

inline constexpr std::string_view kToken = "tok+en/0123456789abcdef";

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override { server_.reset(); }

  void StartServer(uint64_t maxBody = 4096) {
    access_ = std::make_unique<AccessCheck>(AccessOptions{
        .Token = std::string(kToken),
        .Language =
            [this] {
              std::lock_guard lock(mu_);
              return language_;
            },
        .Now = [this] { return std::chrono::steady_clock::time_point(now_.load()); }});
    Router router;
    AddInterfaceRoutes(router,
                       {.IndexHtml = "index", .AppCss = "css", .AppJs = "js", .I18nJs = "i18n"});
    router.Get(
        "/api/ping", [](Request&) { return JsonText(R"({"status":"ok"})"); }, HandlerKind::Quick);
    router.Get("/api/echo/{name}", [](Request& r) {
      return Response::Text(200, "text/plain", std::string(*r.Route("NAME")));
    });
    router.Put("/api/echo/{name}", [](Request&) { return Response::Empty(204); });
    router.Get("/api/number", [](Request& r) {
      RequestBinder bind(r);
      const auto n = bind.Int64("n");
      const auto flag = bind.Bool("flag");
      bind.Check();
      return Response::Text(
          200, "text/plain",
          (n ? std::to_string(*n) : "none") + "," + (flag ? (*flag ? "true" : "false") : "none"));
    });
    router.Post("/api/answer", [](Request& r) {
      RequestBinder bind(r);
      const auto n = bind.Int64("n");
      const auto answer = bind.Body<ApprovalAnswer>();
      bind.Check();
      (void)n;
      return Json(answer);
    });
    router.Get("/api/wait", [this](Request& r) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!r.Stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      waitCancelled_ = r.Stop.stop_requested();
      return Response::Empty(204);
    });
    router.Post("/api/refuse", [](Request&) { return Bad("job not found", 409); });
    router.Post("/api/throw",
                [](Request&) -> Response { throw std::runtime_error("store broke"); });
    AddEventStreamRoutes(router, hub_, [this](const std::string& id, int64_t after) {
      std::lock_guard lock(mu_);
      auto it = logs_.find(id);
      return it == logs_.end() ? nullptr : it->second->Subscribe(after);
    });
    auto folders = [this](std::string_view id) -> std::optional<std::filesystem::path> {
      if (id != "job1" && id != "job2") return std::nullopt;
      return dir_.Path() / "jobs" / std::string(id);
    };
    AddRoutes(router);
    AddJobFileRoute(router, "/", folders);
    AddJobFilesUnderKeyRoute(
        router,
        [this](std::string_view key, std::string_view id) {
          return access_->JobFilesKeyMatches(key, id);
        },
        folders);
    server_ = std::make_unique<HttpServer>(
        HttpServerOptions{.Port = 0,
                          .MaxBodyBytes = maxBody,
                          .BodyTimeout = bodyTimeout_,
                          .StreamMaxBehind = streamMaxBehind_,
                          .StreamStallTimeout = streamStallTimeout_,
                          .OnBound = [this](int port) { access_->SetPort(port); }},
        std::move(router), [this](const Request& r) { return access_->Check(r); });
    server_->Start();
  }

  // More routes of a test suite.
  virtual void AddRoutes(Router&) {}

  int Port() const { return server_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string CookieHeader() const {
    return "Cookie: " + access_->CookieName() + "=" + PercentEncode(std::string(kToken)) + "\r\n";
  }
  std::string TokenHeader() const { return "X-Wrenfold-Token: " + std::string(kToken) + "\r\n"; }

  // A request with the right Host and the token header, plus `extra` header lines.
  std::string Req(std::string_view method, std::string_view target, std::string extra = "",
                  std::string body = "") const {
    std::string r = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: " + Host() + "\r\n" + TokenHeader() + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }
  RawResponse Get(std::string_view target, std::string extra = "") const {
    return Exchange(Port(), Req("GET", target, std::move(extra)));
  }

  JobLog& AddJob(const std::string& id) {
    std::filesystem::create_directories(dir_.Path() / "logs");
    auto log = std::make_unique<JobLog>(dir_.Path() / "logs" / (id + ".jsonl"));
    std::lock_guard lock(mu_);
    return *(logs_[id] = std::move(log));
  }

  wf::testing::TempDir dir_;
  std::mutex mu_;
  std::string language_ = "en";  // guarded by mu_
  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
  std::map<std::string, std::unique_ptr<JobLog>> logs_;  // guarded by mu_
  EventHub hub_;
  std::atomic<int> waitCancelled_{-1};  // 1 once /api/wait saw its request stopped, 0 if not
  std::chrono::milliseconds bodyTimeout_ = std::chrono::seconds(30);
  size_t streamMaxBehind_ = 65536;
  std::chrono::milliseconds streamStallTimeout_ = std::chrono::seconds(30);
  std::unique_ptr<AccessCheck> access_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace wf::server::testing
