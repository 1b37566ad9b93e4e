#pragma once

// CodexParser: reads the JSON events of "codex exec --json". "thread.started" announces the
// session; items (commands, file changes, MCP tool calls, web searches, agent messages, errors)
// are reported when they start and when they complete; "turn.completed" or "turn.failed" ends the
// turn. An item reported twice is announced as a tool call once.

#include <set>

#include "agents/line_parser.h"

namespace wf {

class CodexParser final : public LineParserBase {
 protected:
  void Handle(const json::Value& root, std::vector<SessionEvent>& out) override;

 private:
  void HandleItem(const json::Value& item, bool completed, std::vector<SessionEvent>& out);
  // Adds the id to the announced items; queues the call only the first time.
  void Announce(const std::string& id, ToolCall call, std::vector<SessionEvent>& out);

  std::set<std::string, std::less<>> announced_;
  std::optional<std::string> lastAgentText_;
};

}  // namespace wf
