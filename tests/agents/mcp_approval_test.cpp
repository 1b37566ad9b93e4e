#include "agents/mcp_approval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "approval_bridge_test_support.h"
#include "base/json/json.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing::ApprovalTempDir;

std::string Serve(const std::string& input, const std::optional<std::string>& pipe = std::nullopt,
                  const std::optional<std::string>& secret = std::nullopt,
                  std::chrono::milliseconds limit = 5s, int* exitCode = nullptr) {
  std::istringstream in(input);
  std::ostringstream out;
  int code = ApprovalMcpServer::Run(in, out, pipe, secret, limit);
  if (exitCode) *exitCode = code;
  return out.str();
}

std::string CallLine(const std::string& id, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"approve","arguments":)" + arguments + "}}\n";
}

// The decision text inside a tools/call reply.
std::string Decision(const std::string& reply) {
  auto doc = json::Document::Parse(reply);
  return doc.Root()["result"]["content"].Items().at(0)["text"].Str();
}

constexpr std::string_view kDeny =
    R"({"behavior":"deny","message":"Denied by the Wrenfold user (or no answer in time)."})";

TEST(ApprovalMcpServer, AnswersTheProtocolRequests) {
  struct Case {
    std::string Request;
    std::string Reply;  // without the line feed; empty: no reply
  };
  std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"wrenfold","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"initialize"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"wrenfold","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":null}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":null,"capabilities":{"tools":{}},"serverInfo":{"name":"wrenfold","version":"1"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"approve","description":"Ask the Wrenfold user to allow or deny a tool call.","inputSchema":{"type":"object","properties":{"tool_name":{"type":"string"},"input":{"type":"object"},"tool_use_id":{"type":"string"}},"required":["tool_name","input"]}}]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":null})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":1.50,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32601,"message":"method not found"}})"},
      {"", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", ""},
      {"  \t", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    EXPECT_EQ(Serve(c.Request + "\n"), c.Reply.empty() ? "" : c.Reply + "\n");
  }
  // A byte-order mark before a request and CR LF line ends are taken in stride.
  EXPECT_EQ(Serve("\xEF\xBB\xBF{\"id\":9,\"method\":\"x\"}\r\n"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found"}})"
            "\n");
}

TEST(ApprovalMcpServer, WrongShapeGetsAnErrorAndTheServerGoesOn) {
  std::vector<std::string> requests = {
      R"([{"id":1,"method":"initialize"}])",
      R"({"id":{"a":1},"method":"initialize"})",
      R"({"id":5,"method":7})",
      R"({"id":6,"method":"initialize","params":[1]})",
      R"({"id":7,"method":"initialize","params":{"protocolVersion":3}})",
      R"({"id":8,"method":"tools/call","params":{"arguments":"x"}})",
      R"({"id":9,"method":"tools/call","params":{"arguments":{"tool_name":1}}})",
      R"({"method":7})",  // a notification: still no reply
  };
  std::string input;
  for (const auto& r : requests)
    input += r + "\n";
  input += R"({"id":10,"method":"tools/list"})"
           "\n";
  int code = -1;
  std::string output = Serve(input, std::nullopt, std::nullopt, 5s, &code);
  EXPECT_EQ(code, 0);
  std::istringstream lines(output);
  std::vector<std::string> replies;
  for (std::string line; std::getline(lines, line);)
    replies.push_back(line);
  ASSERT_EQ(replies.size(), 8u);
  std::vector<std::string> ids = {"null", "null", "5", "6", "7", "8", "9"};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(replies[i], R"({"jsonrpc":"2.0","id":)" + ids[i] +
                              R"(,"error":{"code":-32600,"message":"invalid request"}})");
  }
  EXPECT_TRUE(replies[7].starts_with(R"({"jsonrpc":"2.0","id":10,"result":{"tools":)"));
}

TEST(ApprovalMcpServer, DeniesAtOnceWithoutAPipe) {
  auto started = std::chrono::steady_clock::now();
  std::string reply = Serve(CallLine("1", R"({"tool_name":"Bash","input":{"command":"ls"}})"),
                            std::nullopt, "secret", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
                       json::Value::MakeString(std::string(kDeny)).ToJson().substr(1) + "}]}}\n");
  EXPECT_EQ(Decision(reply), kDeny);
}

TEST(ApprovalMcpServer, AsksThroughTheBridge) {
  ApprovalTempDir base;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  ApprovalBridge bridge(
      [&](std::string_view action, std::string_view detail, std::stop_token) {
        std::lock_guard lock(mu);
        asked.emplace_back(action, detail);
        return action != "Deny";
      },
      {.BaseDir = base.Str()});

  std::string input =
      CallLine("\"c1\"",
               R"({"tool_name":"Bash","input":{ "command" : "ls" },"tool_use_id":"t1"})") +
      CallLine("2", R"({"tool_name":"Write"})") +
      CallLine("3", R"({"tool_name":"Deny","input":{"x":1}})") + CallLine("4", R"({"input":{}})");
  std::string output = Serve(input, bridge.PipePath(), bridge.Secret());
  std::istringstream lines(output);
  std::vector<std::string> replies;
  for (std::string line; std::getline(lines, line);)
    replies.push_back(line);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(replies[0].starts_with(R"({"jsonrpc":"2.0","id":"c1","result":)"));
  EXPECT_EQ(Decision(replies[0]), R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
  EXPECT_EQ(Decision(replies[1]), R"({"behavior":"allow","updatedInput":{}})");
  EXPECT_EQ(Decision(replies[2]), kDeny);
  EXPECT_EQ(Decision(replies[3]), R"({"behavior":"allow","updatedInput":{}})");

  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"Bash", R"({"command":"ls"})"}));
  EXPECT_EQ(asked[1], (std::pair<std::string, std::string>{"Write", "{}"}));
  EXPECT_EQ(asked[3].first, "tool");

  // A wrong secret is a denial, not an error.
  EXPECT_EQ(Decision(Serve(CallLine("5", R"({"tool_name":"Bash"})"), bridge.PipePath(), "nope")),
            kDeny);
}

TEST(ApprovalMcpServer, DeniesWhenNoAnswerComesInTime) {
  ApprovalTempDir base;
  ApprovalBridge bridge(
      [](std::string_view, std::string_view, std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        return true;
      },
      {.BaseDir = base.Str()});
  auto started = std::chrono::steady_clock::now();
  std::string reply = Serve(CallLine("1", R"({"tool_name":"Bash","input":{}})"), bridge.PipePath(),
                            bridge.Secret(), 200ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Decision(reply), kDeny);
}

TEST(ApprovalMcpServer, EndsWithTheInputAndReportsABrokenOutput) {
  int code = -1;
  EXPECT_EQ(Serve("", std::nullopt, std::nullopt, 1s, &code), "");
  EXPECT_EQ(code, 0);

  std::istringstream in(R"({"id":1,"method":"tools/list"})"
                        "\n");
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_EQ(ApprovalMcpServer::Run(in, out, std::nullopt, std::nullopt, 1s), 1);

  // The entry point reads the pipe and the secret from the environment; empty counts as unset.
  std::istringstream call(CallLine("1", R"({"tool_name":"Bash"})"));
  std::ostringstream answer;
  EnvironmentSnapshot environment(
      {{"WRENFOLD_APPROVAL_PIPE", ""}, {"WRENFOLD_APPROVAL_SECRET", "s"}});
  EXPECT_EQ(RunMcpApprovalServer(call, answer, environment, {.TimeLimit = 10s}), 0);
  EXPECT_EQ(Decision(answer.str()), kDeny);
}

}  // namespace
}  // namespace wf
