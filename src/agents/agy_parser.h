#pragma once

// AgyParser: reads the JSON-lines output of `agy` in its headless mode ("--output-format
// stream-json"). Each line's "event" says what it is:
//   "init"         the session ("conversation_id") and the model: a TurnStart;
//   "step_update"  a streamed text fragment ("agent_response") or a tool step ("tool"), whose
//                  first update gives the ToolCall (id "s" + its step index) and each ended
//                  update a ToolResult;
//   "result"       the final answer, the actions the tool refused on its own (each an
//                  "approval" notice; a refusal makes the turn an error, since a headless run
//                  cannot ask), and the totals.
//
// Threads: one run's pump only, one line at a time.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agents/line_parser.h"

namespace wf {

class AgyParser final : public LineParserBase {
 protected:
  void Handle(const json::Value& root, std::vector<SessionEvent>& out) override;

 private:
  void OnStep(const json::Value& step, std::vector<SessionEvent>& out);
  void OnResult(const json::Value& result, std::vector<SessionEvent>& out);

  std::string streamedText_;     // every non-empty streamed fragment, in arrival order
  std::set<int64_t> toolSteps_;  // step indices whose ToolCall was produced
};

}  // namespace wf
