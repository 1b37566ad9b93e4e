#include "agents/run_limits.h"

namespace wf {

RunLimits::RunLimits(std::shared_ptr<ProcessRun> process, TimeSpan overall, TimeSpan idle,
                     std::function<void(StopRequest)> onLimit)
    : process_(std::move(process)), idle_(idle) {
  idleTimer_ = std::make_unique<Timer>([onLimit] { onLimit(StopRequest::IdleTimeout); });
  overallTimer_ = std::make_unique<Timer>([onLimit] { onLimit(StopRequest::Timeout); });
  if (overall.Ticks > 0) overallTimer_->Arm(overall.ToChrono());
  ArmIdle();
  activityHandler_ = process_->AddActivityHandler([this] { ArmIdle(); });
}

void RunLimits::ArmIdle() {
  if (idle_.Ticks <= 0) return;
  std::lock_guard lock(mu_);
  if (idleTimer_) idleTimer_->Arm(idle_.ToChrono());
}

void RunLimits::Release() {
  std::unique_ptr<Timer> idle, overall;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    idle = std::move(idleTimer_);
    overall = std::move(overallTimer_);
  }
  process_->RemoveActivityHandler(activityHandler_);
  // The timers are destroyed outside the lock: a timer joins its thread, whose callback may be
  // re-arming the idle limit under it.
}

}  // namespace wf
