#pragma once

// The local side of the skills-feed mirror.
//
//   <local root>/<category>/<slug>/...          a synced style, its files at their catalog paths
//   <local root>/<category>/<slug>/wrenfold.remote.json   its lazy files not on disk yet
//   <local root>/.skillsync/state.json          SyncState: what the last passes stored
//   <local root>/.skillsync/bundles/            scratch folder of boot-bundle downloads
//
// Names that come from the feed (categories, slugs, file paths, bundle names) pass the path rules
// below before they become part of a local path; a category or slug that would land in the
// mirror's own ".skillsync" folder is refused as well.
//
// SyncStore holds no state of its own besides the root and the media mode: the sync client keeps
// the SyncState in memory and hands it in. Its members may be called from any thread; the sync
// client serialises the ones that write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/binding.h"
#include "base/json/ordered_map.h"
#include "base/time/date_time.h"
#include "skills/feed_format.h"
#include "skills/lazy_files.h"

namespace wf {

// One style stored in the local root.
struct SyncedSkill {
  std::string Category;       // the folder it is stored under
  std::string Rev;            // the feed's Rev once all its eager files were in place; else empty
  StringMap Files;            // catalog path -> SHA-256 (eager and lazy)
  OrderedMap<int64_t> Sizes;  // catalog path -> size
  bool operator==(const SyncedSkill&) const = default;
};

// The content of the state file.
struct SyncState {
  std::string FeedUrl;   // the index address this state belongs to, as given
  std::string Revision;  // feed revision of the last pass that stored every file, or empty
  std::optional<std::string> ETag;       // entity tag of the index answer, as the server sent it
  std::optional<std::string> CheckedAt;  // UTC of the last completed check, "...1234567Z"
  OrderedMap<SyncedSkill> Skills;        // by slug
  bool operator==(const SyncState&) const = default;
};

// The outcome of one sync pass.
struct SyncResult {
  bool Changed = false;  // downloaded a file, removed a style or added one
  std::optional<std::string> Revision;
  int32_t Added = 0;
  int32_t Updated = 0;
  int32_t Removed = 0;
  int32_t FilesDownloaded = 0;
  int64_t BytesDownloaded = 0;
  std::optional<std::string> Error;  // why the pass failed, or the summary of failed files
  bool NotModified = false;          // the index answer was 304

  // A failed pass: nothing changed, the given revision and error, zero counts.
  static SyncResult Fail(std::optional<std::string> revision, std::string error);
  bool operator==(const SyncResult&) const = default;
};

// The sync client's state as the HTTP API shows it.
struct SyncStatus {
  bool Enabled = false;
  std::optional<std::string> FeedUrl;
  std::optional<std::string> LocalRoot;
  std::optional<std::string> Revision;
  std::optional<std::string> LastChecked;  // round-trip form with offset
  bool Running = false;
  std::optional<SyncResult> Last;
  bool operator==(const SyncStatus&) const = default;
};

namespace feed {

// 1 to 119 characters, each an ASCII letter, digit, '-', '.' or '_', and neither "." nor "..".
bool SafeSegment(std::string_view text);
// 1 to 259 characters, no leading '/', no '\', every '/'-separated part a safe segment.
bool SafeRelPath(std::string_view text);
// A safe relative path of the form "bundles/<name>.zip" with exactly one '/'.
bool SafeBundleName(std::string_view text);
// The folder name of the mirror's own files.
inline constexpr std::string_view kSyncFolderName = ".skillsync";
// Category and slug both safe segments, and the category not the mirror's own folder.
bool SafeSkillLocation(std::string_view category, std::string_view slug);
// A file path a style may have in the mirror: a safe relative path that is not the lazy-file
// marker's own name (which the pass rewrites).
bool SafeSkillFile(std::string_view path);

}  // namespace feed

class SyncStore {
 public:
  // The root is made a full path (not created here).
  SyncStore(const std::filesystem::path& localRoot, MediaMode mode);

  const std::filesystem::path& LocalRoot() const { return root_; }
  MediaMode Mode() const { return mode_; }
  // <root>/.skillsync/state.json
  std::filesystem::path StatePath() const;
  // <root>/.skillsync/bundles
  std::filesystem::path BundleDir() const;

  // The state file's content; a fresh state when it is missing, unreadable, not valid JSON or the
  // literal null.
  SyncState LoadState() const;
  // Writes the state to "state.json.tmp" and moves it over the state file. Throws on I/O errors;
  // the old file stays as it was then.
  void SaveState(const SyncState& state) const;

  // True unless a record has an empty Rev, or an eager file of a record (kind from its path) is
  // missing or differs from its recorded size. Lazy files are not looked at.
  bool LocalCopyComplete(const SyncState& state) const;
  bool WantsEager(std::string_view kind) const { return wf::WantsEager(kind, mode_); }

  // <root>/<category>/<slug>; callers check the names first (feed::SafeSkillLocation).
  std::filesystem::path SkillDir(std::string_view category, std::string_view slug) const;
  // The skill folder joined with the catalog path.
  std::filesystem::path FilePath(const FeedSkill& skill, std::string_view path) const;

  // Rewrites the skill's marker: the lazy files (under the mode) not on disk, in catalog order;
  // deletes the marker when none is left. The marker is written in place (readers treat a
  // partly written one as listing nothing). Throws on I/O errors while writing.
  void WriteMarker(const FeedSkill& skill) const;

  // Deletes the skill's folder with everything in it, when the names are safe; errors ignored.
  void DeleteSkillDir(std::string_view category, std::string_view slug) const;
  // Deletes a file when it exists; errors ignored.
  static void TryDelete(const std::filesystem::path& path);

  static std::string HashFile(const std::filesystem::path& path) { return feed::HashFile(path); }

 private:
  std::filesystem::path root_;
  MediaMode mode_;
};

}  // namespace wf

namespace wf::json {

template <>
struct Binding<SyncedSkill> {
  static constexpr std::string_view TypeName = "SyncedSkill";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members =
      std::make_tuple(Field("category", &SyncedSkill::Category), Field("rev", &SyncedSkill::Rev),
                      Field("files", &SyncedSkill::Files), Field("sizes", &SyncedSkill::Sizes));
};

template <>
struct Binding<SyncState> {
  static constexpr std::string_view TypeName = "SyncState";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members = std::make_tuple(
      Field("feedUrl", &SyncState::FeedUrl), Field("revision", &SyncState::Revision),
      Field("eTag", &SyncState::ETag), Field("checkedAt", &SyncState::CheckedAt),
      Field("skills", &SyncState::Skills));
};

template <>
struct Binding<SyncResult> {
  static constexpr std::string_view TypeName = "SyncResult";
  static constexpr auto Members = std::make_tuple(
      Field("changed", &SyncResult::Changed), Field("revision", &SyncResult::Revision),
      Field("added", &SyncResult::Added), Field("updated", &SyncResult::Updated),
      Field("removed", &SyncResult::Removed),
      Field("filesDownloaded", &SyncResult::FilesDownloaded),
      Field("bytesDownloaded", &SyncResult::BytesDownloaded), Field("error", &SyncResult::Error),
      Field("notModified", &SyncResult::NotModified));
};

template <>
struct Binding<SyncStatus> {
  static constexpr std::string_view TypeName = "SyncStatus";
  static constexpr auto Members = std::make_tuple(
      Field("enabled", &SyncStatus::Enabled), Field("feedUrl", &SyncStatus::FeedUrl),
      Field("localRoot", &SyncStatus::LocalRoot), Field("revision", &SyncStatus::Revision),
      Field("lastChecked", &SyncStatus::LastChecked), Field("running", &SyncStatus::Running),
      Field("last", &SyncStatus::Last));
};

}  // namespace wf::json
