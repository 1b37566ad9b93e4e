#pragma once

// JobState: the registration of one job with the orchestrator, made once per job and never
// replaced while the job is registered.
//
// It ties the job's id to its event log, its current spec (replaced whole, never changed in
// place, when the brief, model, effort or runner changes), its style, and the run-time handles of
// its background task: the cancellation source, the agent run in progress, the task's completion
// and the running and deleted flags. View() is the job's projection with the running flag. The
// log is held (open, its events in memory) only while the job's task runs; see JobLog.
//
// Threads: every member may be called from any thread. The spec, the cancellation source, the
// current run and the task are swapped under an internal lock; the flags are atomic. Lock() is
// the job's own decision lock, which follow-up, brief, settings and delete take around their
// decisions; nothing here takes it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/async/completion.h"
#include "base/async/snapshot.h"
#include "core/job_records.h"
#include "core/job_view.h"
#include "core/runner.h"
#include "core/skills.h"
#include "jobs/engine/job_log.h"

namespace wf {

class JobState {
 public:
  // style: the manifest of the spec's style, null for a prompt-only job.
  JobState(std::string id, std::shared_ptr<JobLog> log, JobSpec spec,
           std::shared_ptr<const SkillManifest> style);
  JobState(const JobState&) = delete;
  JobState& operator=(const JobState&) = delete;

  const std::string& Id() const { return id_; }
  JobLog& Log() const { return *log_; }
  const std::shared_ptr<JobLog>& LogPtr() const { return log_; }
  const std::shared_ptr<const SkillManifest>& Style() const { return style_; }

  std::shared_ptr<const JobSpec> Spec() const;
  void SetSpec(JobSpec spec);

  // A fresh cancellation source for a new run of the task; the previous one is dropped.
  std::stop_source NewCancellation();
  // Requests stop on the current run's source (nothing when no run was started).
  void Cancel();
  std::stop_token CancellationToken() const;

  // The agent turn in progress, or null.
  std::shared_ptr<IAgentRun> CurrentRun() const;
  void SetCurrentRun(std::shared_ptr<IAgentRun> run);

  // Settles when the job's background task ends; empty before the first start.
  std::optional<Completion<void>> Task() const;
  void SetTask(Completion<void> task);

  bool Running() const { return running_.load(); }
  void SetRunning(bool running) { running_.store(running); }
  bool Deleted() const { return deleted_.load(); }
  void MarkDeleted() { deleted_.store(true); }

  // The job's decision lock (follow-up, brief, settings, delete).
  std::mutex& Lock() const { return decisionLock_; }

  // Whether another program on the same jobs folder holds the job's log (runs it) right now.
  bool RunningElsewhere() const;

  // The job's view now: its log's projection with the running flag, and the Workspace of the
  // current spec. A job that looks unfinished and that another program runs reads as running,
  // with RunningElsewhereMessage, and shows what that program has written so far.
  JobView View() const;
  // View written over `view` (see JobProjection::ViewInto).
  void ViewInto(JobView& view) const;

 private:
  const std::string id_;
  const std::shared_ptr<JobLog> log_;
  const std::shared_ptr<const SkillManifest> style_;

  Snapshot<JobSpec> spec_;
  mutable std::mutex mu_;
  std::stop_source cancellation_;          // guarded by mu_
  std::shared_ptr<IAgentRun> currentRun_;  // guarded by mu_
  std::optional<Completion<void>> task_;   // guarded by mu_

  std::atomic<bool> running_{false};
  std::atomic<bool> deleted_{false};
  mutable std::mutex decisionLock_;
};

// The views of the given jobs, newest first by CreatedAt; jobs created in the same instant are
// ordered by id so the order is stable.
std::vector<JobView> ListViews(std::span<const std::shared_ptr<JobState>> jobs);
// Sorts views the same way.
void SortViews(std::vector<JobView>& views);

}  // namespace wf
