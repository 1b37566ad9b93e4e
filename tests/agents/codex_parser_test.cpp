#include "agents/codex_parser.h"

#include <gtest/gtest.h>

#include "agents/agent_test_support.h"

namespace wf {
namespace {

using Events = std::vector<SessionEvent>;

Events ParseAll(CodexParser& parser, const std::vector<std::string>& lines) {
  Events all;
  for (const auto& line : lines)
    for (auto& event : parser.Parse(line))
      all.push_back(std::move(event));
  return all;
}

SessionEvent Shell(std::string id, std::string command) {
  return ToolCall{.Id = std::move(id), .Name = "shell", .Input = std::move(command)};
}

SessionEvent Result(std::string id, bool isError, std::string preview) {
  return ToolResult{.Id = std::move(id), .IsError = isError, .Preview = std::move(preview)};
}

// Each case is a short transcript: the lines of one parser and all their events.
TEST(CodexParserTest, TranscriptsToEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Events expected;
  } cases[] = {
      {"thread started",
       {R"({"type":"thread.started","thread_id":"th-1"})"},
       {TurnStart{.Runner = "codex", .SessionId = "th-1"}}},
      {"command started then completed: one call, one result",
       {R"({"type":"item.started","item":{"id":"i0","type":"command_execution","command":"ls","status":"in_progress"}})",
        R"({"type":"item.completed","item":{"id":"i0","type":"command_execution","command":"ls","aggregated_output":"a\nb","exit_code":0,"status":"completed"}})"},
       {Shell("i0", R"({"command":"ls"})"), Result("i0", false, "a\nb")}},
      {"command only completed: call first, then result",
       {R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","command":"false","exit_code":2,"status":"completed"}})"},
       {Shell("i1", R"({"command":"false"})"), Result("i1", true, "")}},
      {"status failed with exit code 0 fails",
       {R"({"type":"item.completed","item":{"id":"i2","type":"command_execution","exit_code":0,"status":"failed"}})"},
       {Shell("i2", R"({"command":null})"), Result("i2", true, "")}},
      {"no exit code and no status succeed",
       {R"({"type":"item.completed","item":{"id":"i3","type":"command_execution","command":"x","exit_code":"1"}})"},
       {Shell("i3", R"({"command":"x"})"), Result("i3", false, "")}},
      {"file change",
       {R"({"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"kind":"add","path":"output/a.html"},{"kind":"update","path":"b.css"}],"status":"completed"}})"},
       {ToolCall{.Id = "f1", .Name = "file_change", .Input = "{}"},
        Result("f1", false, "add output/a.html\nupdate b.css")}},
      {"file change only when completed",
       {R"({"type":"item.started","item":{"id":"f2","type":"file_change","changes":[]}})"},
       {}},
      {"mcp tool call with an object result",
       {R"({"type":"item.started","item":{"id":"m1","type":"mcp_tool_call","server":"s","tool":"t","arguments":{"q": 1}}})",
        R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","server":"s","tool":"t","arguments":{"q": 1},"result":{"content": []},"status":"completed"}})"},
       {ToolCall{.Id = "m1", .Name = "s.t", .Input = R"({"q": 1})"},
        Result("m1", false, R"({"content": []})")}},
      {"mcp tool call failing with an error text",
       {R"({"type":"item.completed","item":{"id":"m2","type":"mcp_tool_call","tool":"t","error":"boom","status":"failed"}})"},
       {ToolCall{.Id = "m2", .Name = ".t", .Input = "{}"}, Result("m2", true, "boom")}},
      {"mcp tool call refused: null result, error object with a message",
       {R"({"type":"item.completed","item":{"id":"m3","type":"mcp_tool_call","tool":"t","result":null,"error":{"message":"needs approval"},"status":"failed"}})"},
       {ToolCall{.Id = "m3", .Name = ".t", .Input = "{}"}, Result("m3", true, "needs approval")}},
      {"mcp tool call: error object without a message keeps its JSON",
       {R"({"type":"item.completed","item":{"id":"m4","type":"mcp_tool_call","tool":"t","error":{"code":7},"status":"failed"}})"},
       {ToolCall{.Id = "m4", .Name = ".t", .Input = "{}"}, Result("m4", true, R"({"code":7})")}},
      {"web search: one call and nothing else",
       {R"({"type":"item.started","item":{"id":"w1","type":"web_search","query":"cats"}})",
        R"({"type":"item.completed","item":{"id":"w1","type":"web_search","query":"cats"}})"},
       {ToolCall{.Id = "w1", .Name = "web_search", .Input = R"({"query":"cats"})"}}},
      {"items without an id share the empty id",
       {R"({"type":"item.completed","item":{"type":"web_search","query":"a"}})",
        R"({"type":"item.completed","item":{"type":"web_search","query":"b"}})"},
       {ToolCall{.Id = "", .Name = "web_search", .Input = R"({"query":"a"})"}}},
      {"agent message only when completed, also empty",
       {R"({"type":"item.started","item":{"id":"a1","type":"agent_message","text":"partial"}})",
        R"({"type":"item.completed","item":{"id":"a1","type":"agent_message","text":""}})"},
       {AssistantText{.Text = "", .Delta = false}}},
      {"error item is a warning",
       {R"({"type":"item.completed","item":{"id":"e1","type":"error","message":"Model metadata not found"}})"},
       {RunnerNotice{.Level = "warn", .Text = "Model metadata not found"}}},
      {"error line without message",
       {R"({"type":"error"})"},
       {RunnerNotice{.Level = "error", .Text = "error"}}},
      {"error line repeats the last error",
       {R"({"type":"error","message":"stream disconnected"})", R"({"type":"error"})"},
       {RunnerNotice{.Level = "error", .Text = "stream disconnected"},
        RunnerNotice{.Level = "error", .Text = "stream disconnected"}}},
      {"usage",
       {R"({"type":"turn.completed","usage":{"input_tokens":1200,"cached_input_tokens":800,"output_tokens":50}})"},
       {Usage{.InputTokens = 1200,
              .OutputTokens = 50,
              .CostUsd = std::nullopt,
              .CacheReadTokens = 800,
              .CacheWriteTokens = 0,
              .SessionTotal = true}}},
      {"unknown types and items",
       {R"({"type":"turn.started"})",
        R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"x"}})",
        R"({"type":"item.completed"})", R"({"nothing":1})"},
       {}},
  };
  for (const auto& c : cases) {
    CodexParser parser;
    EXPECT_EQ(ParseAll(parser, c.lines), c.expected) << c.name;
  }
}

TEST(CodexParserTest, BadLinesBecomeUnparsedNotices) {
  const std::string objectExpected = "The JSON value should be an object, but it is ";
  struct Case {
    const char* name;
    std::string line;
    std::string textStart;
  } cases[] = {
      {"broken JSON", R"({"type":"item.completed","item":{)", R"({"type":"item.completed")"},
      {"error not an object", R"({"type":"turn.failed","error":"boom"})", objectExpected + "text."},
      {"usage not an object", R"({"type":"turn.completed","usage":7})",
       objectExpected + "a number."},
      {"item not an object", R"({"type":"item.started","item":[]})", objectExpected + "a list."},
      {"exit code with a fraction",
       R"({"type":"item.completed","item":{"id":"x","type":"command_execution","exit_code":1.5}})",
       "The JSON value '1.5' cannot be read as a whole number.: "},
      {"exit code too large",
       R"({"type":"item.completed","item":{"id":"x","type":"command_execution","exit_code":4294967296}})",
       "The JSON value '4294967296' cannot be read as a whole number.: "},
      {"change not an object",
       R"({"type":"item.completed","item":{"id":"x","type":"file_change","changes":["a"]}})",
       objectExpected + "text."},
  };
  for (const auto& c : cases) {
    CodexParser parser;
    auto events = parser.Parse(c.line);
    ASSERT_EQ(events.size(), 1u) << c.name;
    const auto* notice = events[0].As<RunnerNotice>();
    ASSERT_NE(notice, nullptr) << c.name;
    EXPECT_EQ(notice->Level, "unparsed");
    EXPECT_TRUE(notice->Text.value_or("").starts_with(c.textStart))
        << c.name << ": " << notice->Text.value_or("");
  }
}

TEST(CodexParserTest, AnnouncedItemSurvivesAFailedLine) {
  CodexParser parser;
  auto first = parser.Parse(
      R"({"type":"item.completed","item":{"id":"x","type":"command_execution","command":"c","exit_code":1.5}})");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].Is<RunnerNotice>());
  // The call was announced before the fault, so the retry yields only the result.
  EXPECT_EQ(
      parser.Parse(
          R"({"type":"item.completed","item":{"id":"x","type":"command_execution","command":"c","exit_code":0}})"),
      (Events{Result("x", false, "")}));
}

TEST(CodexParserTest, ResultAndErrorsOfTheTurn) {
  {
    CodexParser parser;
    parser.Parse(R"({"type":"turn.completed"})");
    EXPECT_EQ(parser.Result(), (ParsedResult{.IsError = false}));
  }
  {
    CodexParser parser;
    parser.Parse(R"({"type":"item.completed","item":{"type":"agent_message","text":"one"}})");
    parser.Parse(R"({"type":"item.completed","item":{"type":"agent_message","text":"two"}})");
    parser.Parse(R"({"type":"turn.completed","usage":{}})");
    EXPECT_EQ(parser.Result(), (ParsedResult{.IsError = false, .Text = "two"}));
  }
  {
    CodexParser parser;
    parser.Parse(R"({"type":"error","message":"earlier"})");
    parser.Parse(R"({"type":"turn.failed"})");
    EXPECT_EQ(parser.Result(), (ParsedResult{.IsError = true, .ErrorMessage = "turn failed"}));
    EXPECT_EQ(parser.LastError(), "earlier");
  }
  {
    CodexParser parser;
    parser.Parse(R"({"type":"turn.failed","error":{"message":"429 Too Many Requests"}})");
    EXPECT_EQ(parser.Result(),
              (ParsedResult{.IsError = true, .ErrorMessage = "429 Too Many Requests"}));
    EXPECT_EQ(parser.LastError(), "429 Too Many Requests");
    parser.Parse(R"({"type":"item.completed","item":{"type":"error","message":"warning"}})");
    EXPECT_EQ(parser.LastError(), "429 Too Many Requests");
  }
  {
    CodexParser parser;
    parser.Parse(R"({"type":"thread.started","thread_id":"a"})");
    parser.Parse(R"({"type":"thread.started"})");
    EXPECT_EQ(parser.SessionId(), std::nullopt);
  }
}

TEST(CodexParserTest, RecordedTranscript) {
  auto lines = testing_agents::ReadLines(WF_FIXTURES_DIR "/agent-output/codex-full.jsonl");
  ASSERT_EQ(lines.size(), 6u);
  CodexParser parser;
  Events events = ParseAll(parser, lines);
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0],
            (SessionEvent{TurnStart{.Runner = "codex",
                                    .SessionId = "01a28562-641d-7952-bf2a-3887adf7a2d9"}}));
  const auto* call = events[1].As<ToolCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->Id, "item_0");
  EXPECT_EQ(call->Name, "shell");
  EXPECT_TRUE(
      call->Input.value_or("").starts_with(R"({"command":"/bin/bash -lc \u0022mkdir -p output)"))
      << call->Input.value_or("");
  EXPECT_EQ(events[2], Result("item_0", false,
                              "total 4\n-rw-r--r-- 1 root root 195 Dec 17 19:02 index.html\n"));
  EXPECT_EQ(events[3], SessionEvent{AssistantText{.Text = "Done."}});
  EXPECT_EQ(events[4], (SessionEvent{Usage{.InputTokens = 2400,
                                           .OutputTokens = 100,
                                           .CacheReadTokens = 1600,
                                           .SessionTotal = true}}));
  EXPECT_EQ(parser.Result(), (ParsedResult{.IsError = false, .Text = "Done."}));
}

// The recorded turn with a refused MCP call: the warning stays a warning, the refusal keeps its
// message, and the resumed thread's totals are the thread's.
TEST(CodexParserTest, RecordedRefusedMcpCallAndResume) {
  CodexParser parser;
  Events events = ParseAll(
      parser, testing_agents::ReadLines(WF_FIXTURES_DIR "/agent-output/codex-mcp-refused.jsonl"));
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1],
            (SessionEvent{RunnerNotice{
                .Level = "warn",
                .Text = "Model metadata for `gpt-mock` not found. Defaulting to fallback "
                        "metadata; this can degrade performance and cause issues."}}));
  EXPECT_EQ(events[3],
            (SessionEvent{Result(
                "item_1", true, "MCP tool call requires approval, but approval policy is never")}));
  EXPECT_EQ(parser.LastError(), std::nullopt);
  EXPECT_EQ(parser.Result(), (ParsedResult{.IsError = false, .Text = "Done."}));

  CodexParser resumed;
  Events turn2 = ParseAll(
      resumed, testing_agents::ReadLines(WF_FIXTURES_DIR "/agent-output/codex-resume-turn2.jsonl"));
  EXPECT_EQ(turn2.back(), (SessionEvent{Usage{.InputTokens = 4800,
                                              .OutputTokens = 200,
                                              .CacheReadTokens = 3200,
                                              .SessionTotal = true}}));
}

}  // namespace
}  // namespace wf
