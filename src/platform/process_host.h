#pragma once

// ProcessHost: the one way the program starts a child it talks to line by line (the agent tools,
// their version probes, the agent manager's install and sign-in commands).
//
// A child is started without a shell, in a session and process group of its own, with its three
// standard streams redirected, its working folder set and an environment rebuilt from the
// program's own (BuildEnvironment, then the installed tools' variables and the PATH of the
// executable resolver's lists; see ChildEnvironment). The caller gets a ProcessRun.
//
// Stopping (the Linux stand-in for a kill-on-close job object): close the child's standard input
// and, when there is a grace period and a stop reason, send ProcessSpec::StopSignal to its process
// group (the agent tools ignore the end of their input but treat SIGTERM or SIGINT as a cancel; a
// stop without a reason ends a finished session through its input alone, and gets the signal once
// a reason comes during its grace); wait up to the grace for it to exit, then kill its whole
// process group, its session and its still-linked descendants with SIGKILL (process_tree.h). A
// child that finishes during the grace keeps its own exit code. The child also gets
// PR_SET_PDEATHSIG(SIGKILL), so it dies with the program (child_spawn.h).
//
// Exit codes (ProcessExit::ExitCode):
//   - a child that exited reports its own code (0 to 255);
//   - a child ended by signal N reports 128 + N; the kill after a stop gives 137 (SIGKILL);
//   - absent when the status could not be read (someone else reaped the child).
//
// Output: one LineSplitter per stream (line-end rules, UTF-8 repair and the line cap are described
// in line_splitter.h; the cap is ProcessSpec::MaxLineBytes, else the host's, 1 MiB by default).
// Lines keep their order within each stream; lines of the two streams are interleaved in the order
// they were read.
//
// Bounds: writing StdinText never blocks Start (what the pipe does not take at once is written
// by the run's reader thread as the child reads; a child that never reads it is stopped with the
// run). Once a stop has killed the tree, the reader stops when the pipes close or at the latest
// DrainLimit later, even when an escaped process still holds them open; without a stop, a child
// whose descendants keep its output open is not reported as exited until they close it.
//
// Threads: ProcessHost is immutable and safe from any thread. ProcessRun members are safe from any
// thread, except that the run must not be disposed or destroyed inside an Activity handler (on
// its reader thread). Exited is completed from a short-lived thread of its own, never the reader
// thread, so its continuations may drop the last reference to the run; so may a continuation of
// the stop sequence. The reader thread starts before the child, keeping its start-up off the path
// to the first line.
//
// Ownership: a run ends what descends from it and nothing else. Its processes are its child's
// group and session, their descendants still linked by parentage, and every process started
// after the child that carries the run's marker (RunMarkerVariable, set to a value of its own in
// the child's environment and inherited by what it starts) or holds one of the run's pipes, with
// their descendants; so a daemon's double fork is found wherever it was re-parented. A process is
// never ended for merely being a child of this program, as the window's web helpers are (a child
// between its fork and its exec holds every descriptor of the program, the run's pipe ends
// among them, and is still not the run's). A stop or disposal ends them all, also after a normal
// exit; so does a normal program exit (std::exit) for every run not disposed yet, and
// ProcessHost::EndEveryRun.
//
// Crashes: once RecordRunsIn named a folder, every run keeps a small record there (its boot, this
// program, its child's id and start, its marker) until it is disposed. A program killed outright
// leaves its records; the next RecordRunsIn ends what their runs left and removes them.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/channel.h"
#include "base/async/completion.h"
#include "platform/environment.h"
#include "platform/executable_resolver.h"
#include "platform/line_splitter.h"

namespace wf {

// Why a child was asked to stop. The first request that is not None wins.
enum class StopRequest : int32_t { None = 0, Cancel = 1, Timeout = 2, IdleTimeout = 3 };

// Overrides of the child's environment: a value sets the variable, nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

struct ProcessSpec {
  ResolvedCommand Command;                  // FileName is started; PrefixArgs come before Args
  std::vector<std::string> Args;            // each passed as one argument, unchanged
  std::string WorkDir;                      // the child's working folder; empty: the program's own
  EnvOverrides Env;                         // applied after the inherited variables
  std::vector<std::string> EnvPassthrough;  // secret-looking names that may still be inherited
  std::optional<std::string> StdinText;  // written at start, then input closed; nullopt: left open
  int StopSignal = SIGTERM;            // sent to the group at the start of a stop's grace; 0: none
  std::optional<size_t> MaxLineBytes;  // longer lines are cut and marked; nullopt: the host's cap

  bool operator==(const ProcessSpec&) const = default;
};

struct ProcessLine {
  bool IsStderr = false;
  std::string Text;  // one line without its terminator

  bool operator==(const ProcessLine&) const = default;
};

struct ProcessExit {
  std::optional<int32_t> ExitCode;
  StopRequest Requested = StopRequest::None;  // the stop requested when the exit was published

  bool operator==(const ProcessExit&) const = default;
};

class ProcessRun;

struct ProcessHostOptions {
  // The program's variables; null: EnvironmentSnapshot::Process().
  std::shared_ptr<const EnvironmentSnapshot> Environment;
  // The folder and variable lists added to every child; null: ExecutableResolver::Default().
  // Must outlive the host.
  const ExecutableResolver* Resolver = nullptr;
  // After a stop killed the tree, how long the reader waits for the output pipes to close.
  std::chrono::milliseconds DrainLimit{2000};
  size_t MaxLineBytes = kMaxLineBytes;
};

class ProcessHost {
 public:
  explicit ProcessHost(ProcessHostOptions options = {});

  // The variable that marks a run's processes: one value per run, set in its child's environment.
  static constexpr std::string_view RunMarkerVariable = "WRENFOLD_RUN";

  // Program-wide, once at start before any run: makes `folder` (created when missing) the place
  // of the run records, after ending what the recorded runs of programs that no longer run left
  // behind and removing their records. Records of a program that still runs are left alone.
  // Throws std::system_error when the folder cannot be made.
  static void RecordRunsIn(const std::filesystem::path& folder);

  // Ends the tree of every run not disposed yet (as a normal exit does), before an _exit.
  static void EndEveryRun();

  // Fragments that mark a variable name as secret, matched in the upper-cased name.
  static const std::vector<std::string_view>& SecretNameFragments();

  // Starts the child. Returns once it runs and its readers are started. Throws std::system_error
  // with the system's error, its message naming the program ("failed to start 'NAME': REASON",
  // NAME the command's Display, else its FileName), when it cannot be started (program missing or
  // not executable, working folder missing, out of descriptors or processes); nothing is left
  // running then.
  std::shared_ptr<ProcessRun> Start(const ProcessSpec& spec) const;

  // The child's environment from the parent's variables: a variable whose upper-cased name holds
  // a secret-name fragment is kept only when `passthrough` names it (letter case ignored); then
  // every override sets or removes its variable (exact name).
  static std::map<std::string, std::string> BuildEnvironment(
      const std::vector<EnvironmentSnapshot::Variable>& parent, const EnvOverrides& overrides,
      const std::vector<std::string>& passthrough);

  // The whole environment Start gives the child of `spec`, but for the run's marker:
  // BuildEnvironment over this host's environment; then each of the resolver's ExtraEnv variables
  // the child has not, or has empty; then, when any of ShellDirs, ExtraDirs and AgentDirs is not
  // empty, PATH = ShellDirs, the child's PATH so far, ExtraDirs, AgentDirs joined with ":" (empty
  // parts left out).
  std::map<std::string, std::string> ChildEnvironment(const ProcessSpec& spec) const;

 private:
  ProcessHostOptions options_;
};

// One started child. Created running by ProcessHost::Start; destroying it disposes it.
class ProcessRun {
 public:
  struct Impl;

  explicit ProcessRun(std::shared_ptr<Impl> impl);
  ~ProcessRun();
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  // The child's process id (also its process group and session id).
  int Pid() const;

  // Output lines of both streams; completed after the last line of both. One reader only.
  Channel<ProcessLine> Lines() const;

  // Completes once the child has exited, both streams have been read to their end (or cut off
  // by DrainLimit after a kill) and Lines has been completed. Never fails.
  Completion<ProcessExit> Exited() const;

  // `handler` is called on the reader thread once for every line, before the line is queued.
  // Handlers must be short and must not block; an exception they throw is ignored. Returns an id
  // for RemoveActivityHandler.
  int AddActivityHandler(std::function<void()> handler);
  void RemoveActivityHandler(int id);

  // Writes `line` and a line feed to standard input. Concurrent calls are served one at a time.
  // False when the child has exited, its input is closed (StdinText, a stop), the write failed, or
  // `stop` was requested while the child did not read.
  bool WriteLine(std::string_view line, std::stop_token stop = {});

  // Requests a stop and returns the run's single stop sequence, which completes once Exited has.
  // The first reason that is not None is the one published, and the first call's grace applies:
  // the input is closed and, with a grace and a reason, the stop signal sent to the group; then
  // after `grace` (none when zero) the tree is killed. Any number of calls from any thread return
  // the same completion.
  Completion<void> Stop(StopRequest reason, std::chrono::milliseconds grace);

  // The stop reason requested so far (None when none).
  StopRequest Requested() const;

  // Stops the child at once if it still runs (Cancel, no grace), waits for Exited, kills whatever
  // is left of its tree (even after a normal exit), reaps the child and closes every descriptor.
  // A run that had ended keeps the ProcessExit it published. A second call does nothing.
  void Dispose();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wf
