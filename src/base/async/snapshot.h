#pragma once

// Snapshot<T>: a value that readers take whole and writers replace whole (copy on write). Get hands
// out the current value as std::shared_ptr<const T>, which stays valid and unchanged however long
// the reader keeps it; Set makes a new value and swaps the pointer.
//
// A plain mutex guards only the pointer swap (g++ 12's atomic shared_ptr is not clean under
// ThreadSanitizer); the value is built and released outside it.
//
// Threads: every member is safe from any thread.

#include <memory>
#include <mutex>
#include <utility>

namespace wf {

template <class T>
class Snapshot {
 public:
  // Holds a default-made T until set.
  Snapshot() : value_(std::make_shared<const T>()) {}
  explicit Snapshot(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    value_.swap(next);
    // The previous value is released outside the lock, with `next`.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace wf
