/*
 * Runs AntigravityRunner against a fake agy executable and checks its command lines, input,
 * environment, events and start failures. AgyHarness builds a temporary folder with the tool on a
 * private PATH; Script lays down what the fake plays, Start launches it, Drain collects events
 * until the channel closes, and Records and Received then show what the fake saw. The order
 * matters: the script must be written before the start, and the records are read after draining.
 * Tests of argument lists, model ids and the registry start no process.
 */
#include "agents/agy_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/agent_test_support.h"
#include "agents/runner_registry.h"
#include "base/json/json.h"
#include "platform/executable_resolver.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing_agents::ReadLines;
using testing_agents::TempDir;
using testing_agents::WriteText;
using Args = std::vector<std::string>;

// Grants whatever is asked and ignores the stop token. In the preset test it matters only that a
// handler is set, since neither script there asks for a permission.
ApprovalHandler AllowAll() {
  return [](std::string_view, std::string_view, std::stop_token) { return true; };
}

// The fake `agy` alone on the search path of a runner made for the test.
class AgyHarness {
 public:
  // The resolver gets a PATH with the bin folder alone, so an agy installed on the machine can't
  // be picked up. The folder doesn't exist yet at that moment; the body creates it, so the lookup
  // has to happen later, at the start of a run.
  AgyHarness()
      : resolver_(std::make_shared<const EnvironmentSnapshot>(
            std::vector<EnvironmentSnapshot::Variable>{{"PATH", (dir_.Path() / "bin").string()}})) {
    std::filesystem::create_directories(dir_.Path() / "bin");
    std::filesystem::create_directories(dir_.Path() / "work");
    agy_ = (dir_.Path() / "bin" / "agy").string();
    // A link gives the fake the name that the runner looks up. The script and record files are
    // named after the link's path, so they lie in this harness's own folder and tests don't share
    // them.
    std::filesystem::create_symlink(std::string(WF_TEST_TOOLS_DIR) + "/fake_agy", agy_);
  }

  // The runner holds a pointer to resolver_, so the harness must outlive it. The tests call Start
  // on the returned temporary, which is gone by the time they drain the run.
  AntigravityRunner Runner() const {
    return AntigravityRunner(RunnerOptions{.StopGrace = TimeSpan::FromMilliseconds(300)},
                             RunnerServices{.Resolver = &resolver_});
  }
  void Script(std::string_view text) const { WriteText(agy_ + ".script", text); }
  std::string Workspace() const { return (dir_.Path() / "work").string(); }
  AgentRunSpec Spec(PermissionPreset preset) const {
    return AgentRunSpec{.WorkspaceDir = Workspace(), .Prompt = "Hi é", .Preset = preset};
  }
  // The starts the fake recorded, each as a parsed document.
  std::vector<json::Document> Records() const {
    // There is one line per start, so a size of 1 shows that the tool was launched once. If the
    // fake never ran, the file is absent, ReadLines yields nothing and the list is empty.
    std::vector<json::Document> records;
    for (const auto& line : ReadLines(agy_ + ".record.jsonl"))
      records.push_back(json::Document::Parse(line));
    return records;
  }
  std::vector<std::string> Received() const { return ReadLines(agy_ + ".received.jsonl"); }
  void RemoveTool() const { std::filesystem::remove(agy_); }

 private:
  // Must stay declared before resolver_: members are initialised in this order, and the resolver's
  // initializer reads dir_.Path().
  TempDir dir_;
  ExecutableResolver resolver_;
  std::string agy_;
};

// Returns the events up to the close of the channel. The 20 seconds apply to each read, not to the
// whole run; on a timeout the test is marked failed and the events so far are returned, so a stuck
// run can't hang the suite. Each event gets the same constant stamp, which keeps comparisons
// independent of arrival time.
std::vector<SessionEvent> Drain(IAgentRun& run) {
  std::vector<SessionEvent> events;
  auto channel = run.Events();
  for (;;) {
    auto read = channel.ReadFor(20s);
    if (read.Status != ChannelReadStatus::Item) {
      EXPECT_EQ(read.Status, ChannelReadStatus::Closed) << "the run did not end";
      break;
    }
    events.push_back(std::move(*read.Value).Stamped(0, DateTimeOffset{}));
  }
  return events;
}

// The recorded list leaves out the program name: a protocol run compares equal to just {"acp"}.
Args ArgsOf(const json::Document& record) {
  Args args;
  for (const auto& a : record.Root()["args"].Items())
    args.push_back(a.Str());
  return args;
}

// One request and reply after another, in the order the runner must send them. There is no
// session/set_model step because the specs used with this script name no model.
constexpr std::string_view kAcpScript =
    "expect initialize\n"
    "reply {\"agentCapabilities\":{}}\n"
    "expect session/new\n"
    "reply {\"sessionId\":\"s-1\"}\n"
    "expect session/set_mode\n"
    "reply {}\n"
    "expect session/prompt\n"
    "reply {\"stopReason\":\"end_turn\"}\n"
    "wait-eof\n";
// The line ends are separate ordinary literals, since \n inside a raw string would be a backslash
// and an n.
constexpr std::string_view kHeadlessScript =
    R"(send {"event":"init","conversation_id":"c-1","init":{"model":"m"}})"
    "\n"
    R"(send {"event":"result","result":{"status":"SUCCESS","response":"done"}})"
    "\n";

TEST(AntigravityRunner, PresetChoosesTheProtocolOrHeadless) {
  struct Case {
    const char* Name;
    PermissionPreset Preset;
    bool Callback;
    Args Expected;
  };
  const Args headless = {"--input-format", "stream-json", "--output-format", "stream-json"};
  auto with = [&](Args tail) {
    Args all = headless;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // Only Safe depends on the callback: with one it uses the protocol, without one it runs
  // headless. Standard uses the protocol even without a callback, and Full stays headless even
  // with one.
  std::vector<Case> cases = {
      {"standard without callback", PermissionPreset::Standard, false, {"acp"}},
      {"safe with callback", PermissionPreset::Safe, true, {"acp"}},
      {"safe without callback", PermissionPreset::Safe, false, with({"--mode", "accept-edits"})},
      {"full even with callback", PermissionPreset::Full, true,
       with({"--dangerously-skip-permissions"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AgyHarness h;
    // The expected arguments also select the script and the checks below, so a new row needs no
    // extra flag.
    bool acp = c.Expected == Args{"acp"};
    h.Script(acp ? kAcpScript : kHeadlessScript);
    AgentRunSpec spec = h.Spec(c.Preset);
    if (c.Callback) spec.Approve = AllowAll();
    EXPECT_EQ(AntigravityRunner::UseAcp(spec), acp);
    auto run = h.Runner().Start(spec, {});
    auto events = Drain(*run);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().As<TurnEnd>()->Stop, StopReason::Completed);
    auto records = h.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ArgsOf(records[0]), c.Expected);
    EXPECT_EQ(records[0].Root()["env"]["NO_COLOR"].Str(), "1");
    // These checks hold for headless runs only; in a protocol run the input is a series of
    // requests, not one user line.
    if (!acp) {
      // The prompt went in as the one user line.
      EXPECT_EQ(records[0].Root()["stdin"].Str(),
                R"({"event":"user","message":{"content":"Hi \u00E9"}})"
                "\n");
      EXPECT_EQ(events.back().As<TurnEnd>()->ResultText, "done");
      EXPECT_EQ(events.back().As<TurnEnd>()->SessionId, "c-1");
    }
  }
}

TEST(AntigravityRunner, HeadlessArguments) {
  AntigravityRunner runner;
  struct Case {
    const char* Name;
    PermissionPreset Preset;
    std::optional<std::string> Model, Effort, Resume;
    Args Tail;
  };
  // Options follow a fixed order: permission, model, effort, conversation. An effort is its own
  // option unless the model already ends in a level, so "m1-high" with "low" sends no --effort at
  // all.
  std::vector<Case> cases = {
      {"all of them",
       PermissionPreset::Safe,
       "m1",
       "high",
       "c42",
       {"--mode", "accept-edits", "--model", "m1", "--effort", "high", "--conversation", "c42"}},
      {"the model names its level",
       PermissionPreset::Full,
       "m1-high",
       "low",
       std::nullopt,
       {"--dangerously-skip-permissions", "--model", "m1-high"}},
      {"an effort without a model",
       PermissionPreset::Full,
       std::nullopt,
       "max",
       std::nullopt,
       {"--dangerously-skip-permissions", "--effort", "max"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The workspace "/w" need not exist, because BuildArgs only assembles the list and starts
    // nothing.
    AgentRunSpec spec{.WorkspaceDir = "/w", .Prompt = "p", .Preset = c.Preset};
    spec.Model = c.Model;
    spec.Effort = c.Effort;
    spec.ResumeSessionId = c.Resume;
    Args expected = {"--input-format", "stream-json", "--output-format", "stream-json"};
    expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
    EXPECT_EQ(runner.BuildArgs(spec), expected);
  }
}

TEST(AntigravityRunner, ModelIdsAndUserLine) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt Model, Effort, Id;
  };
  // The protocol has one model id, so the effort is joined on with a dash: "m1" and "xhigh" give
  // "m1-xhigh". A level already at the end wins over the effort, but only in lower case and after
  // a dash; that's why "m1-HIGH", "high" and "m1max" still get "-low" added. Without a model there
  // is no id, whatever the effort.
  for (const auto& c : std::vector<Case>{{"m1-high", "low", "m1-high"},
                                         {"m1-HIGH", "low", "m1-HIGH-low"},
                                         {"m1", "xhigh", "m1-xhigh"},
                                         {"m1", std::nullopt, "m1"},
                                         {std::nullopt, "max", std::nullopt},
                                         {"high", "low", "high-low"},
                                         {"m1max", "low", "m1max-low"}}) {
    SCOPED_TRACE(c.Model.value_or("(none)"));
    EXPECT_EQ(AntigravityRunner::AcpModelId(c.Model, c.Effort), c.Id);
  }
  EXPECT_EQ(AntigravityRunner::UserMessage("Hi"),
            "{\"event\":\"user\",\"message\":{\"content\":\"Hi\"}}\n");
  EXPECT_EQ(AntigravityRunner::UserMessage("a\"<b>\n"),
            "{\"event\":\"user\",\"message\":{\"content\":\"a\\u0022\\u003Cb\\u003E\\n\"}}\n");

  AntigravityRunner runner;
  EXPECT_EQ(runner.Name(), "agy");
  EXPECT_EQ(runner.DisplayName(), "Antigravity CLI (agy)");
  EXPECT_EQ(runner.SkillLayout(), SkillInstallLayout{.SkillsDir = ".agents/skills"});
  EXPECT_EQ(runner.SkillLayout(), runner.SkillLayout());
  EXPECT_TRUE(runner.AuthEnv().empty());
}

TEST(AntigravityRunner, ProtocolTurnSelectsModeAndModel) {
  AgyHarness h;
  h.Script(
      "expect initialize\n"
      "reply {\"agentCapabilities\":{}}\n"
      "expect session/new\n"
      "reply {\"sessionId\":\"s-1\"}\n"
      "expect session/set_mode\n"
      "reply {}\n"
      "expect session/set_model\n"
      "reply {}\n"
      "expect session/prompt\n"
      "reply {\"stopReason\":\"end_turn\"}\n"
      "wait-eof\n");
  AgentRunSpec spec = h.Spec(PermissionPreset::Standard);
  spec.Model = "m1";
  spec.Effort = "high";
  // Collides on purpose with the NO_COLOR value of 1 that the runner sets by itself, as the preset
  // test shows.
  spec.ExtraEnv.Set("NO_COLOR", "0");
  spec.ExtraEnv.Set("STYLE_KEY", "k");
  auto run = h.Runner().Start(spec, {});
  auto events = Drain(*run);
  ASSERT_FALSE(events.empty());
  // The session id comes from the scripted session/new reply, and the model is the joined id, not
  // the plain "m1" of the spec.
  EXPECT_EQ(events.front(),
            SessionEvent(TurnStart{.Runner = "agy", .SessionId = "s-1", .Model = "m1-high"}));
  auto received = h.Received();
  // Guards the two index reads below. Positions 0 and 1 hold initialize and session/new, so the
  // mode request is third and carries id 3.
  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(
      received[2],
      R"({"jsonrpc":"2.0","id":3,"method":"session/set_mode","params":{"sessionId":"s-1","modeId":"accept-edits"}})");
  EXPECT_EQ(
      received[3],
      R"({"jsonrpc":"2.0","id":4,"method":"session/set_model","params":{"sessionId":"s-1","modelId":"m1-high"}})");
  auto records = h.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Root()["env"]["NO_COLOR"].Str(), "0");  // the spec's value wins
  EXPECT_EQ(records[0].Root()["env"]["STYLE_KEY"].Str(), "k");
  // The temporary folder may itself be reached through a link, so the expected path is resolved
  // before it is compared with the directory the process reports.
  EXPECT_EQ(records[0].Root()["cwd"].Str(), std::filesystem::canonical(h.Workspace()).string());
}

TEST(AntigravityRunner, HeadlessRefusalsFailTheTurn) {
  AgyHarness h;
  h.Script(
      R"(send {"event":"result","result":{"status":"SUCCESS","response":"partly","denied_actions":[{"display_name":"run_command"}]}})"
      "\n");
  auto run = h.Runner().Start(h.Spec(PermissionPreset::Full), {});
  auto events = Drain(*run);
  std::string denial =
      "agy permission denied: run_command. Headless mode cannot ask for permission. Retry with "
      "Standard (interactive tool approval transport) or Safe and approve the requested action.";
  // Two events only: the script sends no init, so no turn start precedes the notice. The tool's
  // SUCCESS still ends as an error, while its partial text is kept.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], SessionEvent(RunnerNotice{.Level = "approval", .Text = denial}));
  TurnEnd end = *events[1].As<TurnEnd>();
  EXPECT_EQ(end.Stop, StopReason::Error);
  EXPECT_EQ(end.Error, ErrorKind::ReportedError);
  EXPECT_EQ(end.Message, denial);
  EXPECT_EQ(end.ResultText, "partly");
}

TEST(AntigravityRunner, StartFailuresComeBeforeAnyRun) {
  // One preset for each way of running, protocol and headless, since both must refuse in the same
  // manner: Start itself throws, instead of returning a run that ends badly.
  for (PermissionPreset preset : {PermissionPreset::Standard, PermissionPreset::Full}) {
    SCOPED_TRACE(static_cast<int>(preset));
    AgyHarness h;
    AgentRunSpec spec = h.Spec(preset);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(h.Runner().Start(spec, stopped.get_token()), RunCancelledException);

    // Works on a copy so that spec keeps its valid workspace for the last attempt, where only the
    // tool may be missing.
    AgentRunSpec missing = spec;
    missing.WorkspaceDir = h.Workspace() + "/gone";
    try {
      h.Runner().Start(missing, {});
      ADD_FAILURE() << "started without a workspace";
    } catch (const RunnerStartException& e) {
      EXPECT_EQ(e.Kind, ErrorKind::Unknown);
      EXPECT_EQ(std::string(e.what()), "workspace does not exist: " + missing.WorkspaceDir);
    }

    // Comes last because the harness has no way to put the link back.
    h.RemoveTool();
    try {
      h.Runner().Start(spec, {});
      ADD_FAILURE() << "started without the tool";
    } catch (const RunnerStartException& e) {
      EXPECT_EQ(e.Kind, ErrorKind::NotInstalled);
      EXPECT_EQ(std::string(e.what()), "'agy' not found on PATH");
    }
    // Covers all three attempts at once: none of them may have launched the fake.
    EXPECT_TRUE(h.Records().empty());
  }
}

TEST(RunnerRegistry, AgyComesFirst) {
  auto runners = RunnerRegistry::CreateAll(std::nullopt, std::nullopt, std::nullopt);
  std::vector<std::string> names;
  for (const auto& runner : runners)
    names.emplace_back(runner->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"agy", "claude-code", "codex", "fake"}));
  // The order checked above makes the first entry agy. The cast gives null for another type, so
  // the fatal check must come before the options are read; with no options passed in, they have to
  // equal the defaults.
  auto agy = std::dynamic_pointer_cast<const AntigravityRunner>(runners.front());
  ASSERT_TRUE(agy);
  EXPECT_EQ(agy->Options(), RunnerOptions::Default());
}

}  // namespace
}  // namespace wf
