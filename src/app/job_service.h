#pragma once

// IJobService: what the command line needs of the job engine, in one narrow seam. The composition
// root fills it with an adapter over the job orchestrator; tests give a small fake backed by real
// job logs. Keeping the commands on this seam means they never depend on the engine's insides.
//
// Contract of every member:
//   - request refusals (unknown style, runner or job, a bad preset, a missing confirmation, a job
//     still running for a follow-up) are thrown as JobRequestRefused with the engine's message;
//   - any other failure passes out unchanged;
//   - members may be called from any thread; Cancel returns at once, the job then ends
//     "Cancelled" in its own time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_records.h"
#include "core/job_view.h"
#include "jobs/engine/job_log.h"

namespace wf {

class JobRequestRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IJobService {
 public:
  virtual ~IJobService() = default;

  // Reads every job folder's log; problems are collected, not thrown.
  virtual void LoadExisting() = 0;
  virtual std::vector<std::string> LoadProblems() const = 0;

  // Every job, newest first: each view is handed to `visit` in turn and then reused for the next
  // job (copy what must outlive the call), so going through many jobs builds no list of them.
  virtual void ForEachView(const std::function<void(const JobView&)>& visit) const = 0;
  // Every job's view, newest first.
  std::vector<JobView> List() const {
    std::vector<JobView> views;
    ForEachView([&views](const JobView& view) { views.push_back(view); });
    return views;
  }
  virtual size_t Count() const = 0;
  // The job's current view, or nothing for an unknown id.
  virtual std::optional<JobView> Get(std::string_view jobId) const = 0;
  // A snapshot of the job's log in order; nothing for an unknown id.
  virtual std::optional<std::vector<EventPtr>> Events(std::string_view jobId) const = 0;
  // The job's log from the event after afterSeq on, live; null for an unknown id.
  virtual std::unique_ptr<JobLogSubscription> Subscribe(std::string_view jobId,
                                                        int64_t afterSeq) = 0;

  virtual JobView Submit(const JobRequest& request) = 0;
  virtual JobView Followup(std::string_view jobId, const FollowupRequest& request) = 0;
  virtual JobView Fork(std::string_view jobId, std::optional<int32_t> version) = 0;
  virtual void Cancel(std::string_view jobId) = 0;

  // Cancels pending approvals and running jobs, waits for them and closes the logs.
  virtual void Dispose() = 0;
};

}  // namespace wf
