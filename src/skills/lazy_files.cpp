#include "skills/lazy_files.h"

#include "skills/feed_format.h"

namespace wf {

MediaMode MediaModeFromPolicy(std::string_view policy) {
  if (policy == "all") return MediaMode::All;
  if (policy == "lazy-media") return MediaMode::LazyMedia;
  return MediaMode::LazyVideo;
}

bool WantsEager(std::string_view kind, MediaMode mode) {
  if (kind == feed::kKindVideo) return mode == MediaMode::All;
  if (kind == feed::kKindPoster) return mode != MediaMode::LazyMedia;
  return true;
}

}  // namespace wf
