#include "app/interrupt_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "platform/process_host.h"

namespace wf {
namespace {

std::mutex mu;
std::function<void()> firstAction;  // guarded by mu
bool firstRan = false;              // guarded by mu
bool onTerminate = false;           // guarded by mu: SIGTERM runs the action too

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Watch() {
  sigset_t set = WatchedSignals();
  for (;;) {
    const int signal = fs::RetryOnEintr([&] { return ::sigwaitinfo(&set, nullptr); });
    if (signal < 0) return;
    bool endNow =
        signal == SIGTERM ? InterruptWatcher::OnTerminate() : InterruptWatcher::OnInterrupt();
    if (endNow) {
      InterruptWatcher::KillRunTrees();
      std::fflush(nullptr);
      ::_exit(signal == SIGTERM ? 143 : 130);
    }
  }
}

}  // namespace

void InterruptWatcher::Install() {
  sigset_t set = WatchedSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Watch).detach();
}

void InterruptWatcher::SetFirstInterrupt(std::function<void()> action, InterruptSignals signals) {
  std::lock_guard lock(mu);
  firstAction = std::move(action);
  firstRan = false;
  onTerminate = signals == InterruptSignals::InterruptAndTerminate;
}

void InterruptWatcher::ClearFirstInterrupt() {
  std::lock_guard lock(mu);
  firstAction = nullptr;
}

bool InterruptWatcher::OnInterrupt() {
  return RunFirstAction(false);
}

bool InterruptWatcher::OnTerminate() {
  return RunFirstAction(true);
}

bool InterruptWatcher::RunFirstAction(bool terminate) {
  std::function<void()> action;
  {
    std::lock_guard lock(mu);
    if (!firstAction || firstRan || (terminate && !onTerminate)) return true;
    firstRan = true;
    action = firstAction;
  }
  action();
  return false;
}

void InterruptWatcher::KillRunTrees() {
  ProcessHost::EndEveryRun();
}

}  // namespace wf
