#pragma once
// The records of the external tools that styles need: ToolDef (one downloadable tool), ToolManifest
// (the remote tools manifest and its cache), ToolStatus (one tool as the interface shows it), and
// the fixed patterns the tool manager checks definitions with. JSON form: JobsJson.
//
// Plain values; the patterns are compiled once and may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/binding.h"
#include "base/json/ordered_map.h"
#include "jobs/config/jobs_json.h"

namespace re2 {
class RE2;
}

namespace wf {

struct ToolDef {
  std::string Id;                          // names the tool's folder and marker
  std::string Name;                        // display name
  std::string Description;                 // one sentence for the interface
  std::string Url;                         // https, or any address on a loopback host
  std::string Sha256;                      // 64 hex digits, compared ignoring case
  int64_t Size = 0;                        // bytes of the download; 0: not given
  std::string Kind = "file";               // "file", "zip" or "npm-tgz"
  std::string FileName;                    // kind "file": the name the download is placed under
  std::string EntryPoint;                  // "zip", "npm-tgz": main file inside, '/' separated
  std::vector<std::string> RequiredFiles;  // further relative paths that must exist, non-empty
  bool Required = false;                   // most styles need the tool
  StringMap Env;                           // variable -> path relative to the tool's folder
  std::string TargetDir;  // kind "file": a folder under the HyperFrames cache, see TargetPath()

  bool operator==(const ToolDef&) const = default;

  // The entry file relative to the tool's folder: EntryPoint for the kinds "zip" and "npm-tgz"
  // (exact comparison), FileName for every other kind.
  const std::string& Rel() const;

  // The rendering tool's cache folder: <profile>/.cache/hyperframes.
  static std::filesystem::path HyperframesCacheFor(const std::filesystem::path& profile);

  // The folder TargetDir names, with "%USERPROFILE%" (any letter case) replaced by the profile
  // folder and '\' read as a separator, made absolute and normal; nullopt when TargetDir is blank,
  // uses any other variable, is relative, or does not lie strictly below the rendering tool's cache
  // folder.
  std::optional<std::filesystem::path> TargetPath() const;
  std::optional<std::filesystem::path> TargetPathFor(const std::filesystem::path& profile) const;
};

struct ToolManifest {
  int32_t Schema = 1;  // only 1 is accepted by the tool manager
  // In manifest order; null when the manifest says "tools": null (kept, and written back, as
  // null), empty when it has no "tools".
  std::optional<std::vector<ToolDef>> Tools = std::vector<ToolDef>{};

  bool operator==(const ToolManifest&) const = default;
};

struct ToolStatus {
  std::string Id;
  std::string Name;
  std::string Description;
  bool Required = false;
  bool Installed = false;           // Path is set
  std::optional<std::string> Path;  // the program's own copy, else one found on the system
  std::string Source;               // "app", "system" or "none"
  int64_t Size = 0;
  bool Outdated = false;  // source "app" only: the marker is missing or names another digest
  std::string State;      // "idle", "downloading", "verifying", "extracting", "done", "error"
  int64_t Received = 0;
  int64_t Total = 0;
  std::optional<std::string> Error;  // why the last install failed; "cancelled"
  // Why this system has no download of the tool (no address or digest for it); null when it can
  // be installed.
  std::optional<std::string> Unavailable;

  bool operator==(const ToolStatus&) const = default;
};

// The fixed patterns, each matched against the whole value.
struct ToolPatterns {
  // "^[a-z0-9][a-z0-9-]{0,39}$": 1 to 40 characters, not starting with '-'.
  static const re2::RE2& IdRx();
  // "^[0-9a-fA-F]{64}$".
  static const re2::RE2& ShaRx();
  // "^(HYPERFRAMES|PUPPETEER|PLAYWRIGHT|U2NET|FFMPEG|FFPROBE)_[A-Z0-9_]{1,40}$".
  static const re2::RE2& EnvNameRx();

  static bool IsId(std::string_view value);
  static bool IsSha256(std::string_view value);
  static bool IsEnvName(std::string_view value);
};

}  // namespace wf

template <>
struct wf::json::Binding<wf::ToolDef> {
  static constexpr std::string_view TypeName = "ToolDef";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members = std::make_tuple(
      Field("id", &ToolDef::Id), Field("name", &ToolDef::Name),
      Field("description", &ToolDef::Description), Field("url", &ToolDef::Url),
      Field("sha256", &ToolDef::Sha256), Field("size", &ToolDef::Size),
      Field("kind", &ToolDef::Kind), Field("fileName", &ToolDef::FileName),
      Field("entryPoint", &ToolDef::EntryPoint), Field("requiredFiles", &ToolDef::RequiredFiles),
      Field("required", &ToolDef::Required), Field("env", &ToolDef::Env),
      Field("targetDir", &ToolDef::TargetDir));
};

template <>
struct wf::json::Binding<wf::ToolManifest> {
  static constexpr std::string_view TypeName = "ToolManifest";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members =
      std::make_tuple(Field("schema", &ToolManifest::Schema), Field("tools", &ToolManifest::Tools));
};

template <>
struct wf::json::Binding<wf::ToolStatus> {
  static constexpr std::string_view TypeName = "ToolStatus";
  static constexpr auto Members = std::make_tuple(
      Field("id", &ToolStatus::Id), Field("name", &ToolStatus::Name),
      Field("description", &ToolStatus::Description), Field("required", &ToolStatus::Required),
      Field("installed", &ToolStatus::Installed), Field("path", &ToolStatus::Path),
      Field("source", &ToolStatus::Source), Field("size", &ToolStatus::Size),
      Field("outdated", &ToolStatus::Outdated), Field("state", &ToolStatus::State),
      Field("received", &ToolStatus::Received), Field("total", &ToolStatus::Total),
      Field("error", &ToolStatus::Error), Field("unavailable", &ToolStatus::Unavailable));
};
