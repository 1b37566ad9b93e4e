#pragma once
// The self-updater's records: UpdateStatus (its state as the interface shows it) and UpdateReady (a
// staged update, kept in ready.json in the updates folder), with the ready.json file itself.
// JSON form: JobsJson.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/binding.h"
#include "jobs/config/jobs_json.h"

namespace wf {

struct UpdateStatus {
  std::string Current;                   // the running program's version
  std::optional<std::string> Latest;     // newest release found (tag without leading "v")
  std::string State;                     // idle, checking, current, available, downloading,
                                         // verifying, ready, error
  std::optional<std::string> Notes;      // release notes; "" when the release has none
  std::optional<std::string> Url;        // the release's page
  int64_t Received = 0;                  // archive bytes downloaded so far
  int64_t Total = 0;                     // archive bytes expected
  std::optional<std::string> Error;      // last failed check or download
  std::optional<std::string> CheckedAt;  // UTC, "yyyy-MM-ddTHH:mm:ss.fffffffZ"
  bool Ready = false;                    // State is "ready"
  std::optional<std::string> Blocker;    // why this installation cannot update itself
  // Why the last installed update was undone ("2.0.0: the new version ...") while that version is
  // still newer than this one; it is not downloaded again on its own.
  std::optional<std::string> Undone;

  bool operator==(const UpdateStatus&) const = default;
};

struct UpdateReady {
  std::string Version;  // the staged release's version
  std::string Notes;    // its release notes
  std::string Url;      // its release page
  std::string Dir;      // full path of <updates>/<version>/files, holding the program

  bool operator==(const UpdateReady&) const = default;
};

// ready.json in the updates folder. The folder a ready.json names is trusted only when it lies
// inside the updates folder, two levels down (<updates>/<version>/files): anything else could make
// the updater run or delete files elsewhere.
struct ReadyFile {
  static std::filesystem::path PathIn(const std::filesystem::path& updatesDir);

  // The staged update; nullopt when there is no file, it cannot be read or parsed, it holds the
  // JSON null, or its Dir is not acceptable.
  static std::optional<UpdateReady> Read(const std::filesystem::path& updatesDir);
  // Creates the updates folder if needed and replaces ready.json in one step. Throws
  // std::system_error.
  static void Write(const std::filesystem::path& updatesDir, const UpdateReady& ready);
  // Removes the version folder holding ready.Dir (only when Dir is acceptable), then ready.json.
  // Failures end the clear silently.
  static void Clear(const std::filesystem::path& updatesDir, const UpdateReady& ready);

  // The version folder of Dir when Dir is acceptable.
  static std::optional<std::filesystem::path> VersionFolder(const std::filesystem::path& updatesDir,
                                                            const UpdateReady& ready);
};

}  // namespace wf

template <>
struct wf::json::Binding<wf::UpdateStatus> {
  static constexpr std::string_view TypeName = "UpdateStatus";
  static constexpr auto Members = std::make_tuple(
      Field("current", &UpdateStatus::Current), Field("latest", &UpdateStatus::Latest),
      Field("state", &UpdateStatus::State), Field("notes", &UpdateStatus::Notes),
      Field("url", &UpdateStatus::Url), Field("received", &UpdateStatus::Received),
      Field("total", &UpdateStatus::Total), Field("error", &UpdateStatus::Error),
      Field("checkedAt", &UpdateStatus::CheckedAt), Field("ready", &UpdateStatus::Ready),
      Field("blocker", &UpdateStatus::Blocker), Field("undone", &UpdateStatus::Undone));
};

template <>
struct wf::json::Binding<wf::UpdateReady> {
  static constexpr std::string_view TypeName = "UpdateReady";
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members =
      std::make_tuple(Field("version", &UpdateReady::Version), Field("notes", &UpdateReady::Notes),
                      Field("url", &UpdateReady::Url), Field("dir", &UpdateReady::Dir));
};
