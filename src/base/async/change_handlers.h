#pragma once

// ChangeHandlers: the "changed" handlers of a long-lived service, with an optional throttle for
// frequent raises (one per progress step or log line). BasicChangeHandlers<Args...> passes Args to
// every handler (the orchestrator names the job that changed); ChangeHandlers passes nothing.
//
// Raise calls every handler on the raising thread, one after another in the order they subscribed,
// from a snapshot taken under the lock and called outside it: a handler may subscribe or
// unsubscribe (itself included), and a handler that throws neither stops the others nor reaches
// the raiser.
//
// Threads: every member is safe from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wf {

template <class... Args>
class BasicChangeHandlers {
 public:
  using Handler = std::function<void(Args...)>;
  enum class Mode { Force, Throttled };

  // An unthrottled raise always calls the handlers; a throttled one only when `throttle` has
  // passed since the last raise that did.
  explicit BasicChangeHandlers(std::chrono::milliseconds throttle = std::chrono::milliseconds(0))
      : throttle_(throttle) {}

  // Returns a handle for Unsubscribe.
  int Subscribe(Handler handler) {
    std::lock_guard lock(mu_);
    auto handlers = std::make_shared<List>(*handlers_);
    const int handle = nextHandle_++;
    handlers->emplace_back(handle, std::move(handler));
    handlers_ = std::move(handlers);
    return handle;
  }

  // Unknown handles are ignored.
  void Unsubscribe(int handle) {
    std::lock_guard lock(mu_);
    auto handlers = std::make_shared<List>(*handlers_);
    std::erase_if(*handlers, [handle](const auto& entry) { return entry.first == handle; });
    handlers_ = std::move(handlers);
  }

  void Raise(Args... args) { Raise(Mode::Force, args...); }

  void Raise(Mode mode, Args... args) {
    if (throttle_.count() > 0 && !Due(mode)) return;
    RaiseTimes(1, args...);
  }

  // `times` unthrottled raises from one snapshot: a batch of output lines, one raise per line.
  void RaiseTimes(size_t times, Args... args) {
    std::shared_ptr<const List> handlers;
    {
      std::lock_guard lock(mu_);
      handlers = handlers_;
    }
    for (size_t i = 0; i < times; ++i) {
      for (const auto& [handle, handler] : *handlers) {
        try {
          handler(args...);
        } catch (...) {
          // A handler's failure is its own; the work that raised goes on.
        }
      }
    }
  }

 private:
  using List = std::vector<std::pair<int, Handler>>;

  // Whether this raise calls the handlers; a raise that does restarts the throttle.
  bool Due(Mode mode) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastRaiseMs_.load();
    // Of raises racing within the throttle, one wins the exchange; the others are dropped.
    for (;;) {
      if (mode == Mode::Throttled && now - last < throttle_.count()) return false;
      if (lastRaiseMs_.compare_exchange_weak(last, now)) return true;
    }
  }

  const std::chrono::milliseconds throttle_;
  std::atomic<int64_t> lastRaiseMs_{INT64_MIN / 2};  // steady clock

  std::mutex mu_;
  // Replaced whole on every change, so a raise calls its snapshot outside the lock (a raise per
  // output line costs one pointer copy).
  std::shared_ptr<const List> handlers_ = std::make_shared<const List>();  // guarded by mu_
  int nextHandle_ = 1;                                                     // guarded by mu_
};

using ChangeHandlers = BasicChangeHandlers<>;

}  // namespace wf
