#include "core/enums.h"

namespace wf {

std::optional<PermissionPreset> ParsePresetWord(std::string_view word) {
  return json::EnumFromName<PermissionPreset>(word, /*ignoreCase=*/true);
}

}  // namespace wf
