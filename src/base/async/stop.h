#pragma once

// Small helpers around std::stop_token: a type-erased stop callback, an interruptible sleep, a
// stop source linked to other tokens, and a deadline on the steady clock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace wf {

// A stop callback holding any callable; it runs when the token is stopped (at once, on the
// constructing thread, when it already is) and is unregistered on destruction.
using StopCallback = std::stop_callback<std::function<void()>>;

// Sleeps for `duration` or until the token is stopped. Returns false when it was stopped.
template <class Rep, class Period>
bool SleepFor(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// A stop source that is also requested when any of the linked tokens is stopped. Links are
// unregistered when the object is destroyed; it must outlive every token it hands out only as
// long as callers need the link itself (the tokens stay valid on their own).
class LinkedStopSource {
 public:
  LinkedStopSource() = default;
  explicit LinkedStopSource(std::initializer_list<std::stop_token> tokens) {
    for (const auto& token : tokens)
      Link(token);
  }
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  // Requests stop on this source when `token` is stopped (at once when it already is).
  void Link(const std::stop_token& token) {
    if (!token.stop_possible()) return;
    links_.push_back(std::make_unique<StopCallback>(
        token, [source = source_]() mutable { source.request_stop(); }));
  }

  std::stop_token Token() const { return source_.get_token(); }
  bool RequestStop() { return source_.request_stop(); }
  bool StopRequested() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::vector<std::unique_ptr<StopCallback>> links_;
};

// A point in time on the steady clock, or never.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline Never() { return Deadline(); }
  template <class Rep, class Period>
  static Deadline After(std::chrono::duration<Rep, Period> duration) {
    return Deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(duration));
  }
  static Deadline At(Clock::time_point when) { return Deadline(when); }

  bool IsNever() const { return !when_; }
  bool Expired() const { return when_ && Clock::now() >= *when_; }
  // Time left, zero when expired; Clock::duration::max() for never.
  Clock::duration Remaining() const {
    if (!when_) return Clock::duration::max();
    auto left = *when_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
  // The time point, or Clock::time_point::max() for never.
  Clock::time_point When() const { return when_ ? *when_ : Clock::time_point::max(); }

  bool operator==(const Deadline&) const = default;

 private:
  Deadline() = default;
  explicit Deadline(Clock::time_point when) : when_(when) {}
  std::optional<Clock::time_point> when_;
};

}  // namespace wf
