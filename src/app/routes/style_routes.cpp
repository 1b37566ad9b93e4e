/*
 * Serves the style catalogue from the registry: health, category counts, the filtered list, one
 * style's detail and its media files. List and detail answers are built per request as translated
 * copies, so the registry's own styles stay as they are. Media is looked for on disk first and,
 * failing that, asked of the feed sync client, which is why that route alone may wait. The
 * handlers share one immutable set of services.
 */
#include "app/routes/style_routes.h"

#include <algorithm>

#include "app/server/request_binder.h"
#include "base/text/text.h"
#include "core/api_bodies.h"

namespace wf::server {

namespace {

bool IsBlank(const std::optional<std::string>& value) {
  return !value || text::Trim(*value).empty();
}

// A category given as a member name (any case) or as its number; nullopt when it is neither.
std::optional<int64_t> CategoryValue(const std::string& text) {
  if (auto named = json::EnumFromName<SkillCategory>(text)) return static_cast<int64_t>(*named);
  return RequestBinder::ParseInt64(text);
}

// Joins the roots with semicolons: "a" and "b" give "a;b", and no roots give an empty string.
std::string JoinRoots(const std::vector<std::filesystem::path>& roots) {
  std::string out;
  for (const auto& root : roots) {
    if (!out.empty()) out.push_back(';');
    out += root.string();
  }
  return out;
}

}  // namespace

std::vector<SkillManifest> FilterStyles(const std::vector<SkillManifest>& listed,
                                        const std::optional<std::string>& category,
                                        const std::optional<std::string>& q,
                                        const std::optional<std::string>& tag,
                                        const std::string& language) {
  const std::optional<int64_t> wanted = category ? CategoryValue(*category) : std::nullopt;
  std::vector<SkillManifest> out;
  for (const SkillManifest& style : listed) {
    // A number that no listed style has, say 999, drops them all, while text that is neither name
    // nor number left `wanted` empty and drops none.
    if (wanted && static_cast<int64_t>(style.Category) != *wanted) continue;
    // Trimming serves only the blank test; the tag itself is compared as given, spaces and case
    // included.
    if (!IsBlank(tag) &&
        std::find(style.StyleTags.begin(), style.StyleTags.end(), *tag) == style.StyleTags.end()) {
      continue;
    }
    if (!IsBlank(q)) {
      // The search runs on the untranslated style and looks at the Vietnamese description as well,
      // so the same `q` keeps the same styles in either language. Translating before this point
      // would change the matches.
      const bool found = text::ContainsIgnoreCase(style.Title, *q) ||
                         text::ContainsIgnoreCase(style.Description, *q) ||
                         (style.Vi && style.Vi->Description &&
                          text::ContainsIgnoreCase(*style.Vi->Description, *q)) ||
                         text::ContainsIgnoreCase(style.Slug, *q);
      if (!found) continue;
    }
    out.push_back(style.Localize(language));
  }
  return out;
}

SkillManifest Tagged(SkillManifest style, const std::vector<SkillDependency>& tagged) {
  // Pairs by position and stops at the shorter list: with three dependencies and two tagged ones,
  // the third keeps its own Purpose.
  for (size_t i = 0; i < tagged.size() && i < style.Dependencies.size(); ++i) {
    style.Dependencies[i].Purpose = tagged[i].Purpose;
  }
  return style;
}

void AddStyleRoutes(Router& router, StyleRouteServices services) {
  // The lambdas outlive this call, so each holds a share of the services rather than a reference
  // to the parameter.
  auto s = std::make_shared<const StyleRouteServices>(std::move(services));
  router.Get(
      "/api/health",
      [s](Request&) {
        const auto snapshot = s->Registry->Snapshot();
        return Json(HealthInfo{.Status = "ok",
                               .Version = s->Version,
                               .SkillsRoot = JoinRoots(s->Registry->Roots()),
                               .SkillCount = static_cast<int32_t>(snapshot->Skills.size())});
      },
      HandlerKind::Quick);
  router.Get(
      "/api/categories", [s](Request&) { return Json(s->Registry->Categories()); },
      HandlerKind::Quick);
  router.Get(
      "/api/skills",
      [s](Request& request) {
        RequestBinder bind(request);
        const auto category = bind.Text("category");
        const auto q = bind.Text("q");
        const auto tag = bind.Text("tag");
        bind.Check();
        return Json(FilterStyles(s->Registry->Listed(), category, q, tag, s->Language()));
      },
      HandlerKind::Quick);
  router.Get(
      "/api/skills/{slug}",
      [s](Request& request) {
        const auto style = s->Registry->Get(*request.Route("slug"));
        if (!style || style->Hidden) return Response::Empty(404);
        SkillManifest answer = style->Localize(s->Language());
        // The dependency check gets the registered style, not the translated copy; its purposes
        // then replace those in the copy.
        if (s->TagDependencies) answer = Tagged(std::move(answer), s->TagDependencies(*style));
        return Json(answer);
      },
      HandlerKind::Quick);
  router.Get(
      "/media/{slug}/{file}",
      [s](Request& request) {
        const std::string slug(*request.Route("slug"));
        const std::string file(*request.Route("file"));
        // The fixed media names are checked before any path is built.
        if (!SkillRegistry::IsMediaFile(file)) return Response::Empty(404);
        auto path = s->Registry->ResolveMediaFile(slug, file);
        // The feed is asked only when no local file was found, sync is on and the registry knows
        // the slug, so a made-up slug starts no download.
        if (!path && s->Sync && s->Registry->Get(slug)) {
          path = s->Sync->EnsureFile(slug, file, request.Stop);
        }
        if (!path) return Response::Empty(404);
        // Anything not ending in ".mp4" is sent as WebP, which relies on IsMediaFile having
        // limited the names above.
        auto served =
            OpenServedFile(path->string(), file.ends_with(".mp4") ? "video/mp4" : "image/webp");
        if (!served) return Response::Empty(404);
        Response r;
        r.File = std::move(served);
        return r;
      },
      // A synced style's media may first come from the feed.
      HandlerKind::Waiting);
}

}  // namespace wf::server
