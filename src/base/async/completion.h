#pragma once

// Completion<T>: a one-shot result. It is settled once, with a value or an exception; any number
// of threads may wait for it and read it afterwards, as often as they like.
//
// A Completion is a cheap handle: copies share one result, so the producer keeps one copy and
// hands others out. Completion<void> carries no value, only "done" or an exception.
//
// Threads: every member may be called from any thread. Callbacks registered with OnSettled run on
// the thread that settles the result (or at once on the caller's thread when already settled);
// they must not block for long.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

namespace wf {

namespace detail {

// The part of a completion that does not depend on the value type.
class CompletionCore {
 public:
  bool IsSettled() const {
    std::lock_guard lock(Mu);
    return Settled;
  }

  // Waits until settled. Returns false when the token was stopped first.
  bool Wait(std::stop_token stop) const {
    std::unique_lock lock(Mu);
    return Cv.wait(lock, stop, [&] { return Settled; });
  }

  // Waits until settled or `deadline` (steady clock). Returns true when settled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) const {
    std::unique_lock lock(Mu);
    return Cv.wait_until(lock, stop, deadline, [&] { return Settled; });
  }

  std::exception_ptr Exception() const {
    std::lock_guard lock(Mu);
    return Error;
  }

  // Runs `callback` once the result is settled.
  void OnSettled(std::function<void()> callback) {
    {
      std::lock_guard lock(Mu);
      if (!Settled) {
        Callbacks.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  // Settles under the lock with `store` (which writes the value) unless already settled.
  template <class Store>
  bool Settle(std::exception_ptr error, Store&& store) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(Mu);
      if (Settled) return false;
      store();
      Error = std::move(error);
      Settled = true;
      callbacks.swap(Callbacks);
    }
    Cv.notify_all();
    for (auto& callback : callbacks)
      callback();
    return true;
  }

  mutable std::mutex Mu;
  mutable std::condition_variable_any Cv;
  bool Settled = false;                          // guarded by Mu
  std::exception_ptr Error;                      // guarded by Mu
  std::vector<std::function<void()>> Callbacks;  // guarded by Mu
};

}  // namespace detail

template <class T>
class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}

  // Settles with a value. Returns false when already settled (the first result stays).
  bool TrySet(T value) const {
    return state_->Core.Settle(nullptr, [&] { state_->Value.emplace(std::move(value)); });
  }

  // Settles with an exception. Returns false when already settled.
  bool TrySetException(std::exception_ptr error) const {
    if (!error) throw std::invalid_argument("Completion::TrySetException needs an exception");
    return state_->Core.Settle(std::move(error), [] {});
  }

  bool IsSettled() const { return state_->Core.IsSettled(); }

  // Waits until settled; false when the token was stopped first.
  bool Wait(std::stop_token stop = {}) const { return state_->Core.Wait(std::move(stop)); }

  // Waits at most `timeout`; true when settled.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) const {
    return state_->Core.WaitUntil(
        std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
        std::move(stop));
  }

  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) const {
    return state_->Core.WaitUntil(deadline, std::move(stop));
  }

  // Waits (without limit) and returns the value, or rethrows the exception it was settled with.
  const T& Get() const {
    state_->Core.Wait({});
    if (auto error = state_->Core.Exception()) std::rethrow_exception(error);
    return *state_->Value;  // written once before Settled became true; never changed after
  }

  // The value when settled with one; nullopt when not settled yet; rethrows a settled exception.
  std::optional<T> TryGet() const {
    if (!state_->Core.IsSettled()) return std::nullopt;
    return Get();
  }

  // The exception it was settled with, or null.
  std::exception_ptr Exception() const { return state_->Core.Exception(); }

  // Runs `callback` once settled (at once when already settled).
  void OnSettled(std::function<void()> callback) const {
    state_->Core.OnSettled(std::move(callback));
  }

  bool operator==(const Completion& other) const { return state_ == other.state_; }

 private:
  struct State {
    detail::CompletionCore Core;
    std::optional<T> Value;  // written once under Core.Mu, read-only after
  };
  std::shared_ptr<State> state_;
};

template <>
class Completion<void> {
 public:
  Completion() : state_(std::make_shared<detail::CompletionCore>()) {}

  bool TrySet() const {
    return state_->Settle(nullptr, [] {});
  }
  bool TrySetException(std::exception_ptr error) const {
    if (!error) throw std::invalid_argument("Completion::TrySetException needs an exception");
    return state_->Settle(std::move(error), [] {});
  }
  bool IsSettled() const { return state_->IsSettled(); }
  bool Wait(std::stop_token stop = {}) const { return state_->Wait(std::move(stop)); }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) const {
    return state_->WaitUntil(
        std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
        std::move(stop));
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) const {
    return state_->WaitUntil(deadline, std::move(stop));
  }
  // Waits (without limit); rethrows the exception it was settled with.
  void Get() const {
    state_->Wait({});
    if (auto error = state_->Exception()) std::rethrow_exception(error);
  }
  std::exception_ptr Exception() const { return state_->Exception(); }
  void OnSettled(std::function<void()> callback) const { state_->OnSettled(std::move(callback)); }
  bool operator==(const Completion& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::CompletionCore> state_;
};

}  // namespace wf
