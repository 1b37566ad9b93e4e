#include "core/enums.h"

namespace wf {

std::string_view PresetWord(PermissionPreset preset) {
  switch (preset) {
    case PermissionPreset::Safe:
      return "safe";
    case PermissionPreset::Standard:
      return "standard";
    case PermissionPreset::Full:
      return "full";
  }
  return "safe";
}

std::optional<PermissionPreset> ParsePresetWord(std::string_view word) {
  return json::EnumFromName<PermissionPreset>(word, /*ignoreCase=*/true);
}

}  // namespace wf
