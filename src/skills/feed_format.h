#pragma once

// The skills feed: a static tree under one base address that every installation mirrors.
//
//   index.json                              FeedIndex, always fetched first
//   catalog/<revision>.json                 FeedCatalog, named after its revision
//   skills/<category>/<slug>/<path>         every published file of every style
//   bundles/boot-<n>-<12 hex digits>.zip    optional boot bundles (non-video files of all styles)
//
// The records use the feed's JSON contract (FeedJson): compact output, camelCase names, every
// member written with nulls as null; on reading, exact names, unknown members ignored and a
// missing member keeps the record's default. Two revisions identify content: a catalog's
// revision (the first 16 hexadecimal digits of the SHA-256 of its bytes) and a style's `Rev`
// (over its file paths and digests only).
//
// Everything here is a pure function or a plain value; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/binding.h"
#include "base/time/date_time.h"

namespace wf {

// One published file of a style.
struct FeedFile {
  std::string Path;  // relative to the style folder, '/' between segments
  std::string Sha256;
  int64_t Size = 0;
  std::string Kind = "core";  // "core", "poster" or "video"
  bool operator==(const FeedFile&) const = default;
};

// One boot bundle: a zip archive of non-video files.
struct FeedBundle {
  std::string Name;  // "bundles/boot-<n>-<first 12 digits of Sha256>.zip"
  std::string Sha256;
  int64_t Size = 0;
  bool operator==(const FeedBundle&) const = default;
};

// One published style.
struct FeedSkill {
  std::string Slug;
  std::string Category;  // the category folder's name, lower-cased
  std::string Rev;
  std::vector<FeedFile> Files;
  bool operator==(const FeedSkill&) const = default;
};

// The content of "catalog/<revision>.json".
struct FeedCatalog {
  int32_t Schema = 1;
  std::vector<FeedSkill> Skills;
  bool operator==(const FeedCatalog&) const = default;
};

// The content of "index.json".
struct FeedIndex {
  int32_t Schema = 1;
  std::string Revision;
  std::string GeneratedAt;  // UTC, seven fraction digits, final "Z"
  int32_t SkillCount = 0;
  int64_t TotalBytes = 0;
  std::string Catalog;
  std::string FilesBase = "skills/";
  std::optional<std::string> MinAppVersion = "0.0.0";  // null when the publisher was given none
  std::vector<FeedBundle> Bundles;
  bool operator==(const FeedIndex&) const = default;
};

// Feed data that breaks the format or fails its check (a digest or size mismatch, an empty
// document, a slug listed twice). Told apart from I/O errors and HTTP failures.
class FeedDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace feed {

inline constexpr int32_t kSchema = 1;
inline constexpr std::string_view kKindCore = "core";
inline constexpr std::string_view kKindPoster = "poster";
inline constexpr std::string_view kKindVideo = "video";

// FeedJson writing: compact, every member, nulls as null.
template <class T>
std::string ToJson(const T& record) {
  return json::ToJson(record, json::Layout::Compact);
}

// FeedJson reading: strict JSON with exact member names; a leading byte-order mark is ignored.
// The literal null gives nothing. Throws json::JsonException for malformed text or a value that
// does not fit (a number in quotes, a fraction for an integer).
template <class T>
std::optional<T> FromJson(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return json::FromJson<T>(text, json::ReadOptions::Strict());
}

// Ordinal order of texts as UTF-16 code units (the order every feed sort uses). Equals byte order
// except between characters above U+FFFF and those from U+E000 to U+FFFF.
bool OrdinalLess(std::string_view a, std::string_view b);

// The first 16 lower-case hexadecimal digits of the SHA-256 of the catalog's bytes.
std::string CatalogRevision(std::string_view catalogBytes);

// A style's revision: the files sorted by path (ordinal), one line "path:sha256\n" each, the
// first 16 digits of the SHA-256 of the joined lines. Kinds, sizes and list order do not count.
std::string SkillRev(const std::vector<FeedFile>& files);

// The kind of a file from its path relative to the style folder: "poster" for preview.webp and
// "video" for preview.mp4 and demo-<digit>.mp4 directly in the style folder (letter case
// ignored), "core" for everything else.
std::string KindOf(std::string_view path);

// "2024-05-06T07:08:09.1234567Z": the instant in UTC with seven fraction digits.
std::string FormatUtcRoundTrip(const DateTimeOffset& value);

// A dotted version of two to four non-negative integer components ("0.3.7"); nothing for any
// other text (no trimming, no prefix or suffix).
std::optional<std::vector<int64_t>> ParseVersion(std::string_view text);
// Component by component; a missing component is lower than any present one (0.4 < 0.4.0).
int CompareVersions(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// The lower-case hexadecimal SHA-256 of a file, read in blocks. Throws std::system_error.
std::string HashFile(const std::filesystem::path& file);

}  // namespace feed
}  // namespace wf

namespace wf::json {

template <>
struct Binding<FeedFile> {
  static constexpr std::string_view TypeName = "FeedFile";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members =
      std::make_tuple(Field("path", &FeedFile::Path), Field("sha256", &FeedFile::Sha256),
                      Field("size", &FeedFile::Size), Field("kind", &FeedFile::Kind));
};

template <>
struct Binding<FeedBundle> {
  static constexpr std::string_view TypeName = "FeedBundle";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members =
      std::make_tuple(Field("name", &FeedBundle::Name), Field("sha256", &FeedBundle::Sha256),
                      Field("size", &FeedBundle::Size));
};

template <>
struct Binding<FeedSkill> {
  static constexpr std::string_view TypeName = "FeedSkill";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members =
      std::make_tuple(Field("slug", &FeedSkill::Slug), Field("category", &FeedSkill::Category),
                      Field("rev", &FeedSkill::Rev), Field("files", &FeedSkill::Files));
};

template <>
struct Binding<FeedCatalog> {
  static constexpr std::string_view TypeName = "FeedCatalog";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members =
      std::make_tuple(Field("schema", &FeedCatalog::Schema), Field("skills", &FeedCatalog::Skills));
};

template <>
struct Binding<FeedIndex> {
  static constexpr std::string_view TypeName = "FeedIndex";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members = std::make_tuple(
      Field("schema", &FeedIndex::Schema), Field("revision", &FeedIndex::Revision),
      Field("generatedAt", &FeedIndex::GeneratedAt), Field("skillCount", &FeedIndex::SkillCount),
      Field("totalBytes", &FeedIndex::TotalBytes), Field("catalog", &FeedIndex::Catalog),
      Field("filesBase", &FeedIndex::FilesBase), Field("minAppVersion", &FeedIndex::MinAppVersion),
      Field("bundles", &FeedIndex::Bundles));
};

}  // namespace wf::json
