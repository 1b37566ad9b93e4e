#pragma once
// The idle and overall time limits of one agent turn, kept over its process: the overall limit runs
// from the start, the idle limit restarts on every sign of life from the process (a line on either
// stream). When a limit runs out, onLimit is called on the timer's thread with the stop request to
// make. Release() (or destruction) stops both timers and unhooks the activity handler; it must not
// be called from onLimit.

#include <functional>
#include <memory>
#include <mutex>

#include "base/async/timer.h"
#include "base/time/date_time.h"
#include "platform/process_host.h"

namespace wf {

class RunLimits {
 public:
  RunLimits(std::shared_ptr<ProcessRun> process, TimeSpan overall, TimeSpan idle,
            std::function<void(StopRequest)> onLimit);
  ~RunLimits() { Release(); }
  RunLimits(const RunLimits&) = delete;
  RunLimits& operator=(const RunLimits&) = delete;

  void Release();

 private:
  void ArmIdle();

  std::shared_ptr<ProcessRun> process_;
  TimeSpan idle_;
  std::mutex mu_;
  std::unique_ptr<Timer> idleTimer_;     // guarded by mu_
  std::unique_ptr<Timer> overallTimer_;  // guarded by mu_
  int activityHandler_ = 0;
  bool released_ = false;  // guarded by mu_
};

}  // namespace wf
