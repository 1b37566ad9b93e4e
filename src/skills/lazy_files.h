#pragma once

// Lazy files of the skills-feed mirror: which files every sync pass fetches (eager) and which stay
// remote until asked for (lazy), by the file's kind and the user's media mode, and the per-style
// marker "wrenfold.remote.json" that lists the lazy files not on disk yet. The manifest builder
// reads that marker to know a style's media even before it is downloaded.
//
// Pure functions and plain values; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/binding.h"

namespace wf {

// Which media the sync client leaves remote.
enum class MediaMode : int32_t {
  All = 0,        // every file eager
  LazyVideo = 1,  // videos lazy
  LazyMedia = 2,  // videos and posters lazy
};

// The media mode of the configuration value `SkillsMediaPolicy`: "all" and "lazy-media" (exact),
// every other value "lazy-video".
MediaMode MediaModeFromPolicy(std::string_view policy);

// True when a file of this kind is fetched by every pass under the mode. "core", an unknown kind
// and an empty kind are eager.
bool WantsEager(std::string_view kind, MediaMode mode);

// The content of the lazy-file marker: the catalog paths of the style's lazy files that are not
// on disk, in catalog order.
struct RemoteMarker {
  std::vector<std::string> Lazy;
  bool operator==(const RemoteMarker&) const = default;
};

inline constexpr std::string_view kRemoteMarkerName = "wrenfold.remote.json";

}  // namespace wf

namespace wf::json {

template <>
struct Binding<RemoteMarker> {
  static constexpr std::string_view TypeName = "RemoteMarker";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members = std::make_tuple(Field("lazy", &RemoteMarker::Lazy));
};

}  // namespace wf::json
