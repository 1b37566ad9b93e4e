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

  // Usage summed over the turns: per-turn figures are added; a session's running totals count
  // once, as the highest figures seen for that session (an errored turn may report zeros).
  struct UsageFold {
    Usage Turns;
    std::map<std::string, Usage> Sessions;
    void Add(const Usage& usage, const std::string& session);
    void WriteTo(JobView& view) const;
    bool operator==(const UsageFold&) const = default;
  };

  JobView view_;  // Id, Skill, Runner, Preset, Workspace, Model, Effort filled in by View()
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
