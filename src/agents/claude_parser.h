#pragma once

// ClaudeParser: reads Claude Code's stream-json output ("claude -p --output-format stream-json
// --verbose"). "system"/"init" announces the session; "assistant" lines carry text and tool calls,
// "user" lines the tool results, and the one "result" line the final answer and the totals.

#include "agents/line_parser.h"

namespace wf {

class ClaudeParser final : public LineParserBase {
 protected:
  void Handle(const json::Value& root, std::vector<SessionEvent>& out) override;

 private:
  void HandleSystem(const json::Value& root, std::vector<SessionEvent>& out);
  void HandleAssistant(const json::Value& root, std::vector<SessionEvent>& out);
  void HandleUser(const json::Value& root, std::vector<SessionEvent>& out);
  void HandleResult(const json::Value& root, std::vector<SessionEvent>& out);
};

}  // namespace wf
