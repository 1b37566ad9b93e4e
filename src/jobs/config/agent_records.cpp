#include "jobs/config/agent_records.h"

#include "base/text/text.h"

namespace wf {

AgentText AgentText::FromOutput(std::string_view text) {
  if (text::Utf16Length(text) <= kMaxChars) return AgentText{std::string(text)};
  std::string cut(text::CutUtf16(text, kMaxChars));
  cut += "\n\u2026";
  return AgentText{std::move(cut)};
}

}  // namespace wf
