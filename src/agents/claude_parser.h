#pragma once

// ClaudeParser: reads Claude Code's stream-json output ("claude -p --output-format stream-json
// --verbose"). "system"/"init" announces the session and "system"/"api_retry" each retry of a
// failed model call; "assistant" lines carry text and tool calls (an API error's synthetic message
// is not the assistant's text), "user" lines the tool results, and the one "result" line the final
// answer and the session's running totals (they grow across resumed turns).

#include "agents/line_parser.h"

namespace wf {

class ClaudeParser final : public LineParserBase {
 public:
  bool Doomed() const override { return doomed_; }
  // Claude refuses to skip permissions as root (unless IS_SANDBOX=1, which the program never sets
  // on its own): the advice names the ways out.
  std::optional<std::string> Advice(std::string_view text) const override;

 protected:
  void Handle(const json::Value& root, std::vector<SessionEvent>& out) override;

 private:
  void HandleSystem(const json::Value& root, std::vector<SessionEvent>& out);
  void HandleAssistant(const json::Value& root, std::vector<SessionEvent>& out);
  void HandleUser(const json::Value& root, std::vector<SessionEvent>& out);
  void HandleResult(const json::Value& root, std::vector<SessionEvent>& out);
  void HandleRetry(const json::Value& root, std::vector<SessionEvent>& out);

  bool doomed_ = false;
  // The last "api_retry" line was the tool's last retry of a rate limit or an overload.
  bool lastRetrySpent_ = false;
};

}  // namespace wf
