#pragma once

// Timer: a re-armable one-shot timer that runs a callback on its own thread.
//
// Arm(delay) starts (or restarts) the countdown; when it runs out the callback runs once, on the
// timer's thread, and the timer is disarmed until armed again. Re-arming before it fires moves the
// moment (an idle timer re-armed by every output line). Cancel disarms it.
//
// Threads: Arm and Cancel may be called from any thread, also from the callback. The destructor
// cancels and joins the thread, so it must not run on the timer's own thread (inside the callback).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace wf {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> onFire)
      : onFire_(std::move(onFire)), thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~Timer() {
    thread_.request_stop();
    thread_.join();
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  template <class Rep, class Period>
  void Arm(std::chrono::duration<Rep, Period> delay) {
    {
      std::lock_guard lock(mu_);
      due_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    }
    cv_.notify_all();
  }

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      due_.reset();
    }
    cv_.notify_all();
  }

  bool IsArmed() const {
    std::lock_guard lock(mu_);
    return due_.has_value();
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!due_) {
        cv_.wait(lock, stop, [&] { return due_.has_value(); });
        continue;
      }
      auto due = *due_;
      // Wakes early when re-armed or cancelled, so the loop re-reads the moment.
      if (cv_.wait_until(lock, stop, due, [&] { return due_ != due; })) continue;
      if (stop.stop_requested()) break;
      due_.reset();
      lock.unlock();
      onFire_();
      lock.lock();
    }
  }

  std::function<void()> onFire_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> due_;  // guarded by mu_
  std::jthread thread_;                   // last: starts after the members it uses
};

}  // namespace wf
