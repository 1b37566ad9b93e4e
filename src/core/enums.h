#pragma once
// The closed sets of named values shared by every subsystem. Members are numbered from 0 in
// declaration order; the numbers are part of the stored and exchanged forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/binding.h"

namespace wf {

// The state of a job. The first three are active; the last three end a run.
enum class JobStatus : int32_t { Queued, Running, Validating, Completed, Failed, Cancelled };

// How an agent turn ended.
enum class StopReason : int32_t { Completed, Error, Aborted, Timeout };

// The class of a failed turn, or of a run that failed to start.
enum class ErrorKind : int32_t {
  NotInstalled,
  NotLoggedIn,
  RateLimited,
  ProcessExit,
  MissingResult,
  ReportedError,
  Unknown,
};

// The decision on a permission request. Only AllowedOnce lets the agent go on.
enum class ApprovalOutcome : int32_t { AllowedOnce, Rejected, Cancelled, Unavailable };

// The category of a style; the names are also the words users and file names see.
enum class SkillCategory : int32_t { Web, Image, Video, Slides };

// How much the agent may do without asking. Written as its number in the stored job parameters.
enum class PermissionPreset : int32_t { Safe, Standard, Full };

inline bool IsActive(JobStatus s) {
  return s == JobStatus::Queued || s == JobStatus::Running || s == JobStatus::Validating;
}

// "safe", "standard", "full": the words of requests, the settings file and the web interface.
// A preset word matched to a member name ignoring case; empty for anything else.
std::optional<PermissionPreset> ParsePresetWord(std::string_view word);

}  // namespace wf

namespace wf::json {

template <>
struct EnumTraits<JobStatus> {
  static constexpr std::string_view TypeName = "JobStatus";
  static constexpr std::array<std::string_view, 6> Names = {"Queued",    "Running", "Validating",
                                                            "Completed", "Failed",  "Cancelled"};
  static constexpr EnumForm Form = EnumForm::Name;
};

template <>
struct EnumTraits<StopReason> {
  static constexpr std::string_view TypeName = "StopReason";
  static constexpr std::array<std::string_view, 4> Names = {"Completed", "Error", "Aborted",
                                                            "Timeout"};
  static constexpr EnumForm Form = EnumForm::Name;
};

template <>
struct EnumTraits<ErrorKind> {
  static constexpr std::string_view TypeName = "ErrorKind";
  static constexpr std::array<std::string_view, 7> Names = {
      "NotInstalled",  "NotLoggedIn",   "RateLimited", "ProcessExit",
      "MissingResult", "ReportedError", "Unknown"};
  static constexpr EnumForm Form = EnumForm::Name;
};

template <>
struct EnumTraits<ApprovalOutcome> {
  static constexpr std::string_view TypeName = "ApprovalOutcome";
  static constexpr std::array<std::string_view, 4> Names = {"AllowedOnce", "Rejected", "Cancelled",
                                                            "Unavailable"};
  static constexpr EnumForm Form = EnumForm::Name;
};

template <>
struct EnumTraits<SkillCategory> {
  static constexpr std::string_view TypeName = "SkillCategory";
  static constexpr std::array<std::string_view, 4> Names = {"Web", "Image", "Video", "Slides"};
  static constexpr EnumForm Form = EnumForm::Name;
};

template <>
struct EnumTraits<PermissionPreset> {
  static constexpr std::string_view TypeName = "PermissionPreset";
  static constexpr std::array<std::string_view, 3> Names = {"Safe", "Standard", "Full"};
  static constexpr EnumForm Form = EnumForm::Number;
};

}  // namespace wf::json
