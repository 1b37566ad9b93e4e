// The desktop window on a real X server: Xvfb, started by the test on a display number it picks
// itself (-displayfd). Skipped where Xvfb, xdotool or WebKitGTK is not installed.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/desktop_shell.h"
#include "app/server/local_server.h"
#include "app/server/server_test_support.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "loopback_box.h"
#include "platform/process_test_util.h"
#include "platform/single_instance.h"
#include "program_runner.h"
#include "support/test_files.h"

extern char** environ;

namespace wf {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Output {
  int Code = -1;
  std::string Text;  // standard output
};

// Runs a helper program to its end with this process's environment plus DISPLAY.
Output Capture(std::vector<std::string> args, const std::string& display) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> envStore = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Output out;
  char buffer[4096];
  for (ssize_t n; rc == 0 && (n = fs::ReadRetry(fds[0], buffer, sizeof buffer)) > 0;)
    out.Text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (rc == 0) fs::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  out.Code = rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool Installed(const char* program) {
  return ::access(program, X_OK) == 0;
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // GTK, WebKit and Mesa are not built with the sanitizers; LeakSanitizer's tracer crashes on
    // their threads at exit. The window code runs in the default build; the desktop mode's logic
    // runs under the sanitizers without a window.
    GTEST_SKIP() << "the window libraries do not run under the sanitizers";
#endif
    if (!Installed("/usr/bin/Xvfb") || !Installed("/usr/bin/xdotool"))
      GTEST_SKIP() << "Xvfb or xdotool is not installed";
    if (!::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL))
      GTEST_SKIP() << "WebKitGTK 4.1 is not installed";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves and refuses the
    // connections that come meanwhile, so a window opening just as an xdotool call ends would
    // fail with "cannot open the display".
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd,    "-screen", "0",
                                     "1600x1000x24",  "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&xvfb_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
    display_ = ":" + number;
  }

  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      int status = 0;
      ::waitpid(xvfb_, &status, 0);
    }
  }

  // The id of the visible window with this title, waiting up to 60 s for it. With the pid of the
  // program that shows it, the wait ends when the program does, and on a failed wait the program
  // is killed, so the test reports the failure instead of waiting on the program forever.
  std::string WaitForWindow(const std::string& titlePattern, pid_t program = -1) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      Output found =
          Capture({"xdotool", "search", "--onlyvisible", "--name", titlePattern}, display_);
      if (found.Code == 0 && !found.Text.empty())
        return found.Text.substr(0, found.Text.find('\n'));
      siginfo_t ended{};
      if (program > 0 && ::waitid(P_PID, program, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == program)
        return "";
    }
    if (program > 0) ::kill(program, SIGKILL);
    return "";
  }

  // What a window manager's close button does.
  void CloseWindow(const std::string& id) {
    EXPECT_EQ(
        Capture({std::string(WF_TEST_TOOLS_DIR) + "/x_close_window", id, display_}, display_).Code,
        0);
  }

  void Screenshot(const std::string& name) {
    std::string file = std::string(WF_BUILD_DIR) + "/" + name;
    if (Installed("/usr/bin/import")) {
      EXPECT_EQ(Capture({"/usr/bin/import", "-window", "root", file}, display_).Code, 0);
    }
  }

  // Saves the window to build/web-artifacts/<name> and answers how many colours it shows: a
  // blank or half-drawn page shows a handful, a page of plain text a few hundred, the drawn
  // interface (style cards, icons) thousands.
  size_t WindowColours(const std::string& window, const std::string& name) {
    auto folder = std::filesystem::path(WF_BUILD_DIR).parent_path() / "web-artifacts";
    std::filesystem::create_directories(folder);
    std::string file = (folder / name).string();
    if (Capture({"/usr/bin/import", "-window", window, file}, display_).Code != 0) return 0;
    auto colours = Capture({"/usr/bin/convert", file, "-format", "%k", "info:"}, display_);
    return text::ParseInt32(text::Trim(colours.Text)).value_or(0);
  }

  pid_t xvfb_ = -1;
  std::string display_;
};

TEST_F(DesktopWindowTest, WindowLoadsThePageThroughTheCookieHandshakeAndStopsTheServerOnClose) {
  ::setenv("DISPLAY", display_.c_str(), 1);
  testing::TempDir dir;
  server::LocalServer local({
      .Token = server::AccessCheck::ChooseToken(std::nullopt),
      .Version = "1.2.3",
      .Interface =
          server::InterfaceTexts{.IndexHtml = "<!doctype html><html><head><title>Desk check</title>"
                                              "<link rel=stylesheet href=/app.css></head>"
                                              "<body><h1>Wrenfold desk check</h1></body></html>",
                                 .AppCss = "body{background:#2a6;color:#fff;font:48px sans-serif}"},
  });
  std::vector<std::string> events;  // the Run thread's, and after it the test's
  DesktopServer server{.Start =
                           [&] {
                             events.push_back("start");
                             local.Start();
                           },
                       .OpenAddress = [&] { return local.OpenAddress(); },
                       .Stop =
                           [&] {
                             events.push_back("stop");
                             local.Stop();
                           }};
  std::mutex mu;
  std::condition_variable loaded;
  std::vector<std::pair<std::string, std::string>> pages;  // guarded by mu
  DesktopOptions options{
      .Version = "1.2.3",
      .JobsFolder = dir / "jobs",
      .LockFolder = dir / "runtime",
      .BrowserDataRoot = dir / "local/WebView",
      .Language = [] { return std::string("en"); },
      .Notify = [&](const std::string& text) { events.push_back("box: " + text); },
      .OnLoaded =
          [&](const std::string& address, const std::string& title) {
            std::lock_guard lock(mu);
            pages.emplace_back(address, title);
            loaded.notify_all();
          },
  };
  // A one-pixel icon in the Windows icon format the program ships.
  const unsigned char ico[] = {0,  0, 1, 0, 1,  0, 1, 1, 0, 0, 1, 0, 32,  0,   48, 0, 0, 0,
                               22, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 2,   0,   0,  0, 1, 0,
                               32, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,   0,   0,  0, 0, 0,
                               0,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 255, 255, 0,  0, 0, 0};
  options.Icon =
      dir.Write("wrenfold.ico", std::string(reinterpret_cast<const char*>(ico), sizeof ico));
  int code = -1;
  std::thread run([&] { code = RunDesktop(options, server); });

  std::string window = WaitForWindow("^Wrenfold 1.2.3$");
  if (Installed("/usr/bin/xprop")) {
    EXPECT_THAT(Capture({"xprop", "-id", window, "_NET_WM_ICON"}, display_).Text,
                ::testing::HasSubstr("Icon (1 x 1)"));
  }
  {
    std::unique_lock lock(mu);
    loaded.wait_for(lock, 60s, [&] { return !pages.empty(); });
  }
  std::this_thread::sleep_for(1s);  // the first paint after the load
  Screenshot("desktop-window-handshake.png");
  ASSERT_FALSE(window.empty());
  CloseWindow(window);
  run.join();

  EXPECT_EQ(code, 0);
  EXPECT_THAT(events, ElementsAre("start", "stop"));
  std::lock_guard lock(mu);
  ASSERT_FALSE(pages.empty());
  // The token address answered with the cookie and a redirect to "/", which then passed.
  EXPECT_EQ(pages.back().first, local.BaseAddress() + "/");
  EXPECT_EQ(pages.back().second, "Desk check");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "local/WebView" /
                                            SingleInstance::LockName(dir / "jobs")));
}

TEST_F(DesktopWindowTest, ProgramRefusesASecondStartAndEndsWhenTheWindowCloses) {
  // In both languages; no dialog program is on PATH, so the box is GTK's, showing the text as it
  // is (xmessage would show Vietnamese as escaped bytes).
  for (std::string language : {"en", "vi"}) {
    testing::ProgramSandbox sandbox;
    sandbox.Env()["DISPLAY"] = display_;
    sandbox.Dir().Write("config/Wrenfold/preferences.json",
                        R"({"language": ")" + language + R"("})");
    std::filesystem::path jobs = sandbox.Dir() / "jobs";
    std::filesystem::create_directories(jobs);
    testing::ProgramSandbox secondSandbox;  // its own output files, the same environment
    secondSandbox.Env() = sandbox.Env();
    secondSandbox.Dir().Write("config/Wrenfold/preferences.json",
                              R"({"language": ")" + language + R"("})");
    secondSandbox.Env()["XDG_CONFIG_HOME"] = (secondSandbox.Dir() / "config").string();

    testing::ProgramResult second;
    size_t boxColours = 0;
    testing::ProgramResult first =
        sandbox.Run({"app", "--jobs", jobs.string()}, "", [&](pid_t pid) {
          std::string window = WaitForWindow("^Wrenfold ", pid);
          ASSERT_FALSE(window.empty());
          second = secondSandbox.Run({"app", "--jobs", jobs.string()}, "", [&](pid_t secondPid) {
            std::string box = WaitForWindow("^Wrenfold$", secondPid);
            ASSERT_FALSE(box.empty()) << "the message box";
            std::this_thread::sleep_for(500ms);  // its first paint
            boxColours = WindowColours(box, "desktop-message-box-" + language + ".png");
            CloseWindow(box);
          });
          std::this_thread::sleep_for(3s);  // the page's first paint
          Screenshot("desktop-window-app.png");
          CloseWindow(window);
        });
    EXPECT_EQ(first.Code, 0) << first.Err;
    EXPECT_EQ(first.Out, "");
    EXPECT_EQ(first.Err, "");
    EXPECT_EQ(second.Code, 1);
    EXPECT_EQ(second.Err, DesktopTexts::SecondStart(language) + "\n");
    EXPECT_GT(boxColours, 2u) << language;
  }
}

TEST_F(DesktopWindowTest, WindowIsCentredWithItsSizesAndTheMenuOnlyWithDevtools) {
  for (bool devtools : {false, true}) {
    testing::ProgramSandbox sandbox;
    sandbox.Env()["DISPLAY"] = display_;
    std::vector<std::string> args = {"app", "--jobs", (sandbox.Dir() / "jobs").string()};
    if (devtools) args.push_back("--devtools");
    testing::ProgramResult result = sandbox.Run(args, "", [&](pid_t pid) {
      std::string window = WaitForWindow("^Wrenfold ", pid);
      ASSERT_FALSE(window.empty());
      // 1360 by 880 in the middle of the 1600 by 1000 screen.
      EXPECT_THAT(Capture({"xdotool", "getwindowgeometry", window}, display_).Text,
                  ::testing::AllOf(::testing::HasSubstr("Position: 120,60"),
                                   ::testing::HasSubstr("Geometry: 1360x880")));
      Capture({"xdotool", "windowsize", window, "300", "200"}, display_);
      std::this_thread::sleep_for(500ms);
      EXPECT_THAT(Capture({"xdotool", "getwindowgeometry", window}, display_).Text,
                  ::testing::HasSubstr("Geometry: 960x640"));

      auto visibleWindows = [&] {
        std::string list =
            Capture({"xdotool", "search", "--onlyvisible", "--name", ""}, display_).Text;
        return std::count(list.begin(), list.end(), '\n');
      };
      auto before = visibleWindows();
      Capture({"xdotool", "mousemove", "--window", window, "400", "300", "click", "3"}, display_);
      std::this_thread::sleep_for(1s);
      // The page's context menu is a window of its own.
      EXPECT_EQ(visibleWindows() > before, devtools) << "devtools " << devtools;
      Capture({"xdotool", "key", "Escape"}, display_);
      CloseWindow(window);
    });
    EXPECT_EQ(result.Code, 0) << result.Err;
  }
}

TEST_F(DesktopWindowTest, TerminationSignalsCloseTheWindowAndEndNormally) {
  for (int signal : {SIGTERM, SIGINT}) {
    testing::ProgramSandbox sandbox;
    sandbox.Env()["DISPLAY"] = display_;
    std::filesystem::path jobs = sandbox.Dir() / "jobs";
    testing::ProgramResult result =
        sandbox.Run({"app", "--jobs", jobs.string()}, "", [&](pid_t pid) {
          ASSERT_FALSE(WaitForWindow("^Wrenfold ", pid).empty());
          ::kill(pid, signal);
        });
    EXPECT_EQ(result.Code, 0) << signal << ": " << result.Err;
    EXPECT_TRUE(
        SingleInstance::TryAcquire(sandbox.Dir() / "runtime", SingleInstance::LockName(jobs)));
  }
}

// The children of `program` that WebKit started, by name (the kernel keeps 15 characters).
std::map<std::string, pid_t> WebKitHelpers(pid_t program) {
  std::map<std::string, pid_t> helpers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::string stat = testing::ReadText(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    auto fields = text::Split(std::string_view(stat).substr(close + 2), ' ');
    if (fields.size() > 1 && text::ParseInt32(fields[1]) == program && comm.starts_with("WebKit"))
      helpers[comm] = std::stoi(name);
  }
  return helpers;
}

// The loopback port `program` listens on other than `besides` (one this test process serves, whose
// socket a child may have inherited): its socket's inode in the listening entries of
// /proc/net/tcp.
int ListeningPort(pid_t program, int besides) {
  std::set<std::string> inodes;
  std::filesystem::path fds = "/proc/" + std::to_string(program) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  const std::string table = testing::ReadText("/proc/net/tcp");
  for (auto line : text::Split(table, '\n')) {
    std::vector<std::string> fields;
    for (auto field : text::Split(text::Trim(line), ' '))
      if (!field.empty()) fields.emplace_back(field);
    if (fields.size() < 10 || fields[3] != "0A" || !inodes.contains(fields[9])) continue;
    int port = static_cast<int>(std::stoul(fields[1].substr(fields[1].find(':') + 1), nullptr, 16));
    if (port != besides) return port;
  }
  return 0;
}

constexpr std::string_view kToken = "window-token-0123456789";

std::string Request(const std::string& method, const std::string& path) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " + std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n" +
         "Connection: close\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " + std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// With an agent tool on PATH the program starts children of its own (the agent probe, a job's
// agent, an install); none of that may touch the window's web helpers, so the page stays drawn.
TEST_F(DesktopWindowTest, ThePageStaysWhileTheProgramRunsAgentsJobsAndInstalls) {
  testing::LoopbackBox loopback(kToken);
  testing::ProgramSandbox& box = loopback.Box;
  box.Env()["DISPLAY"] = display_;
  auto fake = [&](const std::string& name, const std::string& rules) {
    std::filesystem::create_symlink(std::string(WF_TEST_TOOLS_DIR) + "/fake_cli",
                                    box.Dir() / "bin" / name);
    box.Dir().Write("bin/" + name + ".rules", rules);
  };
  // An agent that answers its probes at once, and an npm that installs another.
  fake("claude",
       "when --version\nout 2.0.14 (Claude Code)\nwhen auth status\nout Logged in as a@b.c\n");
  box.Dir().Write("codex.rules",
                  "when --version\nout codex-cli 0.50.0\nwhen login status\nout Logged in\n");
  fake("npm", "when install -g @openai/codex\nout added 1 package in 2s\nlauncher codex " +
                  box.Dir().Str() + "/codex.rules\n");

  std::filesystem::path jobs = box.Dir() / "jobs";
  std::vector<std::string> steps;
  testing::ProgramResult result = box.Run({"app", "--jobs", jobs.string()}, "", [&](pid_t pid) {
    auto started = std::chrono::steady_clock::now();
    std::string window = WaitForWindow("^Wrenfold ", pid);
    ASSERT_FALSE(window.empty());
    // However the checks below end, the window is closed, so the program ends.
    std::shared_ptr<void> close(nullptr, [&](void*) { CloseWindow(window); });
    std::map<std::string, pid_t> helpers;
    for (int i = 0; i < 300 && helpers.size() < 2; ++i) {
      std::this_thread::sleep_for(100ms);
      helpers = WebKitHelpers(pid);
    }
    ASSERT_EQ(helpers.size(), 2u) << "the web and network helpers";
    int port = 0;
    for (int i = 0; i < 100 && port == 0; ++i, std::this_thread::sleep_for(100ms))
      port = ListeningPort(pid, loopback.Server.Port());
    ASSERT_GT(port, 0);

    // The helpers run (neither gone nor stopped) and the window shows the drawn interface.
    auto check = [&](const std::string& step) {
      steps.push_back(step);
      EXPECT_EQ(WebKitHelpers(pid), helpers) << step;
      for (const auto& [name, helper] : helpers) {
        EXPECT_FALSE(testing::IsGone(helper)) << step << ": " << name;
        std::string stat = testing::ReadText("/proc/" + std::to_string(helper) + "/stat");
        auto state = stat.rfind(')');
        if (state != std::string::npos && state + 2 < stat.size()) {
          EXPECT_NE(stat[state + 2], 'T') << step << ": " << name << " is stopped";
        }
      }
      EXPECT_GT(WindowColours(window, "desktop-window-" + step + ".png"), 1000u) << step;
    };
    auto artifact = [](const std::string& step) {
      return testing::ReadText(std::filesystem::path(WF_BUILD_DIR).parent_path() / "web-artifacts" /
                               ("desktop-window-" + step + ".png"));
    };
    std::this_thread::sleep_until(started + 15s);
    check("after-15s");

    auto agents = server::testing::Exchange(port, Request("GET", "/api/agents?refresh=true"));
    EXPECT_EQ(agents.Status, 200) << agents.Body;
    EXPECT_NE(agents.Body.find("2.0.14 (Claude Code)"), std::string::npos) << agents.Body;
    check("after-probe");

    auto submit = server::testing::Exchange(
        port, Post("/api/jobs", R"({"runner": "fake", "prompt": "a page about owls"})"));
    ASSERT_EQ(submit.Status, 200) << submit.Body;
    std::string id = json::Document::Parse(submit.Body).Root()["id"].Str();
    std::string status;
    for (int i = 0; i < 600 && status != "Completed"; ++i) {
      std::this_thread::sleep_for(50ms);
      status = json::Document::Parse(
                   server::testing::Exchange(port, Request("GET", "/api/jobs/" + id)).Body)
                   .Root()["status"]
                   .Str();
    }
    EXPECT_EQ(status, "Completed");
    // The page is alive: it shows the new job in its list.
    for (int i = 0; i < 100; ++i) {
      check("after-job");
      if (artifact("after-job") != artifact("after-probe")) break;
      steps.pop_back();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(artifact("after-job"), artifact("after-probe"));

    EXPECT_EQ(server::testing::Exchange(port, Request("POST", "/api/agents/codex/install")).Status,
              202);
    std::string state;
    for (int i = 0; i < 600 && state != "idle"; ++i) {
      std::this_thread::sleep_for(50ms);
      auto codex = server::testing::Exchange(port, Request("GET", "/api/agents/codex"));
      state = json::Document::Parse(codex.Body).Root()["state"].Str();
    }
    EXPECT_EQ(state, "idle");
    check("after-install");
  });
  EXPECT_EQ(steps.size(), 4u);
  EXPECT_EQ(result.Code, 0) << result.Err;
  // A normal close cancels what the page still waits for; that is no failure to print.
  EXPECT_EQ(result.Err, "");
}

// A page whose web process dies (here: killed) is loaded again, and the window says so once.
// (Through the program: GTK stays on the display a test process first opened.)
TEST_F(DesktopWindowTest, ThePageReloadsWhenItsWebProcessDies) {
  testing::ProgramSandbox box;
  box.Env()["DISPLAY"] = display_;
  box.Env()["WRENFOLD_SKILLS_FEED"] = "http://127.0.0.1:9/feed/index.json";
  box.Dir().Write("config/Wrenfold/config.json", R"({"UpdateFeedUrl": "off"})");
  std::filesystem::path jobs = box.Dir() / "jobs";
  testing::ProgramResult result = box.Run({"app", "--jobs", jobs.string()}, "", [&](pid_t pid) {
    std::string window = WaitForWindow("^Wrenfold ", pid);
    ASSERT_FALSE(window.empty());
    std::shared_ptr<void> close(nullptr, [&](void*) { CloseWindow(window); });
    auto webProcess = [&] {
      for (const auto& [name, helper] : WebKitHelpers(pid))
        if (name.starts_with("WebKitWebProces")) return helper;
      return pid_t{0};
    };
    pid_t web = 0;
    for (int i = 0; i < 300 && web == 0; ++i, std::this_thread::sleep_for(100ms))
      web = webProcess();
    ASSERT_GT(web, 0);
    std::this_thread::sleep_for(3s);  // the page's first paint
    for (int kill = 1; kill <= 2; ++kill) {
      ::kill(web, SIGKILL);
      pid_t next = 0;
      for (int i = 0; i < 300 && (next == 0 || next == web);
           ++i, std::this_thread::sleep_for(100ms))
        next = webProcess();
      ASSERT_NE(next, web) << "a new web process after kill " << kill;
      web = next;
      size_t colours = 0;
      for (int i = 0; i < 100 && colours <= 1000; ++i, std::this_thread::sleep_for(100ms))
        colours = WindowColours(window, "desktop-window-reloaded.png");
      EXPECT_GT(colours, 1000u) << "the interface drawn again after kill " << kill;
    }
  });
  EXPECT_EQ(result.Code, 0) << result.Err;
  EXPECT_EQ(result.Err, DesktopTexts::PageReloaded("crash") + "\n");
}

}  // namespace
}  // namespace wf
