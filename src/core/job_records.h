#pragma once
// What a user asks of the job engine and what it resolves it into: the submission (JobRequest), the
// editable part of a job (JobBrief), a change request (FollowupRequest), the answer to an upload
// (UploadInfo) and a job's resolved parameters (JobSpec).
//
// JobRequest is the one record whose members are all set freely; the others are immutable values
// once made. Request bodies (JobRequest, FollowupRequest with its JobBrief) are read with
// json::ReadOptions::Lenient(); JobSpec and JobBrief inside event-log lines with the strict
// profile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/binding.h"
#include "base/json/ordered_map.h"
#include "base/time/date_time.h"
#include "core/enums.h"

namespace wf {

// A new job as submitted. Made empty with the defaults below; a body "{}" reads as exactly this.
// A body may give null for Inputs, Options or Attachments; readers treat null as empty
// (Normalize()).
struct JobRequest {
  std::optional<std::string> Skill;
  std::optional<std::string> Prompt;
  std::optional<std::string> Runner;  // a runner name, "auto", or blank for the configured one
  std::optional<std::string> Preset;  // "safe", "standard", "full" (any case); blank: configured
  std::optional<std::string> Model;
  std::optional<std::string> Effort;
  std::optional<StringMap> Inputs = StringMap{};
  std::optional<StringMap> Options = StringMap{};
  std::optional<std::vector<std::string>> Attachments = std::vector<std::string>{};
  bool ConfirmFullAccess = false;
  bool AcceptCost = false;
  bool AutoFix = true;

  // A copy in which a null map is an empty map and a null list an empty list.
  JobRequest Normalize() const;
  bool operator==(const JobRequest&) const = default;
};

// The editable part of an existing job plus the upload tokens of files to add. The four lists and
// maps are never null in a brief the program makes; a brief read from JSON has null for each one
// the text lacks (Uploads included), and the job engine applies a brief only when all are present.
struct JobBrief {
  std::optional<std::string> Prompt;
  std::optional<StringMap> Inputs;
  std::optional<StringMap> Options;
  std::optional<std::vector<std::string>> Attachments;
  std::optional<std::vector<std::string>> Uploads = std::vector<std::string>{};

  bool IsComplete() const { return Inputs && Options && Attachments && Uploads; }
  bool operator==(const JobBrief&) const = default;
};

// A change request for an existing job.
struct FollowupRequest {
  std::optional<std::string> Message;  // null when the body lacks it; the engine refuses blank
  bool ConfirmFullAccess = false;
  std::optional<JobBrief> Brief;  // null: the job keeps its brief
  bool operator==(const FollowupRequest&) const = default;
};

// The answer to a stored upload.
struct UploadInfo {
  std::string Token;     // 32 lower-case hexadecimal digits
  std::string FileName;  // the stored file's plain name
  int64_t Bytes = 0;
  bool operator==(const UploadInfo&) const = default;
};

// True for exactly 32 characters, each a digit or a lower-case letter a to f. Any other text
// names no upload.
bool IsUploadToken(std::string_view token);

// The name under which an upload is stored: the last component of the client's name (after its
// last '/' or '\'), each character a Windows file name may not hold (codes 0-31 and " < > | : * ?
// \ /) replaced by '_'; "upload.bin" when that is blank or begins with '.'. A name longer than
// kMaxUploadNameBytes is shortened on a character boundary, its extension (up to 32 bytes from the
// last '.') kept.
inline constexpr size_t kMaxUploadNameBytes = 255;  // the longest file name Linux takes
std::string UploadFileName(std::string_view clientName);

// A job's resolved parameters; stored as "spec" of the job's "job/created" event. The program
// always sets JobId, Runner, Workspace and the lists, so they are never null (a null read back
// from a line reads as empty).
struct JobSpec {
  std::string JobId;  // "yyyyMMdd-HHmmss-<slug or prompt>-<6 hex digits>"
  std::optional<std::string> Skill;
  std::optional<std::string> Prompt;
  std::string Runner;
  PermissionPreset Preset = PermissionPreset::Safe;  // written as its number
  std::optional<std::string> Model;
  StringMap Inputs;
  StringMap Options;
  std::vector<std::string> Attachments;  // full paths
  std::string Workspace;
  TimeSpan Timeout;
  TimeSpan IdleTimeout;
  int32_t MaxAutoFixRounds = 0;
  int32_t MaxRetries = 0;
  std::optional<std::string> ParentJobId;
  std::optional<std::string> Effort;
  bool operator==(const JobSpec&) const = default;
};

}  // namespace wf

namespace wf::json {

template <>
struct Binding<JobRequest> {
  static constexpr std::string_view TypeName = "JobRequest";
  // A missing member keeps the value of an empty request.
  static constexpr ReadMode Mode = ReadMode::Defaults;
  static constexpr auto Members = std::make_tuple(
      Field("skill", &JobRequest::Skill), Field("prompt", &JobRequest::Prompt),
      Field("runner", &JobRequest::Runner), Field("preset", &JobRequest::Preset),
      Field("model", &JobRequest::Model), Field("effort", &JobRequest::Effort),
      Field("inputs", &JobRequest::Inputs), Field("options", &JobRequest::Options),
      Field("attachments", &JobRequest::Attachments),
      Field("confirmFullAccess", &JobRequest::ConfirmFullAccess),
      Field("acceptCost", &JobRequest::AcceptCost), Field("autoFix", &JobRequest::AutoFix));
};

template <>
struct Binding<JobBrief> {
  static constexpr std::string_view TypeName = "JobBrief";
  static constexpr auto Members = std::make_tuple(
      Field("prompt", &JobBrief::Prompt), Field("inputs", &JobBrief::Inputs),
      Field("options", &JobBrief::Options), Field("attachments", &JobBrief::Attachments),
      Field("uploads", &JobBrief::Uploads));
};

template <>
struct Binding<FollowupRequest> {
  static constexpr std::string_view TypeName = "FollowupRequest";
  static constexpr auto Members =
      std::make_tuple(Field("message", &FollowupRequest::Message),
                      Field("confirmFullAccess", &FollowupRequest::ConfirmFullAccess),
                      Field("brief", &FollowupRequest::Brief));
};

template <>
struct Binding<UploadInfo> {
  static constexpr std::string_view TypeName = "UploadInfo";
  static constexpr auto Members =
      std::make_tuple(Field("token", &UploadInfo::Token), Field("fileName", &UploadInfo::FileName),
                      Field("bytes", &UploadInfo::Bytes));
};

template <>
struct Binding<JobSpec> {
  static constexpr std::string_view TypeName = "JobSpec";
  static constexpr auto Members = std::make_tuple(
      Field("jobId", &JobSpec::JobId), Field("skill", &JobSpec::Skill),
      Field("prompt", &JobSpec::Prompt), Field("runner", &JobSpec::Runner),
      Field("preset", &JobSpec::Preset), Field("model", &JobSpec::Model),
      Field("inputs", &JobSpec::Inputs), Field("options", &JobSpec::Options),
      Field("attachments", &JobSpec::Attachments), Field("workspace", &JobSpec::Workspace),
      Field("timeout", &JobSpec::Timeout), Field("idleTimeout", &JobSpec::IdleTimeout),
      Field("maxAutoFixRounds", &JobSpec::MaxAutoFixRounds),
      Field("maxRetries", &JobSpec::MaxRetries), Field("parentJobId", &JobSpec::ParentJobId),
      Field("effort", &JobSpec::Effort));
};

}  // namespace wf::json
