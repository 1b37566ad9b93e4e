#include "app/server/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/server/request_binder.h"
#include "app/server/server_test_support.h"
#include "support/test_files.h"

namespace wf::server::testing {
namespace {

TEST(LocalServerTest, PutsRoutesAccessAndEventsTogether) {
  wf::testing::TempDir dir;
  dir.Write("styles/web/landing/SKILL.md",
            "---\nname: landing\ndescription: A page.\ncategory: Web\n---\n");
  SkillRegistry registry({dir.Path() / "styles"});
  registry.Refresh();
  SharedPreferences prefs(dir.Path() / "preferences.json", Preferences{.Language = "vi"});
  LocalServer server({.Token = "0123456789abcdef0123",
                      .Version = "9.9.9",
                      .Preferences = &prefs,
                      .Registry = &registry,
                      .Interface = InterfaceTexts{.IndexHtml = "<html>"},
                      .MoreRoutes = [](Router& r, ServerContext& c) {
                        r.Post("/api/poke", [&c](Request&) {
                          c.Hub.Broadcast("jobs-changed", "\"j\"");
                          return Response::Empty(202);
                        });
                      }});
  server.Start();
  const std::string port = std::to_string(server.Port());
  EXPECT_NE(server.Port(), 0);
  EXPECT_EQ(server.OpenAddress(), "http://127.0.0.1:" + port + "/?t=0123456789abcdef0123");

  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token = "X-Wrenfold-Token: 0123456789abcdef0123\r\n";
  auto r = Exchange(server.Port(), "GET / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(r.Status, 401);
  EXPECT_NE(r.Body.find("mở đúng"), std::string::npos);
  r = Exchange(server.Port(), "GET /api/health HTTP/1.1\r\n" + host + token + "\r\n");
  EXPECT_NE(r.Body.find(R"("version":"9.9.9")"), std::string::npos);

  RawConnection events(server.Port());
  events.Send("GET /api/events HTTP/1.1\r\n" + host + token + "\r\n");
  ASSERT_TRUE(events.ReadUntil(": connected\n\n"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.Hub().ClientCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Exchange(server.Port(), "POST /api/poke HTTP/1.1\r\n" + host + token + "\r\n").Status,
            202);
  EXPECT_TRUE(events.ReadUntil("event: jobs-changed\ndata: \"j\"\n\n"));

  // A style set that did not change is not announced; one that did is, once.
  server.SkillsMaybeChanged();
  dir.Write("styles/web/second/SKILL.md",
            "---\nname: second\ndescription: Another.\ncategory: Web\n---\n");
  registry.Refresh();
  server.SkillsMaybeChanged();
  server.SkillsMaybeChanged();
  EXPECT_TRUE(events.ReadUntil("event: skills-changed\ndata: {}\n\n"));
  server.Stop();
  EXPECT_TRUE(events.WaitClosed());
  EXPECT_EQ(events.Buffer().find("skills-changed"), events.Buffer().rfind("skills-changed"));
}

TEST(LocalServerTest, ServesTheEmbeddedInterfaceUnchanged) {
  LocalServer server(
      {.Token = "0123456789abcdef0123",
       .Interface = EmbeddedInterfaceTexts(),
       .JobFolders = [](std::string_view) { return std::optional<std::filesystem::path>(); }});
  server.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  const std::string cookie =
      "Cookie: wf_token_" + std::to_string(server.Port()) + "=0123456789abcdef0123\r\n";
  const std::filesystem::path web = std::filesystem::path(WF_SOURCE_DIR) / "src/app/web";
  for (const auto& [path, file] :
       std::vector<std::pair<std::string, std::string>>{{"/", "index.html"},
                                                        {"/app.css", "app.css"},
                                                        {"/app.js", "app.js"},
                                                        {"/i18n.js", "i18n.js"}}) {
    const auto r =
        Exchange(server.Port(), "GET " + path + " HTTP/1.1\r\n" + host + cookie + "\r\n");
    EXPECT_EQ(r.Status, 200) << path;
    EXPECT_EQ(r.Body, wf::testing::ReadText(web / file)) << path;
    // No prefix that opens job files without the token is named to every page.
    EXPECT_EQ(r.Header("x-wrenfold-files"), "") << path;
  }
}

TEST(LocalServerTest, AHeaderThatNeverEndsIsCutOff) {
  LocalServer server(
      {.Token = "0123456789abcdef0123", .Http = {.HeaderTimeout = std::chrono::milliseconds(200)}});
  server.Start();
  RawConnection slow(server.Port());
  slow.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(3)));
  EXPECT_EQ(slow.Buffer(), "");
}

// The sockets of this process on `port` (the listener and the server's ends of its connections),
// each with whether it is close-on-exec.
std::vector<bool> ServerSocketsCloseOnExec(int port) {
  std::vector<bool> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

// No child of the program (the window's web helpers, an agent) may hold the server's port.
TEST(LocalServerTest, EverySocketOfTheServerIsCloseOnExec) {
  LocalServer server({.Token = "0123456789abcdef0123", .Version = "9.9.9"});
  server.Start();
  RawConnection open(server.Port());
  open.Send(
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Wrenfold-Token: 0123456789abcdef0123\r\n\r\n");
  ASSERT_TRUE(open.ReadUntil(": connected\n\n"));
  EXPECT_EQ(ServerSocketsCloseOnExec(server.Port()), (std::vector<bool>{true, true}));
  server.Stop();
}

// A normal stop cancels what handlers still wait for; that is no failure to print.
TEST(LocalServerTest, AStopCancelsWaitingHandlersWithoutALogLine) {
  std::atomic<int> waiting = 0;
  LocalServer server({.Token = "0123456789abcdef0123",
                      .Version = "9.9.9",
                      .MoreRoutes = [&](Router& r, ServerContext&) {
                        r.Get("/api/slow", [&](Request& request) -> Response {
                          ++waiting;
                          while (!request.Stop.stop_requested())
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          throw std::runtime_error("cancelled");
                        });
                      }});
  server.Start();
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.Port()));
    clients.back()->Send(
        "GET /api/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "X-Wrenfold-Token: 0123456789abcdef0123\r\n\r\n");
  }
  for (int i = 0; i < 1000 && waiting < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(waiting, 3);
  ::testing::internal::CaptureStderr();
  server.Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(LocalServerTest, APortInUseFailsTheStart) {
  LocalServer first({.Token = "0123456789abcdef0123"});
  first.Start();
  LocalServer second({.Port = first.Port(), .Token = "0123456789abcdef0123"});
  EXPECT_THROW(second.Start(), std::system_error);
}

}  // namespace
}  // namespace wf::server::testing
