#pragma once

// Putting a staged update in place: the blocker test, the file swap with its journal, the restart
// of the new copy, and the start-up hook that finishes an update in the next process.
//
// Swap: every file of the staged folder replaces its namesake in the program's folder. Before
// anything is touched, the whole plan (each replaced file with its backup name, each added file)
// is written to a journal ("swap.json" in the updates folder). Each file is then written beside its
// target under a temporary name, the target is kept as "<name>.old" (a hard link to the same
// bytes, so the target name never goes missing) and the new file is renamed over the target. The
// journal is marked done at the end. A swap that fails is rolled back at once; one that was cut off
// (the process died) is rolled back by the next start. The backups of a finished swap are deleted
// by the next start; only the backups a journal names are ever deleted.
//
// Restart: the new copy is started directly (no shell, no process host) in a session of its own,
// without a parent-death signal, so it outlives the process that started it.
//
// Trial: a swapped update is kept only once the new copy has shown that it runs. The start-up hook
// that swapped writes "trial.json" (the version and its own id) in the updates folder, starts the
// new copy and watches it: the new copy claims the trial once its server is up
// (ConfirmUpdateStarted), which lets the watcher end and the backups go. When the new copy cannot
// be started, ends first, or does not claim the trial within the time limit, the watcher claims it
// instead, puts the old files back, records why in "undone.json" and runs the restored program in
// its own place (see ExecAfterUndo).
// Both claims rename trial.json, so exactly one side wins. While a trial is open, the clean-up
// leaves the backups alone.
//
// Threads: every function may run on any thread; two swaps of one program folder must not run at
// once (the caller serialises applies; the start-up hook runs before any service exists).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace wf {

// The program's executable name inside its folder and inside a release.
inline constexpr std::string_view kProgramFileName = "wrenfold";

// Where the program lives and where the updater keeps its records.
struct InstallPaths {
  std::filesystem::path BaseFolder;   // holds the running executable
  std::filesystem::path UpdatesRoot;  // ready.json, staging folders, the swap journal

  std::filesystem::path Journal() const { return UpdatesRoot / "swap.json"; }

  // This process's folder and "updates" in the local data folder "Wrenfold". Throws
  // std::system_error when the executable's path cannot be read.
  static InstallPaths ForProcess();
};

// What the blocker test looks at besides the folder.
struct UpdateHostInfo {
  // Null: EnvironmentSnapshot::Process().
  std::shared_ptr<const EnvironmentSnapshot> Environment;
  // Nullopt: this process's executable (/proc/self/exe); an empty path: not available.
  std::optional<std::filesystem::path> ExecutablePath;
};

// Why self-update cannot work for the program in `baseFolder`, or nullopt when it can:
// "disabled by WRENFOLD_NO_AUTOUPDATE" (the variable is exactly "1"), "not running from wrenfold",
// "development build" (a CMakeCache.txt in the folder or a parent), or "cannot write to <folder>:
// ..." (a test file cannot be made there). Asked afresh on every call.
std::optional<std::string> UpdateBlocker(const std::filesystem::path& baseFolder,
                                         const UpdateHostInfo& host);

// Test seam of the swap: called before each file is put in place, with its target.
using SwapProbe = std::function<void(const std::filesystem::path& target)>;

// Copies the staged files over the program's files as described above. Nullopt on success, else
// "staged update is incomplete" (no executable; nothing touched) or "could not replace the app
// files: <reason>" (rolled back). An earlier journal is finished first.
std::optional<std::string> SwapFiles(const std::filesystem::path& stagedFiles,
                                     const InstallPaths& paths, const SwapProbe& probe = {});

// Finishes the journal of an earlier swap: an unfinished one is rolled back, the backups of a
// finished one are deleted. The journal goes once nothing is left to do; a file that cannot be
// restored or deleted keeps it for the next start. Never throws.
void CleanOldFiles(const InstallPaths& paths);

// Forgets the staged update: its version folder, then ready.json. Failures end it silently.
void ClearStagedUpdate(const std::filesystem::path& updatesRoot);

// The arguments of the restarted copy: every "--after-update" with the argument after it
// removed, then "--after-update" and `pid`.
std::vector<std::string> RestartArguments(const std::vector<std::string>& arguments, pid_t pid);

// Starts <base>/wrenfold with RestartArguments(arguments, this process's id) in the base folder.
// Nullopt when it started, else "could not restart: <reason>".
std::optional<std::string> RestartProgram(const std::filesystem::path& baseFolder,
                                          const std::vector<std::string>& arguments);

// Waits until process `pid` has ended, at most `limit`. True when it ended (or never existed),
// false when the limit ran out. Uses a pidfd; polls when the kernel offers none.
bool WaitForProcessExit(pid_t pid, std::chrono::milliseconds limit);

// Why an installed update was undone: kept in "undone.json" in the updates folder.
struct UpdateUndone {
  std::string Version;
  std::string Reason;
  bool operator==(const UpdateUndone&) const = default;
};

// The record of the last undone update; nullopt when there is none or it cannot be read.
std::optional<UpdateUndone> ReadUndone(const std::filesystem::path& updatesRoot);

enum class StartConfirmation {
  NoTrial,    // no update of this version is on trial: nothing to do
  Confirmed,  // the trial was claimed: the update stays and its backups are deleted
  Undone,     // the watcher gave up first and put the old files back: this copy must end
};

// Called by a program of `currentVersion` once its server is up.
StartConfirmation ConfirmUpdateStarted(const InstallPaths& paths, std::string_view currentVersion);

// Everything the start-up hook needs.
struct UpdateStartup {
  std::string CurrentVersion;
  InstallPaths Paths;
  // The program's arguments without the program path.
  std::vector<std::string> Arguments;
  // The last value of a double-dash option by its name ("after-update"), or nullopt.
  std::function<std::optional<std::string>(std::string_view name)> Flag;
  UpdateHostInfo Host;
  std::chrono::milliseconds WaitLimit{20'000};
  // How long the new copy has to claim its trial.
  std::chrono::milliseconds TrialLimit{60'000};
  // After an undone update, run the restored program in this process's place (the same id,
  // arguments and streams): this process's own file was replaced meanwhile, and the program must
  // run from its file again. When that fails, or when off (tests), the hook answers false.
  bool ExecAfterUndo = false;
};

// The start-up hook of `app` and `serve`: waits for the process named by --after-update (unless it
// is the watcher of this copy's trial), finishes the last swap's journal, and installs a staged
// update newer than this version, watching the new copy's start as described above. True means the
// new copy runs and the caller must exit at once with code 0; false after an undone update too,
// and the caller goes on as this (old) program. Never throws.
bool RunUpdateStartup(const UpdateStartup& startup);

// The same for this process (InstallPaths::ForProcess(), its own environment and executable, and
// ExecAfterUndo): the one call the entry point makes before `app` or `serve` builds anything.
bool RunUpdateStartup(std::string_view currentVersion, const std::vector<std::string>& arguments,
                      std::function<std::optional<std::string>(std::string_view name)> flag);

}  // namespace wf
