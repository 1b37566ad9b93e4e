// The server over a real composition root: the style watcher and the sync loop announce a changed
// style set, and the tool manager's changes reach the global stream.

#include "app/app_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/server/server_test_support.h"
#include "jobs/installers/tool_manager.h"
#include "skills/skill_publisher.h"
#include "support/http_test_server.h"
#include "support/test_files.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using server::testing::Exchange;
using server::testing::RawConnection;

constexpr std::string_view kToken = "0123456789abcdef-server";

std::string Style(const std::string& name) {
  return "---\nname: " + name + "\ndescription: A page.\ncategory: Web\n---\n";
}

struct Fixture {
  testing::TempDir Dir;
  test::HttpTestServer Feed;
  std::unique_ptr<AppHost> Host;
  std::mutex LogMu;
  std::vector<std::string> Logged;  // guarded by LogMu

  // `prepare` fills the folder before the host is made.
  explicit Fixture(const std::function<void(testing::TempDir&)>& prepare = {}) {
    Dir.Write("styles/web/first/SKILL.md", Style("first"));
    if (prepare) prepare(Dir);
    Dir.Write("config/Wrenfold/config.json", R"({"UpdateFeedUrl": "off", "ToolsManifestUrl": ")" +
                                                 Feed.Url("/tools/manifest.json") + R"("})");
    Feed.ServeStatic("/tools/manifest.json", {.Body = R"({"schema": 1, "tools": []})"});
    std::vector<EnvironmentSnapshot::Variable> vars = {
        {"HOME", Dir.Str() + "/home"},
        {"XDG_CONFIG_HOME", Dir.Str() + "/config"},
        {"XDG_DATA_HOME", Dir.Str() + "/data"},
        {"WRENFOLD_SKILLS", Dir.Str() + "/styles"},
        {"WRENFOLD_SKILLS_FEED", Feed.Url("/feed/index.json")},
        {"WRENFOLD_TOOLS_DIR", Dir.Str() + "/tools"}};
    HostEnvironment where{.Environment = std::make_shared<EnvironmentSnapshot>(std::move(vars)),
                          .ProgramPath = Dir / "bin/wrenfold",
                          .CurrentDir = Dir.Path()};
    Host = AppHost::Create(CliOptions::Parse(std::vector<std::string>{"serve"}), "1.2.3", where);
  }

  AppServerOptions Options() {
    return {.Token = std::string(kToken),
            .WatchDebounce = 50ms,
            .Log = [this](const std::string& line) {
              std::lock_guard lock(LogMu);
              Logged.push_back(line);
            }};
  }
};

// An open global stream, ready once the hub counts it.
std::unique_ptr<RawConnection> OpenEvents(AppServer& app) {
  auto events = std::make_unique<RawConnection>(app.Server().Port());
  events->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " +
               std::string(kToken) + "\r\n\r\n");
  EXPECT_TRUE(events->ReadUntil(": connected\n\n"));
  for (int i = 0; i < 500 && app.Server().Hub().ClientCount() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  return events;
}

TEST(AppServerTest, AnEditedStyleFolderIsAnnouncedOnce) {
  Fixture f;
  AppServer app(*f.Host, f.Options());
  app.Start();
  auto events = OpenEvents(app);
  f.Dir.Write("styles/web/second/SKILL.md", Style("second"));
  EXPECT_TRUE(events->ReadUntil("event: skills-changed\ndata: {}\n\n", 0, 10s)) << events->Buffer();
  EXPECT_NE(f.Host->Skills->Get("second"), nullptr);
  app.Stop();
  EXPECT_TRUE(events->WaitClosed());
  EXPECT_EQ(events->Buffer().find("skills-changed"), events->Buffer().rfind("skills-changed"));
}

TEST(AppServerTest, ToolChangesReachTheGlobalStream) {
  Fixture f;
  AppServer app(*f.Host, f.Options());
  app.Start();
  auto events = OpenEvents(app);
  f.Host->Tools->Raise(/*force=*/true);
  EXPECT_TRUE(events->ReadUntil("event: tools-changed\ndata: {}\n\n"));
}

// The feed's first pass runs at once; the styles it brought are in the registry.
TEST(AppServerTest, TheSyncLoopPassesAtOnceAndRefreshesTheStyles) {
  Fixture f;
  f.Dir.Write("pack/web/synced/SKILL.md", Style("synced"));
  SkillPack::Build(f.Dir / "pack", f.Dir / "feed", "0.3.0", false);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.Dir / "feed")) {
    if (!entry.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(entry.path(), f.Dir / "feed").string();
    f.Feed.ServeStatic("/feed/" + rel, {.Body = testing::ReadText(entry.path())});
  }
  AppServer app(*f.Host, f.Options());
  app.Start();
  // The registry's own watcher may see the new style before the pass has recorded its result.
  for (int i = 0; i < 500 && !(f.Host->Skills->Get("synced") && f.Host->LastSync()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(f.Host->Skills->Get("synced"), nullptr);
  ASSERT_TRUE(f.Host->LastSync());
  EXPECT_TRUE(f.Host->LastSync()->Changed);
}

std::string Post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " + std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(AppServerTest, AnApprovalIsListedAnsweredOnceAndAnnounced) {
  Fixture f;
  f.Host->Approvals->SetHasUi(true);
  AppServer app(*f.Host, f.Options());
  app.Start();
  const int port = app.Server().Port();
  auto events = OpenEvents(app);
  JobLog log(f.Dir / "session.jsonl");
  auto asked = std::async(std::launch::async, [&] {
    return f.Host->Approvals->Ask("job-1", log, 1, "Bash", "ls", {});
  });
  ASSERT_TRUE(events->ReadUntil("event: approvals-changed\ndata: {}\n\n"));
  auto list =
      Exchange(port, "GET /api/approvals HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " +
                         std::string(kToken) + "\r\n\r\n");
  ASSERT_EQ(list.Status, 200);
  auto pending = f.Host->Approvals->List();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_NE(list.Body.find("\"" + pending[0].Id + "\""), std::string::npos) << list.Body;

  const std::string path = "/api/approvals/" + pending[0].Id;
  EXPECT_EQ(Exchange(port, Post(path, "")).Status, 400) << "a body is required";
  EXPECT_EQ(Exchange(port, Post(path, R"({"ALLOW": true})")).Status, 200) << "names ignore case";
  EXPECT_EQ(Exchange(port, Post(path, R"({"allow": true})")).Status, 404);
  EXPECT_TRUE(asked.get());
}

// The agent routes answer an id the catalog does not know before the manager runs anything.
TEST(AppServerTest, AgentRoutesRefuseUnknownAgentsAndBadRequests) {
  Fixture f;
  AppServer app(*f.Host, f.Options());
  app.Start();
  const int port = app.Server().Port();
  auto send = [&](std::string method, std::string path, std::string body = "") {
    return Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "X-Wrenfold-Token: " + std::string(kToken) + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body)
        .Status;
  };
  struct Case {
    std::string Method, Path, Body;
    int Status;
  };
  std::vector<Case> cases = {
      {"GET", "/api/agents/nope", "", 404},
      {"GET", "/api/agents/nope/models", "", 404},
      {"POST", "/api/agents/nope/install", "", 404},
      {"POST", "/api/agents/nope/login", "", 404},
      {"POST", "/api/agents/nope/logout", "", 404},
      {"POST", "/api/agents/nope/slash?name=x", "", 404},
      {"POST", "/api/agents/nope/cancel", "", 200},
      {"POST", "/api/agents/nope/open-url", "", 404},
      {"PUT", "/api/agents/nope/model", R"({"model": "m"})", 400},
      {"PUT", "/api/agents/codex/model", "null", 400},
      {"GET", "/api/agents?refresh=yes", "", 400},
      {"POST", "/api/agents/codex/slash", "", 400},  // name is required
      {"POST", "/api/agents/codex/open-url", "", 404},
  };
  for (const Case& c : cases)
    EXPECT_EQ(send(c.Method, c.Path, c.Body), c.Status) << c.Method << " " << c.Path;
}

// Agent probes that hang hold threads of their own: the job list answers while ten of them wait,
// more than the server has workers.
TEST(AppServerTest, HangingAgentProbesDoNotHoldUpOtherRoutes) {
  std::string started, release;
  // An installed agent tool that hangs when probed, until the test lets it go.
  Fixture f([&](testing::TempDir& dir) {
    started = dir.Str() + "/started.txt";
    release = dir.Str() + "/release";
    const std::string tool = "data/Wrenfold/agents/claude-code/bin/claude";
    dir.Write(tool, "#!/bin/sh\necho started >> " + started + "\nwhile [ ! -e " + release +
                        " ]; do /bin/sleep 0.02; done\necho 'claude 1.0.0'\n");
    std::filesystem::permissions(dir.Path() / tool, std::filesystem::perms::owner_all);
  });
  AppServer app(*f.Host, f.Options());
  app.Start();
  const int port = app.Server().Port();
  const std::string token = "X-Wrenfold-Token: " + std::string(kToken) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> probes;
  for (int i = 0; i < 10; ++i) {
    probes.push_back(std::make_unique<RawConnection>(port));
    probes.back()->Send("GET /api/agents?refresh=true HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                        "\r\n");
  }
  auto probesStarted = [&] {
    if (!std::filesystem::exists(started)) return std::ptrdiff_t{0};
    const std::string text = testing::ReadText(started);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 2500 && probesStarted() < 10; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(probesStarted(), 10);
  const auto jobs =
      Exchange(port, "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n");
  EXPECT_EQ(jobs.Status, 200);
  EXPECT_EQ(jobs.Body, "[]");
  // Every probe was still waiting when the list answered.
  EXPECT_FALSE(std::filesystem::exists(release));
  testing::WriteText(release, "");
  for (auto& probe : probes)
    EXPECT_EQ(probe->ReadResponse().Status, 200);
}

// Without a staged release the apply route refuses with the updater's reason and nothing exits.
TEST(AppServerTest, UpdateRoutesAnswerTheStatusAndRefuseAnApplyWithNothingStaged) {
  Fixture f;
  std::atomic<int> exits = 0;
  AppServerOptions options = f.Options();
  options.DeferredExit = [&exits] { ++exits; };
  AppServer app(*f.Host, options);
  app.Start();
  const int port = app.Server().Port();
  const std::string head =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " + std::string(kToken) +
      "\r\nContent-Length: 0\r\n\r\n";
  auto status = Exchange(port, "GET /api/update" + head);
  EXPECT_EQ(status.Status, 200);
  EXPECT_NE(status.Body.find("\"current\": \"1.2.3\""), std::string::npos) << status.Body;
  auto apply = Exchange(port, "POST /api/update/apply" + head);
  EXPECT_EQ(apply.Status, 409);
  EXPECT_NE(apply.Body.find("\"error\":"), std::string::npos) << apply.Body;
  EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace wf
