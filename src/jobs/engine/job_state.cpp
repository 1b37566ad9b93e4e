#include "jobs/engine/job_state.h"

#include <algorithm>
#include <utility>

namespace wf {

JobState::JobState(std::string id, std::shared_ptr<JobLog> log, JobSpec spec,
                   std::shared_ptr<const SkillManifest> style)
    : id_(std::move(id)),
      log_(std::move(log)),
      style_(std::move(style)),
      spec_(std::move(spec)),
      cancellation_(std::nostopstate) {}

std::shared_ptr<const JobSpec> JobState::Spec() const {
  return spec_.Get();
}

void JobState::SetSpec(JobSpec spec) {
  spec_.Set(std::move(spec));
}

std::stop_source JobState::NewCancellation() {
  std::lock_guard lock(mu_);
  cancellation_ = std::stop_source();
  return cancellation_;
}

void JobState::Cancel() {
  std::stop_source source;
  {
    std::lock_guard lock(mu_);
    source = cancellation_;
  }
  // Outside the lock: stop callbacks run here and may call back into this state.
  if (source.stop_possible()) source.request_stop();
}

std::stop_token JobState::CancellationToken() const {
  std::lock_guard lock(mu_);
  return cancellation_.get_token();
}

std::shared_ptr<IAgentRun> JobState::CurrentRun() const {
  std::lock_guard lock(mu_);
  return currentRun_;
}

void JobState::SetCurrentRun(std::shared_ptr<IAgentRun> run) {
  std::lock_guard lock(mu_);
  currentRun_ = std::move(run);
}

std::optional<Completion<void>> JobState::Task() const {
  std::lock_guard lock(mu_);
  return task_;
}

void JobState::SetTask(Completion<void> task) {
  std::lock_guard lock(mu_);
  task_ = std::move(task);
}

bool JobState::RunningElsewhere() const {
  return !Running() && log_->HeldElsewhere();
}

JobView JobState::View() const {
  JobView view;
  ViewInto(view);
  return view;
}

void JobState::ViewInto(JobView& view) const {
  // A held log belongs to a task of this process, also in the instant before its start. Only a
  // job that reads as cut off is looked for in another program, so a list stays cheap; fork,
  // change request and delete look for every job they act on.
  if (log_->ViewInto(view, id_, Running())) {
    // The look also reads in what the other program wrote meanwhile, so the view is made again.
    const bool elsewhere = log_->HeldElsewhere();
    log_->ViewInto(view, id_, elsewhere);
    if (elsewhere) view.Message = std::string(RunningElsewhereMessage);
  }
  // The workspace is where the job lives now (the jobs folder may have moved since it was
  // created), which the current spec holds and the first event does not.
  view.Workspace = Spec()->Workspace;
}

void SortViews(std::vector<JobView>& views) {
  std::sort(views.begin(), views.end(), [](const JobView& a, const JobView& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.Id < b.Id;
  });
}

std::vector<JobView> ListViews(std::span<const std::shared_ptr<JobState>> jobs) {
  std::vector<JobView> views;
  views.reserve(jobs.size());
  for (const auto& job : jobs)
    views.push_back(job->View());
  SortViews(views);
  return views;
}

}  // namespace wf
