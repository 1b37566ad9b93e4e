#pragma once

// The program's `mcp-approval` mode: a minimal Model Context Protocol server offering Claude Code
// one tool, "approve". Claude Code starts the program with the single argument "mcp-approval" and
// the variables WRENFOLD_APPROVAL_PIPE and WRENFOLD_APPROVAL_SECRET (from the workspace file that
// ApprovalBridge::WriteMcpConfig writes) whenever a tool use needs the user's permission; the
// server forwards the question over the run's approval bridge and turns the yes or no into the
// permission answer Claude Code expects.
//
// The exchange is JSON-RPC 2.0, one JSON object per line. Served: "initialize", "tools/list",
// "tools/call" (every call is treated as a call of "approve"); any other method with an id gets
// the error -32601 "method not found"; a message without an id gets no reply; a line that is not
// JSON is skipped. A request of the wrong shape (a root that is not an object, an id that is not
// a string, number or null, a "method", "protocolVersion" or "tool_name" that is neither a string
// nor null, "params" or "arguments" that are not objects) gets the error -32600 "invalid request"
// and the server goes on.
//
// Requests are handled strictly one at a time: while a question waits for the user, nothing else
// is read. Without a pipe or a secret, when nothing answers within the time limit, on any failure
// of the exchange and when the user says no, the decision is a denial.
//
// Threads: one call serves one pair of streams on the caller's thread.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "agents/approval_bridge.h"
#include "base/json/json.h"
#include "platform/environment.h"

namespace wf {

struct McpApprovalOptions {
  // How long one approval question may wait for its answer.
  std::chrono::milliseconds TimeLimit = ApprovalBridge::AskTimeLimit;
};

// The entry point of the `mcp-approval` command: reads the pipe and the secret from `environment`
// (an empty value counts as unset) and serves `in` and `out` until the input ends. Returns the
// process exit code: 0 when the input ended, 1 when the output could no longer be written.
int RunMcpApprovalServer(std::istream& in, std::ostream& out,
                         const EnvironmentSnapshot& environment, McpApprovalOptions options = {});

class ApprovalMcpServer {
 public:
  static constexpr std::string_view DefaultProtocolVersion = "2024-11-05";
  static constexpr std::string_view DenyMessage =
      "Denied by the Wrenfold user (or no answer in time).";

  // Serves `in` and `out` until the input ends (0) or the output fails (1).
  static int Run(std::istream& in, std::ostream& out, const std::optional<std::string>& pipe,
                 const std::optional<std::string>& secret, std::chrono::milliseconds timeLimit);

  // The reply to one input line, without its line end; nothing when the line gets none.
  static std::optional<std::string> HandleLine(std::string_view line,
                                               const std::optional<std::string>& pipe,
                                               const std::optional<std::string>& secret,
                                               std::chrono::milliseconds timeLimit);

  // The decision text of a "tools/call" result: {"behavior":"allow","updatedInput":<input>} or
  // {"behavior":"deny","message":"..."}.
  static std::string DecisionText(bool allowed, const json::Value& input);
};

}  // namespace wf
