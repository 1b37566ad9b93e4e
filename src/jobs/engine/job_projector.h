#pragma once

// The fold of a job's events into its JobView.
//
// A job has no stored state besides its event log; its view is always computed from the events in
// log order plus one outside fact, whether the job's task runs in this process right now. The
// fold is pure: the same events and the same running flag give the same view.
//
// JobProjection is the fold kept open: Apply one event at a time (the job log does so on every
// append, so a view never costs a walk over the whole log), then View() applies the running-flag
// corrections to a copy. JobProjector::Project folds a whole list at once.
//
// Threads: a JobProjection is a plain value; guard it like any other (JobLog keeps its own under
// its lock and hands out copies).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/job_view.h"

namespace wf {

// The message of a job that was cut off by the end of an earlier program run.
inline constexpr std::string_view InterruptedMessage =
    "interrupted (app closed while the job was running)";

// The message of a job whose log another program on the same jobs folder holds: it runs there.
inline constexpr std::string_view RunningElsewhereMessage =
    "running in another Wrenfold on this jobs folder";

class JobProjection {
 public:
  // Folds one more event (the next one in log order).
  void Apply(const SessionEvent& event);
  // The view with the running-flag corrections: a job that is not running and was left Queued,
  // Running or Validating (the program ended before "job/finished") reads Failed, keeping an
  // earlier failure's message; a running job still Queued reads Running once its workspace is
  // ready.
  JobView View(std::string id, bool running) const;
  // Whether the events so far leave the job without an end: Queued, Running or Validating.
  bool Unfinished() const;
  // The same view written over `view`, whose strings' room is reused: a list of many jobs makes
  // one view after the other without allocating each anew.
  void ViewInto(JobView& view, std::string_view id, bool running) const;
  // When the job was created (the view's CreatedAt).
  const DateTimeOffset& CreatedAt() const { return view_.CreatedAt; }

  bool operator==(const JobProjection&) const = default;

 private:
  // The members of the effective spec the view shows: the "job/created" spec as later
  // "job/settings" events revised it.
  struct SpecPart {
    std::optional<std::string> Skill;
    std::string Runner;
    PermissionPreset Preset = PermissionPreset::Safe;
    std::string Workspace;
    std::optional<std::string> ParentJobId;
    std::optional<std::string> Model;
    std::optional<std::string> Effort;
    bool operator==(const SpecPart&) const = default;
  };

  // The view's members the events decide; the spec's members and the id are added by View().
  // Kept apart from a whole JobView so that every loaded job carries no unused members.
  struct Folded {
    std::optional<std::string> Title;
    std::optional<SkillCategory> Category;
    JobStatus Status = JobStatus::Queued;
    DateTimeOffset CreatedAt;
    std::optional<DateTimeOffset> FinishedAt;
    std::optional<std::string> SessionId;
    int32_t Turns = 0;
    int32_t Versions = 0;
    std::vector<std::string> Files;
    int64_t InputTokens = 0;
    int64_t OutputTokens = 0;
    double CostUsd = 0;
    std::optional<std::string> Message;
    int64_t LastSeq = 0;
    int64_t CacheReadTokens = 0;
    int32_t ToolCalls = 0;
    bool operator==(const Folded&) const = default;
  };

  // Usage summed over the turns: per-turn figures are added; a session's running totals count
  // once, as the highest figures seen for that session (an errored turn may report zeros).
  struct UsageFold {
    Usage Turns;
    std::map<std::string, Usage> Sessions;
    void Add(const Usage& usage, const std::string& session);
    void WriteTo(Folded& view) const;
    bool operator==(const UsageFold&) const = default;
  };

  Folded view_;
  std::optional<SpecPart> spec_;
  bool sawCreated_ = false;
  bool sawAny_ = false;
  bool workspaceReady_ = false;
  UsageFold usage_;
  std::string usageSession_;  // the session of the current turn, the key of its totals
};

struct JobProjector {
  // The view of a job from all its events, in log order.
  static JobView Project(std::string id, std::span<const SessionEvent> events, bool running);
  static JobView Project(std::string id,
                         std::span<const std::shared_ptr<const SessionEvent>> events, bool running);
};

}  // namespace wf
