#pragma once

// Routes of the style catalogue that need only the style registry (and, for media of synced
// styles, the feed sync client):
//   GET /api/health                 status, version, style roots, style count (hidden included)
//   GET /api/categories             the registry's per-category counts
//   GET /api/skills?category&q&tag  listed styles, filtered, translated to the preferences'
//   language GET /api/skills/{slug}          one listed style, translated (hidden ones: 404) GET
//   /media/{slug}/{file}        a style's preview or demo media, with byte ranges
//
// The text search folds letter case through ICU, so "Ế" finds "ế".

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/server/router.h"
#include "core/skills.h"
#include "skills/skill_registry.h"
#include "skills/skill_sync.h"

namespace wf::server {

struct StyleRouteServices {
  SkillRegistry* Registry = nullptr;  // required; outlives the router
  SkillSync* Sync = nullptr;          // none when the feed is off
  std::function<std::string()> Language;
  std::string Version;
  // The dependency check's tagged dependencies of a style, applied to the detail through Tagged;
  // none leaves the dependencies as the style declares them.
  std::function<std::vector<SkillDependency>(const SkillManifest&)> TagDependencies;
};

void AddStyleRoutes(Router& router, StyleRouteServices services);

// The list filters: `category` (present, even empty: a member name in any case or its number;
// one that does not parse keeps all), `tag` (exact, ignored when blank), `q` (in the title,
// description, Vietnamese description or slug, ignoring case; ignored when blank). Then each kept
// style is translated for `language`.
std::vector<SkillManifest> FilterStyles(const std::vector<SkillManifest>& listed,
                                        const std::optional<std::string>& category,
                                        const std::optional<std::string>& q,
                                        const std::optional<std::string>& tag,
                                        const std::string& language);

// A copy of `style` whose dependency i takes its Purpose from tagged[i] (for i below both sizes).
SkillManifest Tagged(SkillManifest style, const std::vector<SkillDependency>& tagged);

}  // namespace wf::server
