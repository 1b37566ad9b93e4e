/*
 * Feeds JSON lines in agy's stream format to AgyParser and checks the events, session id and final
 * result it derives from them. Step and Result wrap a fragment of members into a whole line, and
 * ParseAll runs lines in order through one parser and joins the events. The parser keeps state
 * between lines: earlier ones decide whether a tool call is announced again, which text the result
 * carries and which session id holds. The table tests therefore build a new parser for each case,
 * while the session test keeps one parser from start to end.
 */
#include "agents/agy_parser.h"

#include <gtest/gtest.h>

#include "agents/agent_test_support.h"

namespace wf {
namespace {

using Events = std::vector<SessionEvent>;

// The parser comes in by reference, so what it has learned carries over to the caller's next call.
// Events of all lines land in one flat list, in line order.
Events ParseAll(AgyParser& parser, const std::vector<std::string>& lines) {
  Events all;
  for (const auto& line : lines)
    for (auto& event : parser.Parse(line))
      all.push_back(std::move(event));
  return all;
}

// The argument is raw JSON text without outer braces, spliced in unescaped, so the caller writes
// its own quotes and commas. An empty string is fine and gives an empty inner object. A
// conversation_id passed here sits inside the step object, whereas an init line carries it at the
// top level.
std::string Step(const std::string& members) {
  return R"({"event":"step_update","step_update":{)" + members + "}}";
}
std::string Result(const std::string& members) {
  return R"({"event":"result","result":{)" + members + "}}";
}

// Starts with a full stop because it is appended straight to the name of the denied action. The
// headless refusal test in the runner tests spells out the same sentence, so a change of wording
// has to reach both.
constexpr std::string_view kDenial =
    ". Headless mode cannot ask for permission. Retry with Standard (interactive tool approval "
    "transport) or Safe and approve the requested action.";

TEST(AgyParser, StepsBecomeTextCallsAndResults) {
  struct Case {
    const char* Name;
    std::vector<std::string> Lines;
    Events Expected;
  };
  // Ids are "s" plus the step index, and a missing index counts as 0, hence "s0". A missing name
  // becomes "tool" and missing parameters become "{}"; given ones keep their raw text, including
  // the space in {"cmd": "ls"}. List output is joined by line breaks, so [{"text":"b"},2] previews
  // as "b\n2". An error object previews its message, else its type, else "tool error". Input
  // tokens are 100 + 40 = 140, and that sum stops at INT64_MAX instead of wrapping round.
  std::vector<Case> cases = {
      {"init",
       {R"({"event":"init","conversation_id":"c-1","init":{"model":"gemini-x"}})"},
       {TurnStart{.Runner = "agy", .SessionId = "c-1", .Model = "gemini-x"}}},
      {"text deltas; an empty one gives nothing",
       {Step(R"("step_type":"agent_response","text_delta":"Hel")"),
        Step(R"("step_type":"agent_response","text_delta":"")"),
        Step(R"("step_type":"agent_response")")},
       {AssistantText{.Text = "Hel", .Delta = true}}},
      {"one call per step index, a result per ended update",
       {Step(
            R"("step_type":"tool","step_index":3,"tool_name":"run_command","state":"ACTIVE","tool_info":{"parameters":{"cmd": "ls"}})"),
        Step(
            R"("step_type":"tool","step_index":3,"tool_name":"run_command","state":"DONE","tool_info":{"output":"a.txt"})"),
        Step(
            R"("step_type":"tool","step_index":3,"state":"DONE","tool_info":{"output":[{"text":"b"},2]})")},
       {ToolCall{.Id = "s3", .Name = "run_command", .Input = R"({"cmd": "ls"})"},
        ToolResult{.Id = "s3", .IsError = false, .Preview = "a.txt"},
        ToolResult{.Id = "s3", .IsError = false, .Preview = "b\n2"}}},
      {"failed states and error objects",
       {Step(R"("step_type":"tool","step_index":1,"state":"ERROR","tool_info":{"output":"x"})"),
        Step(
            R"("step_type":"tool","step_index":2,"state":"DONE","tool_info":{"error":{"type":"timeout"}})"),
        Step(
            R"("step_type":"tool","step_index":4,"state":"DONE","tool_info":{"error":{"message":"denied","type":"t"}})"),
        Step(R"("step_type":"tool","step_index":5,"state":"DONE","tool_info":{"error":{}})"),
        Step(R"("step_type":"tool","state":"CANCELLED","tool_info":"odd")")},
       {ToolCall{.Id = "s1", .Name = "tool", .Input = "{}"},
        ToolResult{.Id = "s1", .IsError = true, .Preview = "x"},
        ToolCall{.Id = "s2", .Name = "tool", .Input = "{}"},
        ToolResult{.Id = "s2", .IsError = true, .Preview = "timeout"},
        ToolCall{.Id = "s4", .Name = "tool", .Input = "{}"},
        ToolResult{.Id = "s4", .IsError = true, .Preview = "denied"},
        ToolCall{.Id = "s5", .Name = "tool", .Input = "{}"},
        ToolResult{.Id = "s5", .IsError = true, .Preview = "tool error"},
        ToolCall{.Id = "s0", .Name = "tool", .Input = "{}"},
        ToolResult{.Id = "s0", .IsError = true, .Preview = ""}}},
      {"usage adds the cache reads in",
       {Result(
           R"("status":"SUCCESS","usage":{"input_tokens":100,"cache_read_tokens":40,"output_tokens":7})")},
       {Usage{.InputTokens = 140, .OutputTokens = 7, .CacheReadTokens = 40}}},
      {"the sum holds at the largest value",
       {Result(
           R"("status":"SUCCESS","usage":{"input_tokens":9223372036854775807,"cache_read_tokens":40})")},
       {Usage{.InputTokens = INT64_MAX, .CacheReadTokens = 40}}},
      {"no usage, no event", {Result(R"("status":"SUCCESS")")}, {}},
      {"other events", {R"({"event":"heartbeat"})", R"({"step_update":{}})"}, {}},
      {"a step that is not an object",
       {R"({"event":"step_update","step_update":[1]})"},
       {RunnerNotice{.Level = "unparsed",
                     .Text = "The JSON value should be an object, but it is a list.: "
                             R"({"event":"step_update","step_update":[1]})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AgyParser parser;
    EXPECT_EQ(ParseAll(parser, c.Lines), c.Expected);
  }
}

TEST(AgyParser, SessionIdFollowsInitStepsAndResult) {
  AgyParser parser;
  // The parser holds no id yet, so the first step that names one supplies it.
  ParseAll(parser, {Step(R"("conversation_id":"from-step","step_type":"agent_response")")});
  EXPECT_EQ(parser.SessionId(), "from-step");
  ParseAll(parser, {Step(R"("conversation_id":"later-step")")});
  EXPECT_EQ(parser.SessionId(), "from-step");  // a step only fills an absent id
  EXPECT_TRUE(ParseAll(parser, {R"({"event":"init","conversation_id":"x"})"}).empty());
  EXPECT_EQ(parser.SessionId(), "from-step");  // no "init" member: nothing changes
  // An empty init object still starts a turn. With no id on the line, the event reports the one
  // already held, and the model stays unset.
  auto events = ParseAll(parser, {R"({"event":"init","init":{}})"});
  EXPECT_EQ(events, (Events{TurnStart{.Runner = "agy", .SessionId = "from-step"}}));
  // Unlike a step, an init or a result replaces the id already held. A result without an id, as in
  // the last check, leaves it alone.
  ParseAll(parser, {R"({"event":"init","conversation_id":"c-2","init":{}})"});
  EXPECT_EQ(parser.SessionId(), "c-2");
  ParseAll(parser, {Result(R"("conversation_id":"c-3","status":"SUCCESS")")});
  EXPECT_EQ(parser.SessionId(), "c-3");
  ParseAll(parser, {Result(R"("status":"SUCCESS")")});
  EXPECT_EQ(parser.SessionId(), "c-3");
}

TEST(AgyParser, ResultDecidesTheTurn) {
  // Notices lists only the texts of "approval" events, in order; an empty list asserts that there
  // were none.
  struct Case {
    const char* Name;
    std::vector<std::string> Lines;
    ParsedResult Expected;
    std::vector<std::string> Notices;
  };
  std::string denied = "agy permission denied: run_command" + std::string(kDenial);
  // Only the exact status "SUCCESS" without denials passes: lower-case "success" lands in the
  // "other status" branch. A denial is named by display_name, else action, else "an action", so
  // the second entry {} yields the last form and, being last, becomes the error. Without a
  // response, the streamed deltas "Hel" and "lo" are joined to "Hello"; a response replaces them.
  // An error text from the tool is used instead of the message built from the status.
  std::vector<Case> cases = {
      {"success keeps the streamed text",
       {Step(R"("step_type":"agent_response","text_delta":"Hel")"),
        Step(R"("step_type":"agent_response","text_delta":"lo")"), Result(R"("status":"SUCCESS")")},
       {.IsError = false, .Text = "Hello"},
       {}},
      {"a response wins over the stream",
       {Step(R"("step_type":"agent_response","text_delta":"x")"),
        Result(R"("status":"SUCCESS","response":"Final")")},
       {.IsError = false, .Text = "Final"},
       {}},
      {"a denial makes success an error",
       {Result(
           R"("status":"SUCCESS","response":"ok","denied_actions":[{"action":"run_command"}])")},
       {.IsError = true, .Text = "ok", .ErrorMessage = denied},
       {denied}},
      {"every denial is a notice; the last is the error",
       {Result(
           R"("status":"SUCCESS","denied_actions":[{"display_name":"Write a.txt","action":"w"},{}])")},
       {.IsError = true,
        .Text = "",
        .ErrorMessage = "agy permission denied: an action" + std::string(kDenial)},
       {"agy permission denied: Write a.txt" + std::string(kDenial),
        "agy permission denied: an action" + std::string(kDenial)}},
      {"no status",
       {Result("")},
       {.IsError = true, .Text = "", .ErrorMessage = "agy finished with status unknown"},
       {}},
      {"cancelled",
       {Result(R"("status":"CANCELED")")},
       {.IsError = true, .Text = "", .ErrorMessage = "agy run was interrupted"},
       {}},
      {"interrupted",
       {Result(R"("status":"INTERRUPTED")")},
       {.IsError = true, .Text = "", .ErrorMessage = "agy run was interrupted"},
       {}},
      {"waiting",
       {Result(R"("status":"WAITING")")},
       {.IsError = true,
        .Text = "",
        .ErrorMessage = "agy stopped while waiting for input or approval"},
       {}},
      {"other status",
       {Result(R"("status":"success")")},
       {.IsError = true, .Text = "", .ErrorMessage = "agy finished with status success"},
       {}},
      {"the tool's error text wins",
       {Result(R"("status":"FAILED","error":"quota exceeded")")},
       {.IsError = true, .Text = "", .ErrorMessage = "quota exceeded"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AgyParser parser;
    auto events = ParseAll(parser, c.Lines);
    EXPECT_EQ(parser.Result(), c.Expected);
    // LastError has to agree with the result in the success cases too, where the table leaves the
    // message at its default.
    EXPECT_EQ(parser.LastError(), c.Expected.ErrorMessage);
    std::vector<std::string> notices;
    for (const auto& e : events)
      if (const auto* n = e.As<RunnerNotice>(); n && n->Level == "approval")
        notices.push_back(n->Text.value_or(""));
    EXPECT_EQ(notices, c.Notices);
  }

  // A denied action that is not an object spoils the line, not the parser.
  AgyParser parser;
  // The status on this line is SUCCESS, yet no result may be stored: a half-read line must not
  // count as a finished turn.
  auto events = ParseAll(parser, {Result(R"("status":"SUCCESS","denied_actions":["x"])")});
  // A fatal check, because the next line indexes the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].As<RunnerNotice>()->Level, "unparsed");
  EXPECT_EQ(parser.Result(), std::nullopt);
}

}  // namespace
}  // namespace wf
