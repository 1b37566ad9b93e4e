#include "core/check_results.h"

#include <array>
#include <utility>

namespace wf {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTools = {{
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

}  // namespace

std::optional<std::string> ToolIdForKind(std::string_view kind) {
  for (const auto& [k, tool] : kTools)
    if (k == kind) return std::string(tool);
  return std::nullopt;
}

std::vector<std::string> ToolKinds() {
  std::vector<std::string> kinds;
  for (const auto& [k, tool] : kTools)
    kinds.emplace_back(k);
  return kinds;
}

}  // namespace wf
