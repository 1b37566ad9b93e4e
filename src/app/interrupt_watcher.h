#pragma once

// Ctrl+C for the console commands, received on a thread of its own (sigwaitinfo), never inside a
// signal handler, so the reaction may lock, allocate and log.
//
// Install() blocks SIGINT and SIGTERM in the calling thread; it must run in main before any other
// thread exists, so every later thread inherits the block and the signals reach only the watcher
// thread. (Children reset their signal mask when they start.)
//
// Reactions:
//   - SIGINT while a first-interrupt action is set (a followed job): the first one runs the
//     action (it starts the job's cancellation and returns at once); any later one kills the
//     process tree of every run of the process host (the agent's among them) and exits with 130;
//   - SIGINT with no action set: the same kill, then exit with 130;
//   - SIGTERM: the same kill, then exit with 143; or, while a first-interrupt action that asked
//     for both signals is set (the desktop window), the action, as for SIGINT.
//
// Threads: SetFirstInterrupt/ClearFirstInterrupt may be called from any thread.

#include <functional>

namespace wf {

enum class InterruptSignals { Interrupt, InterruptAndTerminate };

class InterruptWatcher {
 public:
  // Blocks the signals and starts the (detached) watcher thread. Call once, early in main.
  static void Install();

  static void SetFirstInterrupt(std::function<void()> action,
                                InterruptSignals signals = InterruptSignals::Interrupt);
  static void ClearFirstInterrupt();

  // Decides one received interrupt: true when the program must end now. Runs the first-interrupt
  // action when one is set and has not run yet.
  static bool OnInterrupt();
  // The same for one SIGTERM.
  static bool OnTerminate();

  // Kills the process tree of every run of the process host that is not disposed yet; other
  // children of the program (the window's web helpers, an opened browser) are left alone.
  static void KillRunTrees();

 private:
  static bool RunFirstAction(bool terminate);
};

}  // namespace wf
