#include "jobs/installers/agent_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jobs/installers/agent_test_machine.h"

namespace wf {
namespace {

using testing::AgentMachine;
using Strings = std::vector<std::string>;

template <class F>
std::string ErrorOf(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(AgentManager, UnknownIdsAreRefusedEverywhere) {
  AgentMachine machine;
  AgentManager manager(machine.Options());
  const std::string message = "unknown agent 'fake'";
  EXPECT_EQ(ErrorOf([&] { manager.Get("fake", false); }), message);
  EXPECT_EQ(ErrorOf([&] { manager.Models("fake", false); }), message);
  EXPECT_EQ(ErrorOf([&] { manager.Print("fake", "/usage"); }), message);
  EXPECT_EQ(ErrorOf([&] { manager.OpenInTerminal("fake", "/review"); }), message);
  EXPECT_EQ(ErrorOf([&] { manager.Logout("fake"); }), message);
  EXPECT_THROW(manager.Get("Codex", false), AgentNotFoundError);
  EXPECT_FALSE(manager.SetModel("fake", "x", std::nullopt));
  EXPECT_FALSE(manager.StartInstall("fake"));
  EXPECT_FALSE(manager.StartLogin("fake", "browser"));
  EXPECT_FALSE(manager.LoginUrl("fake"));
}

// One probe of Claude Code per row: what --version and "auth status" do, and what is reported.
TEST(AgentManager, ProbeOutcomes) {
  struct Case {
    const char* Name;
    const char* Rules;  // nullptr: no program at all
    bool Installed;
    std::optional<std::string> Version;
    std::string Login;
    std::optional<std::string> Account;
    size_t Starts;  // programs started
  } cases[] = {
      {"missing", nullptr, false, std::nullopt, "unknown", std::nullopt, 0},
      {"version fails", "when --version\nout  \nout 2.1.0 (Claude Code)\nexit 1\n", false,
       "2.1.0 (Claude Code)", "unknown", std::nullopt, 1},
      {"signed in, blank output", "when --version\nout 2.1.0\nwhen auth status\nout   \nerr \n",
       true, "2.1.0", "in", std::nullopt, 2},
      {"signed in, account",
       "when --version\nout 2.1.0\nwhen auth status\nout\nerr  Logged in as me@example.com  \n",
       true, "2.1.0", "in", "Logged in as me@example.com", 2},
      {"signed out", "when --version\nout 2.1.0\nwhen auth status\nout Not logged in\nexit 1\n",
       true, "2.1.0", "out", std::nullopt, 2},
      {"old program",
       "when --version\nout 1.0\nwhen auth\nerr error: UNKNOWN COMMAND 'auth'\nexit 2\n", true,
       "1.0", "unknown", std::nullopt, 2},
      {"no version line", "when --version\nout   \nwhen auth status\nexit 1\n", true, std::nullopt,
       "out", std::nullopt, 2},
      {"signed in, JSON status",
       "when --version\nout 2.1.351\nwhen auth status\nout {\nout   \"loggedIn\": true,\n"
       "out   \"authMethod\": \"claude.ai\",\nout   \"email\": \"me@example.com\"\nout }\n",
       true, "2.1.351", "in", "me@example.com (claude.ai)", 2},
      {"signed out, JSON status",
       "when --version\nout 2.1.351\nwhen auth status\nout {\"loggedIn\": false, "
       "\"authMethod\": \"none\"}\nexit 1\n",
       true, "2.1.351", "out", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    AgentMachine machine;
    if (c.Rules) machine.Fake("claude", c.Rules);
    AgentManager manager(machine.Options());
    AgentStatus status = manager.Get("claude-code", false);
    EXPECT_EQ(status.Installed, c.Installed) << c.Name;
    EXPECT_EQ(status.Version, c.Version) << c.Name;
    EXPECT_EQ(status.Login, c.Login) << c.Name;
    EXPECT_EQ(status.Account, c.Account) << c.Name;
    EXPECT_EQ(status.Path,
              c.Rules ? std::optional((machine.Bin() / "claude").string()) : std::nullopt)
        << c.Name;
    EXPECT_EQ(machine.Calls("claude").size(), c.Starts) << c.Name;
  }
}

TEST(AgentManager, StatusRecordAndItsCommands) {
  AgentMachine machine(std::vector<EnvironmentSnapshot::Variable>{{"ANTHROPIC_API_KEY", "sk-test"},
                                                                  {"OTHER_SECRET", "x"}});
  machine.Fake("claude",
               "when --version\nout 2.1.0\nwhen auth status\nout " + std::string(200, 'a') + "\n");
  machine.Prefs->SetAgentChoice("claude-code", "opus", "max");
  AgentManager manager(machine.Options());
  AgentStatus status = manager.Get("claude-code", false);
  EXPECT_EQ(status.Id, "claude-code");
  EXPECT_EQ(status.Name, "Claude Code");
  EXPECT_EQ(status.Account, std::string(140, 'a'));
  EXPECT_EQ(status.Model, "opus");
  EXPECT_EQ(status.Effort, "max");
  EXPECT_EQ(status.InstallKind, "Npm");
  EXPECT_EQ(status.InstallSource, "@anthropic-ai/claude-code");
  EXPECT_FALSE(status.CanDeviceLogin);
  EXPECT_TRUE(status.CanLogout);
  EXPECT_EQ(status.State, "idle");
  EXPECT_TRUE(status.Log.empty());
  EXPECT_EQ(status.Slash.size(), 26u);
  EXPECT_FALSE(status.NoteKey);

  auto calls = machine.Calls("claude");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Args, (Strings{"--version"}));
  EXPECT_EQ(calls[1].Args, (Strings{"auth", "status"}));
  EXPECT_EQ(calls[1].Cwd, machine.Tmp().string());
  EXPECT_EQ(calls[1].Env["NO_COLOR"], "1");
  EXPECT_EQ(calls[1].Env["ANTHROPIC_API_KEY"], "sk-test") << "the agent's own key passes";
  EXPECT_EQ(calls[1].Env.count("OTHER_SECRET"), 0u) << "other secrets are scrubbed";

  // As root, Claude Code's card says the full preset cannot work.
  auto options = machine.Options();
  options.RunningAsRoot = true;
  AgentManager asRoot(std::move(options));
  EXPECT_EQ(asRoot.Get("claude-code", false).NoteKey, "ag.claudeRoot");
  EXPECT_FALSE(asRoot.Get("codex", false).NoteKey);
}

TEST(AgentManager, ProbesAreReusedUntilRefreshed) {
  AgentMachine machine;
  for (const char* exe : {"agy", "claude", "codex"})
    machine.Fake(exe, "when --version\nout 1.0\nwhen\nexit 1\n");
  AgentManager manager(machine.Options());
  auto list = manager.List(false);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, "agy");
  EXPECT_EQ(list[1].Id, "claude-code");
  EXPECT_EQ(list[2].Id, "codex");
  manager.Get("codex", false);
  manager.List(false);
  EXPECT_EQ(machine.Calls("codex").size(), 2u) << "one probe: version and status";
  manager.Get("codex", true);
  EXPECT_EQ(machine.Calls("codex").size(), 4u);

  auto options = machine.Options();
  options.Timings.CacheTtl = std::chrono::milliseconds(0);
  AgentManager uncached(std::move(options));
  uncached.Get("codex", false);
  uncached.Get("codex", false);
  EXPECT_EQ(machine.Calls("codex").size(), 8u);
}

TEST(AgentManager, HangingStatusIsStoppedAndUnknown) {
  AgentMachine machine;
  machine.Fake("codex",
               "when --version\nout codex-cli 0.5\nwhen login status\nout checking\nhang\n");
  auto options = machine.Options();
  options.Timings.StatusTimeout = std::chrono::milliseconds(200);
  AgentManager manager(std::move(options));
  auto status = manager.Get("codex", false);
  EXPECT_TRUE(status.Installed);
  EXPECT_EQ(status.Login, "unknown");
}

TEST(AgentManager, CancelledCallerEndsTheProbe) {
  AgentMachine machine;
  machine.Fake("codex", "when --version\nhang\n");
  AgentManager manager(machine.Options());
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  EXPECT_THROW(manager.Get("codex", false, stop.get_token()), AgentCancelledError);
}

constexpr const char* kAgyModels =
    "when --version\nout 1.0.5\n"
    "when models\n"
    "out gemini-3-pro-low\tGemini 3 Pro (Low)\n"
    "out gemini-3-pro-high\tGemini 3 Pro (High)\n"
    "out flash\tFlash\n";

TEST(AgentManager, AgySignInComesFromItsModelList) {
  AgentMachine machine;
  machine.Fake("agy", "when --version\nout 1.0.5\nwhen models\nout Loading\n");
  AgentManager manager(machine.Options());
  EXPECT_EQ(manager.Get("agy", false).Login, "out") << "exit 0 without model lines";
  EXPECT_TRUE(machine.Published->empty());

  machine.Fake("agy", kAgyModels);
  AgentStatus status = manager.Get("agy", true);
  EXPECT_EQ(status.Login, "in");
  std::vector<AgentModel> grouped = {{.Id = "gemini-3-pro",
                                      .Name = "Gemini 3 Pro",
                                      .Efforts = std::vector<std::string>{"low", "high"},
                                      .DefaultEffort = "low"},
                                     {.Id = "flash", .Name = "Flash"}};
  ASSERT_EQ(machine.Published->size(), 1u);
  EXPECT_EQ(machine.Published->back(), grouped);
  // The sign-in check's list serves a models request without a second run.
  EXPECT_EQ(manager.Models("agy", false), grouped);
  EXPECT_EQ(machine.Calls("agy").size(), 4u) << "two probes of two starts each";
  EXPECT_EQ(manager.Models("agy", true), grouped);
  EXPECT_EQ(manager.Models("agy", true), grouped);
  EXPECT_EQ(machine.Calls("agy").size(), 6u);
  EXPECT_EQ(machine.Published->size(), 3u);

  machine.Fake("agy", "when models\nerr network down\nexit 1\n");
  EXPECT_TRUE(manager.Models("agy", true).empty());
  EXPECT_EQ(machine.Published->size(), 3u) << "an empty list is neither stored nor published";
  EXPECT_EQ(manager.Get("agy", true).Login, "unknown") << "--version now fails";
}

TEST(AgentManager, ModelsPerAgent) {
  AgentMachine machine;
  AgentManager manager(machine.Options());
  EXPECT_TRUE(manager.Models("codex", false).empty()) << "no models cache";
  EXPECT_TRUE(manager.Models("agy", false).empty()) << "agy not installed";
  auto claude = manager.Models("claude-code", false);
  ASSERT_EQ(claude.size(), 3u);
  EXPECT_EQ(claude[1].Id, "opus");
  EXPECT_EQ(claude[1].Efforts, AgentCatalog::StandardEfforts());

  testing::WriteText(machine.Dir / "codex-home/models_cache.json",
                     R"({"models":[{"slug":"gpt-5","display_name":"GPT-5",)"
                     R"("supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}],)"
                     R"("default_reasoning_level":"high"}]})");
  EXPECT_EQ(manager.Models("codex", false),
            (std::vector<AgentModel>{{.Id = "gpt-5",
                                      .Name = "GPT-5",
                                      .Efforts = std::vector<std::string>{"low", "high"},
                                      .DefaultEffort = "high"}}));
}

TEST(AgentManager, SetModelStoresValidChoicesOnly) {
  AgentMachine machine;
  AgentManager manager(machine.Options());
  std::atomic<int> events = 0;
  manager.Subscribe([&] { ++events; });
  struct Case {
    const char* Agent;
    std::optional<std::string> Model;
    std::optional<std::string> Effort;
    bool Stored;
    std::optional<std::string> Models;  // the stored entries afterwards
    std::optional<std::string> Efforts;
  } cases[] = {
      {"claude-code", "  opus ", "max", true, "opus", "max"},
      {"claude-code", "opus", "ultra", false, "opus", "max"},
      {"claude-code", std::string(121, 'm'), std::nullopt, false, "opus", "max"},
      {"claude-code", "   ", "", true, std::nullopt, std::nullopt},
      {"claude-code", std::nullopt, "high", true, std::nullopt, "high"},
      {"codex", std::nullopt, "high", false, std::nullopt, std::nullopt},
      {"codex", "gpt-5", std::nullopt, true, "gpt-5", std::nullopt},
      {"agy", "anything", "medium", true, "anything", "medium"},  // before any agy listing
  };
  int stored = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(manager.SetModel(c.Agent, c.Model, c.Effort), c.Stored) << c.Agent;
    stored += c.Stored;
    auto saved = Preferences::Load(machine.Prefs->Path());
    const std::string* model = saved.AgentModels.Find(c.Agent);
    const std::string* effort = saved.AgentEfforts.Find(c.Agent);
    EXPECT_EQ(model ? std::optional(*model) : std::nullopt, c.Models)
        << c.Agent << " " << c.Model.value_or("<none>");
    EXPECT_EQ(effort ? std::optional(*effort) : std::nullopt, c.Efforts)
        << c.Agent << " " << c.Effort.value_or("<none>");
  }
  EXPECT_EQ(events, stored) << "every stored choice is forced through";
}

TEST(AgentManager, ModelForAndEffortFor) {
  AgentMachine machine;
  AgentManager manager(machine.Options());
  machine.Prefs->SetAgentChoice("codex", "   ", " high ");
  EXPECT_EQ(manager.ModelFor("codex"), std::nullopt);
  EXPECT_EQ(manager.EffortFor("codex"), " high ");
  machine.Prefs->SetAgentChoice("agy", "flash", std::nullopt);
  EXPECT_EQ(manager.ModelFor("agy"), "flash");
  EXPECT_EQ(manager.ModelFor("fake"), std::nullopt);
}

TEST(AgentManager, ChangedIsThrottledUnlessForced) {
  AgentMachine machine;
  AgentManager manager(machine.Options());
  std::atomic<int> events = 0;
  int handle = manager.Subscribe([&] { ++events; });
  manager.Subscribe([] { throw std::runtime_error("a broken subscriber"); });
  for (int i = 0; i < 20; ++i)
    manager.Raise(false);
  EXPECT_EQ(events, 1);
  manager.Raise(true);
  EXPECT_EQ(events, 2);
  manager.Raise(false);
  EXPECT_EQ(events, 2) << "dropped, not delayed";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  manager.Raise(false);
  EXPECT_EQ(events, 3);
  manager.Unsubscribe(handle);
  manager.Raise(true);
  EXPECT_EQ(events, 3);
}

TEST(AgentManager, PrintRunsPrintRowsOnly) {
  AgentMachine machine;
  AgentManager manager(machine.Options());
  EXPECT_EQ(ErrorOf([&] { manager.Print("agy", "/usage"); }), "'agy' is not installed");
  machine.Fake("agy",
               "when -p /usage\nout\nrepeat 20000 x\nout  \n"
               "when -p /credits\nout   Credits: 42   \nerr ignored\n"
               "when -p /changelog\nerr  not signed in \nexit 3\n");
  EXPECT_EQ(ErrorOf([&] { manager.Print("agy", "/help"); }), "'/help' cannot be run from the app");
  EXPECT_THROW(manager.Print("agy", "/help"), AgentOperationError);
  EXPECT_EQ(ErrorOf([&] { manager.Print("codex", "/usage"); }),
            "'/usage' cannot be run from the app");
  EXPECT_EQ(manager.Print("agy", "/usage"), std::string(12000, 'x') + "\n\u2026");
  EXPECT_EQ(manager.Print("agy", "/credits"), "Credits: 42");
  EXPECT_EQ(manager.Print("agy", "/changelog"), "not signed in");
  EXPECT_EQ(machine.Calls("agy")[0].Args, (Strings{"-p", "/usage"}));
}

TEST(AgentManager, OpenInTerminalStartsTheWindow) {
  AgentMachine machine;
  std::string codex = machine.Fake("codex", "when\nexit 0\n");
  machine.Fake("x-terminal-emulator", "when\nsleep 5000\n");
  AgentManager manager(machine.Options());
  EXPECT_EQ(ErrorOf([&] { manager.OpenInTerminal("codex", "/model"); }),
            "'/model' cannot be opened in a terminal");
  manager.OpenInTerminal("codex", "/review");
  for (int i = 0; i < 200 && machine.Calls("x-terminal-emulator").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto calls = machine.Calls("x-terminal-emulator");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (Strings{"-e", codex, "/review"}));
  EXPECT_EQ(calls[0].Cwd, machine.Home().string());

  AgentMachine headless(std::vector<EnvironmentSnapshot::Variable>{{"DISPLAY", ""}});
  headless.Fake("codex", "when\nexit 0\n");
  headless.Fake("xterm", "when\nexit 0\n");
  AgentManager noDisplay(headless.Options());
  EXPECT_EQ(ErrorOf([&] { noDisplay.OpenInTerminal("codex", "/review"); }),
            "the terminal window did not open: no display is available to open a terminal "
            "window on");
  EXPECT_TRUE(headless.Calls("xterm").empty());
  EXPECT_EQ(ErrorOf([&] { noDisplay.OpenInTerminal("claude-code", "/doctor"); }),
            "'claude' is not installed");
}

TEST(AgentManager, PublishDirsListsAgentBinFolders) {
  AgentMachine machine;
  machine.Fake("codex", "when\nexit 0\n", machine.AgentsDir() / "codex/bin");
  std::filesystem::create_directories(machine.AgentsDir() / "claude-code/bin");
  testing::WriteText(machine.AgentsDir() / "claude-code/bin/readme.txt", "not a program");
  std::filesystem::create_directories(machine.AgentsDir() / "agy");
  AgentManager manager(machine.Options());
  EXPECT_EQ(*machine.Resolver->AgentDirs(),
            (Strings{(machine.AgentsDir() / "codex/bin").string()}));
  EXPECT_TRUE(manager.Get("codex", false).Path.has_value()) << "found through the published folder";
}

}  // namespace
}  // namespace wf
