#include "core/check_results.h"

#include <array>
#include <utility>

namespace wf {

std::optional<std::string> ToolIdForKind(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTools = {{
      {"node", "node"},
      {"ffmpeg", "ffmpeg"},
      {"ffprobe", "ffprobe"},
      {"python", "python"},
      {"piper", "piper"},
      {"bgmodel", "bg-model"},
      {"hfbrowser", "chrome-headless-shell"},
      {"playwright", "playwright-core"},
      {"hyperframes", "hyperframes"},
  }};
  for (const auto& [k, tool] : kTools)
    if (k == kind) return std::string(tool);
  return std::nullopt;
}

}  // namespace wf
