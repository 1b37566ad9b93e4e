#pragma once

// SpawnChild: starts one child process for the process host.
//
// Why not posix_spawn: the child must ask for PR_SET_PDEATHSIG, so that it is killed when this
// program dies, and posix_spawn offers no hook for that. The child is made with vfork (the parent
// thread waits until the child has called execve, as posix_spawn does internally), and between the
// two it only makes async-signal-safe calls:
//   1. every signal disposition back to the default (the program ignores SIGPIPE and SIGXFSZ;
//      the child must not inherit that) and the signal mask emptied;
//   2. setsid: a session, and so a process group, of its own, with no controlling terminal;
//   3. prctl(PR_SET_PDEATHSIG, SIGKILL), and an exit when the parent already died;
//   4. the three standard streams from the given descriptors; every other descriptor marked
//      close-on-exec (even one some library opened without the flag);
//   5. chdir to the working folder, then execve.
// A failure in steps 2, 4 or 5 reaches the parent through a close-on-exec pipe and is thrown there.
//
// The parent-death signal fires when the *thread* that created the child ends, so every child is
// created by one thread that lives as long as the program. SpawnChild hands the work to that
// thread and waits for it.
//
// Threads: safe from any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace wf {

struct SpawnRequest {
  std::string FileName;           // started as it is (no PATH search)
  std::string Name;               // the program as errors name it; empty: FileName
  std::vector<std::string> Argv;  // argv[0] included
  std::vector<std::string> Envp;  // "NAME=value" entries, the child's whole environment
  std::string WorkDir;            // empty: the program's current folder
  int StdinFd = -1;               // the child's ends of its three standard streams
  int StdoutFd = -1;
  int StderrFd = -1;
};

// Starts the child and returns its process id. Throws std::system_error carrying the system's
// error when the child could not be made, its working folder could not be entered or the program
// could not be executed ("failed to start 'NAME': REASON"); in those cases no child is left
// behind.
pid_t SpawnChild(const SpawnRequest& request);

// Starts a program that is never this program's to end (an opener, a dialog): no parent-death
// signal, a session of its own, and not a child of this program once started (an intermediate
// child starts it and exits, so it is re-parented to the system's reaper). Steps 1, 2, 4 and 5
// as above, the environment taken as given. Returns the started program's pid once it runs (it
// may have ended already); throws like SpawnChild when it cannot be started.
pid_t SpawnDetached(const SpawnRequest& request);

// Ignores SIGPIPE and SIGXFSZ for the whole program (once), so a write to a child that closed its
// input fails with EPIPE, and a write past the file-size limit with EFBIG, instead of ending the
// program.
void IgnoreWriteSignals();

}  // namespace wf
