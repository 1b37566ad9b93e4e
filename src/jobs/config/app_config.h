#pragma once
// AppConfig: the whole configuration of the program, 24 settings with built-in defaults, overlaid
// by config.json, checked against fixed rules and then handed read-only to the services. The file
// is only read, never written.
//
// A configuration never changes after it is made (a change is a copy with members replaced), so any
// thread may read it without a lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/binding.h"

namespace wf {

struct AppConfig {
  std::string JobsRoot = DefaultJobsRoot();  // folder holding one folder per job
  int32_t Port = 5173;                       // TCP port of the local HTTP API in serve mode
  std::vector<std::string> SkillsDirs;       // extra style roots, after the command-line ones
  std::string DefaultRunner = "auto";        // "auto": first installed of agy, claude-code, codex
  std::string DefaultPreset = "safe";        // "safe", "standard" or "full"
  int32_t Concurrency = 2;                   // non-video jobs running at once
  int32_t VideoConcurrency = 1;              // video jobs running at once
  int32_t TimeoutMinutes = 20;               // overall limit of one turn (non-video)
  int32_t VideoTimeoutMinutes = 60;          // the same for video styles
  int32_t IdleMinutes = 10;                  // a turn silent this long is stopped
  int32_t MaxAutoFixRounds = 1;              // fix turns after a failed output validation
  int32_t MaxRetries = 2;                    // retries of a transiently failed turn
  int32_t RetryBaseMs = 3000;                // base delay of the retry back-off
  int32_t ApprovalTimeoutSeconds = 300;      // how long a permission question waits
  int32_t StopGraceSeconds = 3;              // between asking an agent to stop and ending it
  int32_t RepeatWarnAt = 4;                  // identical tool calls at which the guard warns
  int32_t RepeatAbortAt = 8;                 // ... and stops the turn; 0 means never
  std::string UpdateFeedUrl;  // release listing; blank: built-in address, "off": no updates
  std::string SkillsFeedUrl;  // blank: $WRENFOLD_SKILLS_FEED, else a built-in address
  std::string SkillsMediaPolicy = "lazy-video";  // "all", "lazy-video" or "lazy-media"
  int32_t SkillsSyncMinutes = 30;                // least time between automatic feed syncs
  std::string MusicLibraryUrl;   // blank: "../music-library/index.json" from the feed, "off": none
  std::string ToolsManifestUrl;  // blank: the built-in tools-manifest address
  // npm registry of npm-packaged tools; blank: $npm_config_registry, .npmrc, then npm's answer
  std::string NpmRegistry;

  bool operator==(const AppConfig&) const = default;

  // <roaming application data>/Wrenfold/config.json.
  static std::filesystem::path DefaultPath();
  // <user profile>/Wrenfold/jobs.
  static std::string DefaultJobsRoot();

  // The configuration from the file at path, validated; the defaults (validated) when no file
  // exists there or it holds only the JSON null. Throws json::JsonException for a file that breaks
  // the format (unknown member, wrong JSON type, number in quotes, malformed text),
  // InvalidDataException ("config: ...") for a null where a value is needed or a broken rule, and
  // std::system_error when the file cannot be read.
  static AppConfig Load(const std::filesystem::path& path);
  // The configuration from config.json text, before validation (same failures as Load).
  static AppConfig Parse(std::string_view text);

  // Checks the rules in their fixed order; throws InvalidDataException for the first that fails.
  void Validate() const;

  // The printed form: indented JSON, the setting names as keys, in member order.
  std::string Dump() const;
};

}  // namespace wf

template <>
struct wf::json::Binding<wf::AppConfig> {
  static constexpr std::string_view TypeName = "AppConfig";
  static constexpr auto Members = std::make_tuple(
      Field("JobsRoot", &AppConfig::JobsRoot), Field("Port", &AppConfig::Port),
      Field("SkillsDirs", &AppConfig::SkillsDirs),
      Field("DefaultRunner", &AppConfig::DefaultRunner),
      Field("DefaultPreset", &AppConfig::DefaultPreset),
      Field("Concurrency", &AppConfig::Concurrency),
      Field("VideoConcurrency", &AppConfig::VideoConcurrency),
      Field("TimeoutMinutes", &AppConfig::TimeoutMinutes),
      Field("VideoTimeoutMinutes", &AppConfig::VideoTimeoutMinutes),
      Field("IdleMinutes", &AppConfig::IdleMinutes),
      Field("MaxAutoFixRounds", &AppConfig::MaxAutoFixRounds),
      Field("MaxRetries", &AppConfig::MaxRetries), Field("RetryBaseMs", &AppConfig::RetryBaseMs),
      Field("ApprovalTimeoutSeconds", &AppConfig::ApprovalTimeoutSeconds),
      Field("StopGraceSeconds", &AppConfig::StopGraceSeconds),
      Field("RepeatWarnAt", &AppConfig::RepeatWarnAt),
      Field("RepeatAbortAt", &AppConfig::RepeatAbortAt),
      Field("UpdateFeedUrl", &AppConfig::UpdateFeedUrl),
      Field("SkillsFeedUrl", &AppConfig::SkillsFeedUrl),
      Field("SkillsMediaPolicy", &AppConfig::SkillsMediaPolicy),
      Field("SkillsSyncMinutes", &AppConfig::SkillsSyncMinutes),
      Field("MusicLibraryUrl", &AppConfig::MusicLibraryUrl),
      Field("ToolsManifestUrl", &AppConfig::ToolsManifestUrl),
      Field("NpmRegistry", &AppConfig::NpmRegistry));

  // config.json has a form of its own: a member that names no setting makes the file invalid, and
  // a null is refused for the settings that must have a value.
  static void Write(Writer& w, const AppConfig& config);
  static void Read(Reader& r, AppConfig& config);
};
