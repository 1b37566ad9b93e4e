#include "agents/acp_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "base/json/json.h"
#include "platform/process_host.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing_agents::ReadLines;
using testing_agents::TempDir;
using testing_agents::WriteText;

// Compared byte for byte with what the tool received, so member order and spacing count. The id is
// 1 because initialize is the first request of a connection; the ids in the other expected lines
// count on from it (session/new is 2).
constexpr std::string_view kInitLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}}})";

// A session update line of the fake tool's script.
std::string Update(const std::string& update) {
  // The script is line based, so `update` must be JSON without a line break. The "}}" closes
  // `params` and the message; the caller passes a complete update object.
  return R"(send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":)" +
         update + "}}\n";
}
// The text goes through the JSON writer, so quotes or backslashes in it cannot break the script
// line. The empty string is valid too and gives a chunk whose text is "".
std::string Chunk(const std::string& text) {
  return Update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
                json::Value::MakeString(text).ToJson() + "}}");
}

// The opening of a script: initialize, a new session "s-1", no mode or model.
constexpr std::string_view kOpen =
    "expect initialize\n"
    "reply {\"protocolVersion\":1,\"agentCapabilities\":{}}\n"
    "expect session/new\n"
    "reply {\"sessionId\":\"s-1\"}\n";
// The reply goes to the request awaited just before it, so this piece has to follow an "expect
// session/prompt" line, with nothing else awaited in between except answers to the tool's own
// questions.
constexpr std::string_view kEndTurn =
    "reply {\"stopReason\":\"end_turn\"}\n"
    "wait-eof\n";

// The fake `agy` on a private folder, started in its protocol mode for each run.
class AcpHarness {
 public:
  // The tool is reached through a link in this harness's own folder because the script and the
  // record of received lines are named after the link's path. Two harnesses therefore never share
  // these files, even though both links lead to the same program.
  AcpHarness() {
    std::filesystem::create_directories(dir_.Path() / "bin");
    std::filesystem::create_directories(dir_.Path() / "work");
    agy_ = (dir_.Path() / "bin" / "agy").string();
    std::filesystem::create_symlink(std::string(WF_TEST_TOOLS_DIR) + "/fake_agy", agy_);
  }

  // Call this before `Start`. The script stays in place afterwards, so several runs can be started
  // on the same one, as the test with 50 runs does.
  void Script(std::string_view text) const { WriteText(agy_ + ".script", text); }
  std::string Workspace() const { return (dir_.Path() / "work").string(); }

  AgentRunSpec Spec(PermissionPreset preset = PermissionPreset::Standard) const {
    return AgentRunSpec{.WorkspaceDir = Workspace(), .Prompt = "Make <it> & go", .Preset = preset};
  }

  // `modeId` and `modelId` are separate from the spec's own `Model`. Left empty, no set_mode or
  // set_model step is scripted by the tests, and the turn's start event names `spec.Model`
  // instead.
  std::unique_ptr<AcpRun> Start(AgentRunSpec spec, std::optional<std::string> modeId = std::nullopt,
                                std::optional<std::string> modelId = std::nullopt) const {
    auto process =
        host_.Start(ProcessSpec{.Command = {.FileName = agy_, .PrefixArgs = {}, .Display = agy_},
                                .Args = {"acp"},
                                .WorkDir = Workspace(),
                                .StopSignal = RunnerOptions{}.StopSignal});
    // Only the grace period differs from the defaults, so the stop signal given to the process
    // above is the same one the run's options hold. The 300 ms keep tests short in which the tool
    // ignores the stop signal.
    RunnerOptions options{.StopGrace = TimeSpan::FromMilliseconds(300)};
    return std::make_unique<AcpRun>("agy", std::move(process), std::move(spec), options,
                                    std::move(modeId), std::move(modelId), SystemClock::Instance());
  }

  // What the run wrote to the tool, one line each.
  std::vector<std::string> Received() const { return ReadLines(agy_ + ".received.jsonl"); }
  // Compares whole lines exactly. The file is read again on every call, so the result reflects
  // what the tool has recorded up to now.
  bool ReceivedLine(const std::string& line) const {
    for (const auto& l : Received())
      if (l == line) return true;
    return false;
  }

 private:
  // The folder is declared first and so is destroyed last, after the process host. Tests declare
  // the harness before the run for the same reason: the run and its process go before the folder
  // they work in.
  TempDir dir_;
  std::string agy_;
  ProcessHost host_;
};

// Reads the run's events to their end, checking that Seq counts on from `seen` + 1; returns them
// unstamped.
std::vector<SessionEvent> Drain(IAgentRun& run, size_t seen = 0) {
  // Pass as `seen` the number of events already taken from the same run. With `seen` = 2 the first
  // event read here must have Seq 3; with the default it must have Seq 1.
  std::vector<SessionEvent> events;
  auto channel = run.Events();
  for (;;) {
    // The 20 seconds bound the wait for one event, not for the whole run. When they pass, the test
    // is marked failed and the events read so far are still returned, so a stuck run cannot hang
    // the suite.
    auto read = channel.ReadFor(20s);
    if (read.Status != ChannelReadStatus::Item) {
      EXPECT_EQ(read.Status, ChannelReadStatus::Closed) << "the run did not end";
      break;
    }
    // Must stay ahead of the push_back: the expected number is taken from the count of events
    // before this one, and the event is moved from on the next line. Replacing its stamp with
    // fixed values lets tests compare whole events with literals.
    EXPECT_EQ(read.Value->Seq, static_cast<int64_t>(seen + events.size() + 1));
    events.push_back(std::move(*read.Value).Stamped(0, DateTimeOffset{}));
  }
  return events;
}

// Copies the matching events in their order. The copies do not point into `events`, so the
// function can be given the temporary that `Drain` returns.
template <class K>
std::vector<K> OfKind(const std::vector<SessionEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events)
    if (const K* k = e.As<K>()) out.push_back(*k);
  return out;
}

// A notice without text is kept as an empty string instead of being skipped, so the size of the
// result is still the number of notices of that level.
std::vector<std::string> Notices(const std::vector<SessionEvent>& events, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& n : OfKind<RunnerNotice>(events))
    if (n.Level == level) out.push_back(n.Text.value_or(""));
  return out;
}

// Returns a default `TurnEnd` when the list is empty or ends in another event. The failure is
// already recorded then, and the caller's own comparisons run on without touching a missing
// element.
TurnEnd LastEnd(const std::vector<SessionEvent>& events) {
  EXPECT_FALSE(events.empty());
  if (events.empty() || !events.back().Is<TurnEnd>()) {
    ADD_FAILURE() << "the last event is not a turn/end";
    return {};
  }
  return *events.back().As<TurnEnd>();
}

// Walks through a complete turn with every optional step. The null answer to set_model counts as
// success, the plan update and the chunk without content produce no event, and the empty chunk
// does produce one. The start event names the model id handed to the run, "m1-high", not the
// spec's "m1".
TEST(AcpRun, NewSessionStreamsTextAndCompletes) {
  AcpHarness h;
  h.Script(
      std::string("expect initialize\n"
                  "reply {\"protocolVersion\":1,\"agentCapabilities\":{\"loadSession\":false}}\n"
                  "expect session/new\n"
                  "reply {\"sessionId\":\"s-1\"}\n"
                  "expect session/set_mode\n"
                  "reply {}\n"
                  "expect session/set_model\n"
                  "reply null\n"
                  "expect session/prompt\n") +
      Chunk("Hel") + Chunk("lo") + Chunk("") + Update(R"({"sessionUpdate":"plan","entries":[]})") +
      Update(R"({"sessionUpdate":"agent_message_chunk"})") +
      "reply {\"stopReason\":\"end_turn\",\"usage\":{\"inputTokens\":100,"
      "\"cachedReadTokens\":40,\"outputTokens\":7}}\n"
      "wait-eof\n");
  AgentRunSpec spec = h.Spec();
  spec.Model = "m1";
  auto run = h.Start(spec, "accept-edits", "m1-high");
  auto events = Drain(*run);

  // The token counts are converted: the tool reports 100 input and 40 cached tokens, and the event
  // carries 100 + 40 = 140 as input, with the 40 repeated as cache reads. The result text joins
  // the chunks: "Hel" + "lo" + "" = "Hello".
  std::vector<SessionEvent> expected = {
      TurnStart{.Runner = "agy", .SessionId = "s-1", .Model = "m1-high", .CliVersion = {}},
      AssistantText{.Text = "Hel", .Delta = true},
      AssistantText{.Text = "lo", .Delta = true},
      AssistantText{.Text = "", .Delta = true},
      Usage{.InputTokens = 140, .OutputTokens = 7, .CacheReadTokens = 40},
      TurnEnd{.Stop = StopReason::Completed, .SessionId = "s-1", .ResultText = "Hello"},
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(run->Completion().Get(), *expected.back().As<TurnEnd>());

  std::string cwd = std::filesystem::absolute(h.Workspace()).string();
  // Fixes the order of the requests as well as their text: mode, then model, then prompt, with ids
  // counting from 1 to 5. The working folder is sent as an absolute path.
  std::vector<std::string> sent = {
      std::string(kInitLine),
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":)" +
          json::Value::MakeString(cwd).ToJson() + R"(,"mcpServers":[]}})",
      R"({"jsonrpc":"2.0","id":3,"method":"session/set_mode","params":{"sessionId":"s-1","modeId":"accept-edits"}})",
      R"({"jsonrpc":"2.0","id":4,"method":"session/set_model","params":{"sessionId":"s-1","modelId":"m1-high"}})",
      R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"s-1","prompt":[{"type":"text","text":"Make \u003Cit\u003E \u0026 go"}]}})",
  };
  EXPECT_EQ(h.Received(), sent);
}

// Only the JSON value true enables loading; a missing member and the string "yes" both lead to a
// new session. A loaded session keeps the requested id "r-9", since its null answer brings none,
// while a new one takes "s-new" from the answer and the requested id is dropped.
TEST(AcpRun, ResumesOnlyWhenTheToolCanLoadSessions) {
  struct Case {
    std::string Capabilities;
    bool Loads;
  };
  for (const Case& c : {Case{R"({"loadSession":true})", true}, Case{R"({})", false},
                        Case{R"({"loadSession":"yes"})", false}}) {
    SCOPED_TRACE(c.Capabilities);
    AcpHarness h;
    std::string open = "expect initialize\nreply {\"agentCapabilities\":" + c.Capabilities + "}\n";
    open += c.Loads ? "expect session/load\nreply null\n"
                    : "expect session/new\nreply {\"sessionId\":\"s-new\"}\n";
    h.Script(open + "expect session/prompt\n" + std::string(kEndTurn));
    AgentRunSpec spec = h.Spec();
    spec.ResumeSessionId = "r-9";
    spec.Model = "m2";
    auto run = h.Start(spec);
    auto events = Drain(*run);

    std::string session = c.Loads ? "r-9" : "s-new";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(),
              SessionEvent(TurnStart{.Runner = "agy", .SessionId = session, .Model = "m2"}));
    EXPECT_EQ(LastEnd(events).SessionId, session);
    EXPECT_EQ(LastEnd(events).Stop, StopReason::Completed);
    auto received = h.Received();
    ASSERT_GE(received.size(), 2u);
    std::string cwd =
        json::Value::MakeString(std::filesystem::absolute(h.Workspace()).string()).ToJson();
    // Index 0 is the initialize line, so index 1 is the request that opens the session. Checking
    // it proves which of the two was sent, beyond the id the events report.
    EXPECT_EQ(
        received[1],
        c.Loads
            ? R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":"r-9","cwd":)" +
                  cwd + R"(,"mcpServers":[]}})"
            : R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":)" + cwd +
                  R"(,"mcpServers":[]}})");
  }
}

// A refused mode or model does not end the turn. The warning quotes the error's message; without a
// message member it shows the raw error object, and with a null message it says "error".
TEST(AcpRun, RefusedModeAndModelAreWarnings) {
  struct Case {
    std::string ModeAnswer;
    std::string ModelAnswer;
    std::vector<std::string> Warnings;
  };
  // The second case sends whole error lines itself, so their ids must match the run's requests:
  // initialize is 1, session/new 2, set_mode 3 and set_model 4. Adding a request before these
  // would shift the numbers.
  std::vector<Case> cases = {
      {"reply-error nope",
       "reply-error bad model",
       {"could not switch mode: nope",
        "could not select model m1-high: bad model; using the agent's default"}},
      {R"(send {"jsonrpc":"2.0","id":3,"error":{"code":-32602}})",
       R"(send {"jsonrpc":"2.0","id":4,"error":{"code":1,"message":null}})",
       {R"(could not switch mode: {"code":-32602})",
        "could not select model m1-high: error; using the agent's default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ModeAnswer);
    AcpHarness h;
    h.Script(std::string(kOpen) + "expect session/set_mode\n" + c.ModeAnswer +
             "\nexpect session/set_model\n" + c.ModelAnswer + "\nexpect session/prompt\n" +
             std::string(kEndTurn));
    auto run = h.Start(h.Spec(), "accept-edits", "m1-high");
    auto events = Drain(*run);
    EXPECT_EQ(Notices(events, "warn"), c.Warnings);
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(events[2].Is<TurnStart>());  // the warnings come first
    EXPECT_EQ(LastEnd(events).Stop, StopReason::Completed);
  }
}

// Covers how call updates collapse into one call and one result per id. "c1" arrives already
// completed and gives both events at once, and its repeated completion adds nothing. "c2" has no
// title, so its kind becomes the name, and its missing input becomes "{}". The last call has no
// id, title or kind and falls back to "" and "tool".
TEST(AcpRun, ToolCallUpdatesBecomeCallsAndResults) {
  AcpHarness h;
  // One character more than the 2000 a preview keeps. The expected preview is therefore 2000 times
  // 'x' followed by an ellipsis, written as its three UTF-8 bytes, with `Truncated` set.
  std::string longText(2001, 'x');
  h.Script(
      std::string(kOpen) + "expect session/prompt\n" +
      Update(
          R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run ls","kind":"execute","status":"completed","rawInput":{"command": "ls"},"content":[{"type":"content","content":{"type":"text","text":"a.txt"}}]})") +
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})") +
      Update(
          R"({"sessionUpdate":"tool_call","toolCallId":"c2","kind":"edit","status":"pending"})") +
      Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"in_progress"})") +
      Update(
          R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"failed","content":[{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff","path":"x.txt","oldText":"1","newText":"2"},{"type":"terminal","terminalId":"t"}]})") +
      Update(
          R"({"sessionUpdate":"tool_call","status":"completed","rawInput":"raw","content":[{"type":"content","content":{"type":"text","text":")" +
          longText + R"("}}]})") +
      std::string(kEndTurn));
  auto run = h.Start(h.Spec());
  auto events = Drain(*run);

  // The preview of "c2" shows how content parts are joined: the text "a", then "\r\n", then "diff
  // x.txt" for the diff part, while the terminal part leaves no trace. Inputs keep the tool's own
  // JSON spelling, such as the space in {"command": "ls"} and the quotes around "raw".
  std::vector<SessionEvent> expected = {
      TurnStart{.Runner = "agy", .SessionId = "s-1"},
      ToolCall{.Id = "c1", .Name = "Run ls", .Input = R"({"command": "ls"})", .Kind = "execute"},
      ToolResult{.Id = "c1", .IsError = false, .Preview = "a.txt"},
      ToolCall{.Id = "c2", .Name = "edit", .Input = "{}", .Kind = "edit"},
      ToolResult{.Id = "c2", .IsError = true, .Preview = "a\r\ndiff x.txt"},
      ToolCall{.Id = "", .Name = "tool", .Input = "\"raw\""},
      ToolResult{.Id = "",
                 .IsError = false,
                 .Preview = std::string(2000, 'x') + "\xE2\x80\xA6",
                 .Truncated = true},
      TurnEnd{.Stop = StopReason::Completed, .SessionId = "s-1", .ResultText = ""},
  };
  EXPECT_EQ(events, expected);
}

// A question about a call not yet announced announces it with the kind the question names.
TEST(AcpRun, PermissionRequestGivesTheCallItsKind) {
  AcpHarness h;
  h.Script(
      std::string(kOpen) + "expect session/prompt\n" +
      R"(send {"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c1","title":"`ls -l output`","kind":"execute","rawInput":{"command":"ls -l output"}},"options":[{"optionId":"a1","kind":"allow_once"}]}})" +
      "\nawait \"p1\"\n" + std::string(kEndTurn));
  AgentRunSpec spec = h.Spec(PermissionPreset::Standard);
  // The run is a temporary that lives until the end of this statement, long enough for `Drain` to
  // read it to its end. `OfKind` returns copies, so nothing refers to the run afterwards.
  auto calls = OfKind<ToolCall>(Drain(*h.Start(spec)));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Name, "`ls -l output`");
  EXPECT_EQ(calls[0].Kind, "execute");
}

// What the spec's `Approve` does in a case: left unset, answers yes, answers no, or throws.
enum class Callback { None, Allow, Deny, Throw };

// Under Standard the run decides by itself, which the first case proves by installing a callback
// that would deny and expecting it not to be called. Under Safe the callback decides, and a
// missing or throwing callback counts as a refusal. Approval selects an allow_once option and
// refusal a reject_once option; if the matching one is not offered, the answer is "cancelled" and
// the notice says "rejected". An allow_always option is not taken in its place.
TEST(AcpRun, PermissionRequestsAreAnsweredWithWhatWasDecided) {
  const std::string both =
      R"("options":[{"optionId":"aa","kind":"allow_always"},{"optionId":"a1","kind":"allow_once"},{"optionId":"r1","kind":"reject_once"}])";
  const std::string noAllowOnce =
      R"("options":[{"optionId":"aa","kind":"allow_always","name":"Always"},{"optionId":"r1","kind":"reject_once"}])";
  const std::string noRejectOnce = R"("options":[{"optionId":"a1","kind":"allow_once"}])";
  const std::string call =
      R"("toolCall":{"toolCallId":"c1","title":"Run ls","rawInput":{"command": "ls"}})";
  const std::string selectA1 = R"({"outcome":"selected","optionId":"a1"})";
  const std::string selectR1 = R"({"outcome":"selected","optionId":"r1"})";
  const std::string cancelled = R"({"outcome":"cancelled"})";
  // `Params` is spliced in after the sessionId member, so it must be a list of members without a
  // leading comma. `Outcome` is the inner outcome object only. An empty `Asked` means the callback
  // must not have been called; otherwise it holds the one expected action and detail.
  struct Case {
    std::string Name;
    PermissionPreset Preset;
    Callback Handler;
    std::string Params;
    std::string Outcome;
    std::string Notice;
    std::optional<std::pair<std::string, std::string>> Asked;
  };
  // The action shown to the user is the title, else the kind, else "action". The detail is the raw
  // input as JSON, so [1] arrives as "[1]", and a missing input arrives as an empty string.
  std::vector<Case> cases = {
      {"standard allows", PermissionPreset::Standard, Callback::Deny, call + "," + both, selectA1,
       "allowed: Run ls", std::nullopt},
      {"standard without allow_once", PermissionPreset::Standard, Callback::None,
       call + "," + noAllowOnce, cancelled, "rejected: Run ls", std::nullopt},
      {"safe allowed", PermissionPreset::Safe, Callback::Allow, call + "," + both, selectA1,
       "allowed: Run ls", std::pair<std::string, std::string>{"Run ls", R"({"command": "ls"})"}},
      {"safe denied", PermissionPreset::Safe, Callback::Deny, call + "," + both, selectR1,
       "rejected: Run ls", std::pair<std::string, std::string>{"Run ls", R"({"command": "ls"})"}},
      {"safe callback fails", PermissionPreset::Safe, Callback::Throw, call + "," + both, selectR1,
       "rejected: Run ls", std::pair<std::string, std::string>{"Run ls", R"({"command": "ls"})"}},
      {"safe without callback", PermissionPreset::Safe, Callback::None, call + "," + both, selectR1,
       "rejected: Run ls", std::nullopt},
      {"no title, kind or input", PermissionPreset::Safe, Callback::Allow,
       R"("toolCall":{"toolCallId":"c1"},)" + both, selectA1, "allowed: action",
       std::pair<std::string, std::string>{"action", ""}},
      {"kind names it", PermissionPreset::Safe, Callback::Allow,
       R"("toolCall":{"kind":"execute","rawInput":[1]},)" + both, selectA1, "allowed: execute",
       std::pair<std::string, std::string>{"execute", "[1]"}},
      {"no toolCall at all", PermissionPreset::Safe, Callback::Allow, both, selectA1,
       "allowed: action", std::pair<std::string, std::string>{"action", ""}},
      {"refused without reject_once", PermissionPreset::Safe, Callback::Deny,
       call + "," + noRejectOnce, cancelled, "rejected: Run ls",
       std::pair<std::string, std::string>{"Run ls", R"({"command": "ls"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AcpHarness h;
    // The awaited id is written as JSON, with its quotes, because the question's id is a string.
    // Waiting for it before ending the turn makes sure the answer has reached the tool when the
    // received lines are checked.
    h.Script(
        std::string(kOpen) + "expect session/prompt\n" +
        R"(send {"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"sessionId":"s-1",)" +
        c.Params + "}}\nawait \"p1\"\n" + std::string(kEndTurn));
    std::vector<std::pair<std::string, std::string>> asked;
    AgentRunSpec spec = h.Spec(c.Preset);
    // Captures `asked` by reference, which is sound because `asked` is declared before the spec
    // and the run and so outlives both. It is read only after `Drain` has seen the run end.
    auto record = [&asked](std::string_view action, std::string_view detail) {
      asked.emplace_back(action, detail);
    };
    switch (c.Handler) {
      case Callback::None:
        break;
      case Callback::Allow:
        spec.Approve = [record](std::string_view a, std::string_view d, std::stop_token) {
          record(a, d);
          return true;
        };
        break;
      case Callback::Deny:
        spec.Approve = [record](std::string_view a, std::string_view d, std::stop_token) {
          record(a, d);
          return false;
        };
        break;
      case Callback::Throw:
        // The explicit bool is needed: the body has no return statement, so the lambda's result
        // would otherwise be deduced as void. The question is recorded before the throw, so the
        // case can still check that it was asked.
        spec.Approve = [record](std::string_view a, std::string_view d, std::stop_token) -> bool {
          record(a, d);
          throw std::runtime_error("approval service down");
        };
        break;
    }
    auto run = h.Start(spec);
    auto events = Drain(*run);
    EXPECT_EQ(Notices(events, "approval"), std::vector<std::string>{c.Notice});
    EXPECT_TRUE(
        h.ReceivedLine(R"({"jsonrpc":"2.0","id":"p1","result":{"outcome":)" + c.Outcome + "}}"));
    using Asked = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(asked, c.Asked ? Asked{*c.Asked} : Asked{});
    EXPECT_EQ(LastEnd(events).Stop, StopReason::Completed);
  }
}

// Requests the client does not support are refused with -32601, the JSON-RPC code for an unknown
// method, and the id comes back in its own type, 7 as a number and "q" as a string. Answers to
// unknown ids and a call without an id get no reply. A session/update that carries an id is
// treated as a request and refused as well.
TEST(AcpRun, RefusesOtherRequestsAndIgnoresStrayAnswers) {
  AcpHarness h;
  h.Script(
      std::string(kOpen) + "expect session/prompt\n" +
      R"(send {"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})"
      "\nawait 7\n"
      R"(send {"jsonrpc":"2.0","id":99,"result":{}})"
      "\n"
      R"(send {"jsonrpc":"2.0","id":42})"
      "\n"
      R"(send {"jsonrpc":"2.0","method":"terminal/create"})"
      "\n"
      R"(send {"jsonrpc":"2.0","id":"q","method":"session/update"})"
      "\nawait \"q\"\n" +
      std::string(kEndTurn));
  auto run = h.Start(h.Spec());
  auto events = Drain(*run);
  EXPECT_EQ(LastEnd(events).Stop, StopReason::Completed);
  std::vector<std::string> answers;
  // The run's own requests contain neither an "error" nor a "result" member, so this keeps just
  // its answers. The comparison below then also proves that nothing was sent for ids 99 and 42 or
  // for terminal/create.
  for (const auto& line : h.Received())
    if (line.find("\"error\"") != std::string::npos || line.find("\"result\"") != std::string::npos)
      answers.push_back(line);
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not supported: fs/read_text_file"}})",
          R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"method not supported: session/update"}})"}));
}

// Lines holding only blanks are dropped on both streams. An output line that is not JSON is cut to
// its first 400 characters, so the 1000 times 'z' come back as 400.
TEST(AcpRun, UnparsedAndStandardErrorLinesBecomeNotices) {
  AcpHarness h;
  std::string longLine(1000, 'z');
  // Standard error comes well before the prompt's answer, which ends the turn.
  h.Script(std::string(kOpen) + "stderr   \nstderr warming up\nexpect session/prompt\nsend " +
           longLine + "\nsend    \n" + std::string(kEndTurn));
  auto run = h.Start(h.Spec());
  auto events = Drain(*run);
  EXPECT_EQ(Notices(events, "unparsed"), std::vector<std::string>{std::string(400, 'z')});
  EXPECT_EQ(Notices(events, "stderr"), std::vector<std::string>{"warming up"});
  EXPECT_EQ(LastEnd(events).Stop, StopReason::Completed);
}

// Each case gives a script and the exact turn end it must lead to. The error kind can come from
// the wording of the tool's message: "Rate limit reached..." becomes RateLimited, "not logged in"
// becomes NotLoggedIn, and "boom" stays ReportedError.
TEST(AcpRun, FailuresEndTheTurnWithTheirKind) {
  std::string stderr25;
  std::vector<std::string> last20;
  for (int i = 1; i <= 25; ++i) {
    stderr25 += "stderr line " + std::to_string(i) + "\n";
    if (i > 5) last20.push_back("line " + std::to_string(i));
  }
  std::string tail;
  for (const auto& l : last20)
    tail += (tail.empty() ? "" : "\n") + l;

  // `Started` tells whether a `TurnStart` is expected. It is false where the failure comes before
  // a session is open, and those cases also expect no session id.
  struct Case {
    std::string Name;
    std::string Script;
    TurnEnd End;  // Message "internal: ..." is compared by its start
    bool Started;
  };
  std::string prompt = std::string(kOpen) + "expect session/prompt\n";
  // The whole `TurnEnd` is compared, so members left out of a case must be unset in the result. An
  // exit code is expected only for the two ProcessExit cases. Text streamed before a failure is
  // kept, as "so far" and "par" show. The agent that ignores the stop signal still yields the
  // error it had already reported.
  std::vector<Case> cases = {
      {"error answer",
       prompt + "reply-error boom\nwait-eof\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::ReportedError,
        .Message = "boom",
        .SessionId = "s-1",
        .ResultText = ""},
       true},
      {"rate limited",
       prompt + "reply-error Rate limit reached for requests\nwait-eof\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::RateLimited,
        .Message = "Rate limit reached for requests",
        .SessionId = "s-1",
        .ResultText = ""},
       true},
      {"max tokens",
       prompt + Chunk("so far") + "reply {\"stopReason\":\"max_tokens\"}\nwait-eof\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::ReportedError,
        .Message = "agent stopped: max_tokens",
        .SessionId = "s-1",
        .ResultText = "so far"},
       true},
      {"no stop reason",
       prompt + "reply {}\nwait-eof\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::ReportedError,
        .Message = "agent stopped: ",
        .SessionId = "s-1",
        .ResultText = ""},
       true},
      {"error answer from an agent that keeps running",
       prompt + "reply-error boom\nignore-stop\nhang\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::ReportedError,
        .Message = "boom",
        .SessionId = "s-1",
        .ResultText = ""},
       true},
      {"tool cancelled the prompt",
       prompt + "reply {\"stopReason\":\"cancelled\"}\nwait-eof\n",
       {.Stop = StopReason::Aborted, .Message = "cancelled", .SessionId = "s-1", .ResultText = ""},
       true},
      {"agent exits mid-turn",
       prompt + Chunk("par") + "stderr crashed hard\nexit 3\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::ProcessExit,
        .Message = "session/prompt: agent exited before replying",
        .ExitCode = 3,
        .SessionId = "s-1",
        .ResultText = "par"},
       true},
      {"session cannot be opened",
       "expect initialize\nreply {}\nexpect session/new\nreply-error not logged in\nwait-eof\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::NotLoggedIn,
        .Message = "not logged in",
        .ResultText = ""},
       false},
      {"malformed answer uses the stderr tail",
       stderr25 + "expect initialize\nreply \"not an object\"\nwait-eof\n",
       {.Stop = StopReason::Error,
        .Error = ErrorKind::ProcessExit,
        .Message = tail,
        .ExitCode = 0,
        .ResultText = ""},
       false},
      {"answer with a string id",
       prompt + R"(send {"jsonrpc":"2.0","id":"x","result":{}})"
                "\nhang\n",
       {.Stop = StopReason::Error, .Error = ErrorKind::Unknown, .Message = "internal: "},
       true},
      {"array line",
       prompt + "send [1,2]\nhang\n",
       {.Stop = StopReason::Error, .Error = ErrorKind::Unknown, .Message = "internal: "},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AcpHarness h;
    h.Script(c.Script);
    auto run = h.Start(h.Spec());
    auto events = Drain(*run);
    TurnEnd end = LastEnd(events);
    // The text after "internal: " is not fixed by the test, so its start is checked and the
    // message is then cut down to that start to let the full comparison below work. The assertion
    // comes first because the message is optional and is dereferenced next.
    if (c.End.Message == "internal: ") {
      ASSERT_TRUE(end.Message);
      EXPECT_TRUE(end.Message->starts_with("internal: ")) << *end.Message;
      end.Message = "internal: ";
    }
    EXPECT_EQ(end, c.End);
    EXPECT_EQ(!OfKind<TurnStart>(events).empty(), c.Started);
    // The message quotes only the last 20 lines, but every one of the 25 must still have been
    // passed on as a notice.
    if (c.Name.starts_with("malformed")) {
      EXPECT_EQ(Notices(events, "stderr").size(), 25u);
    }
    EXPECT_EQ(run->Completion().Get().Message, events.back().As<TurnEnd>()->Message);
  }
}

// Waits until the run has emitted an event of kind K; returns the events seen so far.
template <class K>
std::vector<SessionEvent> ReadUntil(IAgentRun& run) {
  // Takes the events out of the run's channel, the matching one included as the last element. A
  // later `Drain` on the same run therefore needs the size of this list as its `seen`. If the
  // channel closes or stays silent for 20 seconds, the failure is recorded and the partial list
  // returned.
  std::vector<SessionEvent> seen;
  auto channel = run.Events();
  for (;;) {
    auto read = channel.ReadFor(20s);
    if (read.Status != ChannelReadStatus::Item) {
      ADD_FAILURE() << "no such event came";
      return seen;
    }
    seen.push_back(std::move(*read.Value));
    if (seen.back().Is<K>()) return seen;
  }
}

// A fake tool script that plays the agent's side of one connection of a recorded protocol
// session: the client's requests are awaited by method, the agent's answers go to the request
// just awaited, its own messages are sent as they were. The script ends (the tool exits) right
// after the agent's last message.
std::string ScriptOfRecording(const std::string& name, int64_t connection) {
  std::string script;
  for (const auto& line : ReadLines(std::string(WF_FIXTURES_DIR "/agent-output/") + name)) {
    if (line.empty()) continue;
    auto doc = json::Document::Parse(line);
    const json::Value& root = doc.Root();
    if (root["conn"].AsInt64() != connection) continue;
    bool fromClient = root["direction"].Str() == "client->agent";
    const json::Value* method = root.Find("method");
    const json::Value* id = root.Find("id");
    // A client line without a method is its answer to a question of the agent, so the script waits
    // for that id. The raw JSON form keeps 0 and "0" apart. Such a line must carry an id.
    if (fromClient) {
      script +=
          method ? "expect " + method->Str() + "\n" : "await " + std::string(id->Raw()) + "\n";
    } else if (!method && root.Find("result")) {
      // Replayed as "reply" and not as the recorded line, so that the answer goes to the request
      // this run has just sent, whatever id that request has.
      script += "reply " + std::string(root["result"].Raw()) + "\n";
    } else {
      // The agent's own requests and notifications keep their recorded ids and raw values. Only
      // the three members the recording added are left out: direction, ts and conn.
      json::Writer w;
      w.StartObject();
      for (const auto& [member, value] : root.Members()) {
        if (member == "direction" || member == "ts" || member == "conn") continue;
        w.Name(member);
        w.RawValue(value.Raw());
      }
      w.EndObject();
      script += "send " + w.Take() + "\n";
    }
  }
  return script;
}

std::string Joined(const std::vector<AssistantText>& parts) {
  std::string text;
  for (const auto& part : parts)
    text += part.Text.value_or("");
  return text;
}

// The second connection loads the session: the agent replays the first turn while the load is
// pending, and only the new turn's events follow.
TEST(AcpRun, RecordedResumeGivesOnlyTheNewTurn) {
  // The script matches requests by method only, so the id asked for here is not checked by the
  // tool. The single tool call, the single result and the text "Second turn done." show that the
  // first turn, replayed during the load, leaves no events behind.
  AcpHarness h;
  h.Script(ScriptOfRecording("acp-resume.jsonl", 2));
  AgentRunSpec spec = h.Spec();
  spec.ResumeSessionId = "ea4dd20f-3c5e-474c-b846-b616fc364c31";
  auto events = Drain(*h.Start(spec));

  EXPECT_EQ(events.front().Kind(), "turn/start");
  auto calls = OfKind<ToolCall>(events);
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(calls[0].Id, "toolu_mock_2_0_af66f3c9");
  EXPECT_EQ(calls[0].Name, "`ls -l output`");
  EXPECT_EQ(calls[0].Kind, "execute");  // the title is the whole command; the kind says what it is
  EXPECT_EQ(calls[0].Input,
            R"({"command": "ls -l output", "description": "List the output folder"})");
  auto results = OfKind<ToolResult>(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Id, "toolu_mock_2_0_af66f3c9");
  EXPECT_TRUE(results[0].Preview->starts_with("total 4")) << *results[0].Preview;
  EXPECT_EQ(Joined(OfKind<AssistantText>(events)), "Second turn done.");
  TurnEnd end = LastEnd(events);
  EXPECT_EQ(end.Stop, StopReason::Completed);
  EXPECT_EQ(end.ResultText, "Second turn done.");
  EXPECT_EQ(end.SessionId, "ea4dd20f-3c5e-474c-b846-b616fc364c31");
}

// A call announced first with an empty input and then again with it is one call; its result
// text comes from rawOutput when the content is empty; the question is answered allow_once.
TEST(AcpRun, RecordedApprovalGivesOneCallPerId) {
  // The expected answer shows where its parts come from: id 0 is the recorded question's number,
  // and "allow" is the option's id, which need not resemble its kind. The result text joins what
  // was said before and after the tool call without a separator, hence "index.html.Done.".
  AcpHarness h;
  h.Script(ScriptOfRecording("acp-allow.jsonl", 1));
  AgentRunSpec spec = h.Spec(PermissionPreset::Safe);
  std::vector<std::string> asked;
  spec.Approve = [&asked](std::string_view title, std::string_view, std::stop_token) {
    asked.emplace_back(title);
    return true;
  };
  auto events = Drain(*h.Start(spec, "default", "default"));

  auto calls = OfKind<ToolCall>(events);
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(calls[0].Id, "toolu_mock_1_0_8e966064");
  EXPECT_TRUE(
      calls[0].Input->starts_with(R"({"file_path": "/home/user/ws/acp-allow/output/index.html")"))
      << calls[0].Input.value_or("");
  auto results = OfKind<ToolResult>(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Preview->starts_with("File created successfully at: "))
      << results[0].Preview.value_or("");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(Notices(events, "approval").size(), 1u);
  EXPECT_TRUE(h.ReceivedLine(
      R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})"));
  TurnEnd end = LastEnd(events);
  EXPECT_EQ(end.Stop, StopReason::Completed);
  EXPECT_EQ(end.ResultText, "I'll create output/index.html.Done.");
}

// An agent that answers the prompt and exits at once: the answer already read counts, every time.
TEST(AcpRun, AnswerThenExitAlwaysCompletes) {
  // The script has no "wait-eof", so the tool's exit races with the reading of its last line. One
  // lucky run would prove little, so the same script is run 50 times, each in a new process, and
  // the first failure stops the test with its number.
  AcpHarness h;
  h.Script(std::string(kOpen) + "expect session/prompt\n" + Chunk("ok") +
           "reply {\"stopReason\":\"end_turn\"}\n");
  for (int i = 0; i < 50; ++i) {
    auto events = Drain(*h.Start(h.Spec()));
    TurnEnd end = LastEnd(events);
    ASSERT_EQ(end.Stop, StopReason::Completed) << "run " << i << ": " << end.Message.value_or("");
    EXPECT_EQ(end.ResultText, "ok");
  }
}

// Cancelling while a question waits answers it "cancelled" before the input closes.
TEST(AcpRun, CancelAnswersAnOpenQuestionCancelled) {
  AcpHarness h;
  h.Script(
      std::string(kOpen) + "ignore-stop\nexpect session/prompt\n" +
      R"(send {"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"toolCall":{"title":"Run rm"},"options":[{"optionId":"a1","kind":"allow_once"},{"optionId":"r1","kind":"reject_once"}]}})"
      "\nawait \"p1\"\nwait-eof\n");
  AgentRunSpec spec = h.Spec(PermissionPreset::Safe);
  // Atomic because the callback sets it on another thread than the one polling it below.
  std::atomic<bool> asked{false};
  spec.Approve = [&asked](std::string_view, std::string_view, std::stop_token stop) {
    asked = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false and nobody notifies the variable, so only a stop request
    // ends this wait. The test would hang here if the run did not pass its cancellation on to the
    // callback.
    cv.wait(lock, stop, [] { return false; });
    return false;
  };
  auto run = h.Start(spec);
  // Waits up to 500 times 10 ms, 5 seconds, until the question is open. Cancelling earlier would
  // test a different path. The callback then returns false, yet the notice and the answer must say
  // "cancelled" and not "rejected".
  for (int i = 0; i < 500 && !asked; ++i)
    std::this_thread::sleep_for(10ms);
  run->Cancel();
  auto events = Drain(*run);
  EXPECT_EQ(LastEnd(events).Stop, StopReason::Aborted);
  EXPECT_EQ(Notices(events, "approval"), std::vector<std::string>{"cancelled: Run rm"});
  EXPECT_TRUE(h.ReceivedLine(
      R"({"jsonrpc":"2.0","id":"p1","result":{"outcome":{"outcome":"cancelled"}}})"));
}

TEST(AcpRun, CancelEndsTheTurn) {
  {
    SCOPED_TRACE("after the session was opened");
    AcpHarness h;
    h.Script(std::string(kOpen) + "ignore-stop\nexpect session/prompt\n" + Chunk("x") +
             "expect session/cancel\nreply {\"stopReason\":\"cancelled\"}\nwait-eof\n");
    auto run = h.Start(h.Spec());
    // The events read here are the start of the turn and the chunk, so `Drain` continues the Seq
    // check from 3.
    size_t seen = ReadUntil<AssistantText>(*run).size();
    run->Cancel();
    auto events = Drain(*run, seen);
    TurnEnd end = LastEnd(events);
    // The exit code depends on whether the tool answered before the stop signal ended it.
    end.ExitCode.reset();
    // The streamed "x" does not appear: the expected end has no result text when the caller
    // cancelled the turn.
    EXPECT_EQ(end,
              (TurnEnd{.Stop = StopReason::Aborted, .Message = "cancelled", .SessionId = "s-1"}));
    EXPECT_TRUE(h.ReceivedLine(
        R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})"));
  }
  {
    SCOPED_TRACE("before the session exists");
    AcpHarness h;
    h.Script("expect initialize\nhang\n");
    auto run = h.Start(h.Spec());
    // Waits up to 5 seconds for the initialize line to reach the tool, which never answers it.
    // With no session there is no id to cancel, so that line must remain the only one received.
    for (int i = 0; i < 500 && h.Received().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    run->Cancel();
    auto events = Drain(*run);
    TurnEnd end = LastEnd(events);
    EXPECT_EQ(end.Stop, StopReason::Aborted);
    EXPECT_EQ(end.Message, "cancelled");
    EXPECT_EQ(end.SessionId, std::nullopt);
    EXPECT_EQ(h.Received(), std::vector<std::string>{std::string(kInitLine)});
  }
}

// Both limits end the turn as Timeout, and the message gives the limit with seven decimals, 300 ms
// being 00:00:00.3000000. The overall limit sets no error kind and keeps the text that had
// arrived.
TEST(AcpRun, TimeLimitsStopTheTurn) {
  {
    SCOPED_TRACE("overall");
    AcpHarness h;
    h.Script(std::string(kOpen) + "expect session/prompt\n" + Chunk("partial") + "hang\n");
    AgentRunSpec spec = h.Spec();
    spec.Timeout = TimeSpan::FromMilliseconds(300);
    auto run = h.Start(spec);
    TurnEnd end = LastEnd(Drain(*run));
    EXPECT_EQ(end.Stop, StopReason::Timeout);
    EXPECT_TRUE(end.TimedOut);
    EXPECT_EQ(end.Error, std::nullopt);
    EXPECT_EQ(end.Message, "exceeded 00:00:00.3000000");
    EXPECT_EQ(end.ResultText, "partial");
  }
  {
    SCOPED_TRACE("silence while a question waits for the user");
    AcpHarness h;
    h.Script(
        std::string(kOpen) + "expect session/prompt\n" +
        R"(send {"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"toolCall":{"title":"Run rm"},"options":[{"optionId":"r1","kind":"reject_once"}]}})"
        "\nhang\n");
    AgentRunSpec spec = h.Spec(PermissionPreset::Safe);
    // An open question does not pause the idle limit: the tool is silent while the callback
    // blocks, and after 300 ms the turn ends.
    spec.IdleTimeout = TimeSpan::FromMilliseconds(300);
    std::atomic<bool> sawStop{false};
    spec.Approve = [&sawStop](std::string_view, std::string_view, std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      // Records that the wait ended through the stop token. The callback then says yes, but the
      // question offers no allow_once option and the notice is expected to read "rejected".
      sawStop = stop.stop_requested();
      return true;
    };
    auto run = h.Start(spec);
    auto events = Drain(*run);
    TurnEnd end = LastEnd(events);
    EXPECT_EQ(end.Stop, StopReason::Timeout);
    EXPECT_EQ(end.Message, "no output for 00:00:00.3000000");
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(Notices(events, "approval"), std::vector<std::string>{"rejected: Run rm"});
  }
}

TEST(AcpRun, DisposeStopsARunningTurnAtOnce) {
  AcpHarness h;
  h.Script(std::string(kOpen) + "expect session/prompt\nhang\n");
  auto run = h.Start(h.Spec());
  // Waiting for the start event makes sure the session is open, so `Dispose` meets a turn in
  // progress and not one still being set up.
  ReadUntil<TurnStart>(*run);
  auto started = std::chrono::steady_clock::now();
  run->Dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // `TryGet` only looks whether a result is there, so this checks that `Dispose` has completed the
  // run before it returns and not merely asked it to stop.
  auto end = run->Completion().TryGet();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Stop, StopReason::Aborted);
  EXPECT_EQ(end->Message, "cancelled");
  run->Dispose();  // a second call does nothing
}

}  // namespace
}  // namespace wf
