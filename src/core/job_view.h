#pragma once
// The job engine's answers: the summary of one job (JobView), one agent runner's state
// (RunnerInfo), one permission request waiting for a person (PendingApproval) and the prompt a
// request would start with (PromptPreview). Written as JSON only; never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/binding.h"
#include "base/time/date_time.h"
#include "core/enums.h"

namespace wf {

// The summary of one job, made afresh from its event log each time it is shown.
struct JobView {
  std::string Id;
  std::optional<std::string> Skill;
  std::optional<std::string> Title;
  std::optional<SkillCategory> Category;
  std::string Runner;  // "?" without a "job/created"
  std::string Preset;  // the member name: "Safe", "Standard", "Full" ("?" without a spec)
  JobStatus Status = JobStatus::Queued;
  DateTimeOffset CreatedAt;
  std::optional<DateTimeOffset> FinishedAt;
  std::string Workspace;
  std::optional<std::string> SessionId;  // the agent session the next turn resumes
  int32_t Turns = 0;
  int32_t Versions = 0;
  std::vector<std::string> Files;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  double CostUsd = 0;
  std::optional<std::string> Message;
  std::optional<std::string> ParentJobId;
  int64_t LastSeq = 0;
  int64_t CacheReadTokens = 0;
  int32_t ToolCalls = 0;
  std::optional<std::string> Model;
  std::optional<std::string> Effort;
  bool operator==(const JobView&) const = default;
};

// One agent runner's row, from its probe.
struct RunnerInfo {
  std::string Name;
  std::string DisplayName;
  bool Installed = false;
  std::optional<std::string> Version;
  std::optional<std::string> Detail;
  bool SupportsApproval = false;
  bool operator==(const RunnerInfo&) const = default;
};

// A permission request that waits for a person's answer.
struct PendingApproval {
  std::string JobId;
  std::string Id;
  std::string Action;
  std::string Detail;
  bool operator==(const PendingApproval&) const = default;
};

// The whole first prompt a job made from a request would give the agent.
struct PromptPreview {
  std::string Text;
  bool operator==(const PromptPreview&) const = default;
};

}  // namespace wf

namespace wf::json {

template <>
struct Binding<JobView> {
  static constexpr std::string_view TypeName = "JobView";
  static constexpr auto Members = std::make_tuple(
      Field("id", &JobView::Id), Field("skill", &JobView::Skill), Field("title", &JobView::Title),
      Field("category", &JobView::Category), Field("runner", &JobView::Runner),
      Field("preset", &JobView::Preset), Field("status", &JobView::Status),
      Field("createdAt", &JobView::CreatedAt), Field("finishedAt", &JobView::FinishedAt),
      Field("workspace", &JobView::Workspace), Field("sessionId", &JobView::SessionId),
      Field("turns", &JobView::Turns), Field("versions", &JobView::Versions),
      Field("files", &JobView::Files), Field("inputTokens", &JobView::InputTokens),
      Field("outputTokens", &JobView::OutputTokens), Field("costUsd", &JobView::CostUsd),
      Field("message", &JobView::Message), Field("parentJobId", &JobView::ParentJobId),
      Field("lastSeq", &JobView::LastSeq), Field("cacheReadTokens", &JobView::CacheReadTokens),
      Field("toolCalls", &JobView::ToolCalls), Field("model", &JobView::Model),
      Field("effort", &JobView::Effort));
};

template <>
struct Binding<RunnerInfo> {
  static constexpr std::string_view TypeName = "RunnerInfo";
  static constexpr auto Members = std::make_tuple(
      Field("name", &RunnerInfo::Name), Field("displayName", &RunnerInfo::DisplayName),
      Field("installed", &RunnerInfo::Installed), Field("version", &RunnerInfo::Version),
      Field("detail", &RunnerInfo::Detail),
      Field("supportsApproval", &RunnerInfo::SupportsApproval));
};

template <>
struct Binding<PendingApproval> {
  static constexpr std::string_view TypeName = "PendingApproval";
  static constexpr auto Members = std::make_tuple(
      Field("jobId", &PendingApproval::JobId), Field("id", &PendingApproval::Id),
      Field("action", &PendingApproval::Action), Field("detail", &PendingApproval::Detail));
};

template <>
struct Binding<PromptPreview> {
  static constexpr std::string_view TypeName = "PromptPreview";
  static constexpr auto Members = std::make_tuple(Field("text", &PromptPreview::Text));
};

}  // namespace wf::json
