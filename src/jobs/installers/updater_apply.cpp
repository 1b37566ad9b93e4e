#include "jobs/installers/updater_apply.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <variant>

#include "base/async/stop.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/text/text.h"
#include "jobs/config/jobs_json.h"
#include "jobs/config/update_records.h"
#include "jobs/installers/updater_release.h"
#include "platform/known_folders.h"

extern char** environ;

namespace wf {

namespace stdfs = std::filesystem;

namespace swap_journal {

struct Entry {
  std::string Target;
  std::string Backup;
  bool operator==(const Entry&) const = default;
};

// The plan of one swap. State "swapping" until every file is in place, then "done".
struct Journal {
  std::string Base;
  std::string State;
  std::vector<Entry> Replaced;
  std::vector<std::string> Added;
  // Backups of an earlier swap that could not be deleted yet.
  std::vector<std::string> Leftover;
  bool operator==(const Journal&) const = default;
};

// The open trial of a swapped update: its version and the process that watches it.
struct Trial {
  std::string Version;
  int64_t Watcher = 0;
  bool operator==(const Trial&) const = default;
};

}  // namespace swap_journal

}  // namespace wf

template <>
struct wf::json::Binding<wf::swap_journal::Trial> {
  static constexpr std::string_view TypeName = "UpdateTrial";
  static constexpr auto Members =
      std::make_tuple(Field("version", &wf::swap_journal::Trial::Version),
                      Field("watcher", &wf::swap_journal::Trial::Watcher));
};

template <>
struct wf::json::Binding<wf::UpdateUndone> {
  static constexpr std::string_view TypeName = "UpdateUndone";
  static constexpr auto Members = std::make_tuple(Field("version", &wf::UpdateUndone::Version),
                                                  Field("reason", &wf::UpdateUndone::Reason));
};

template <>
struct wf::json::Binding<wf::swap_journal::Entry> {
  static constexpr std::string_view TypeName = "SwapBackup";
  static constexpr auto Members =
      std::make_tuple(Field("target", &wf::swap_journal::Entry::Target),
                      Field("backup", &wf::swap_journal::Entry::Backup));
};

template <>
struct wf::json::Binding<wf::swap_journal::Journal> {
  static constexpr std::string_view TypeName = "SwapJournal";
  static constexpr auto Members =
      std::make_tuple(Field("base", &wf::swap_journal::Journal::Base),
                      Field("state", &wf::swap_journal::Journal::State),
                      Field("replaced", &wf::swap_journal::Journal::Replaced),
                      Field("added", &wf::swap_journal::Journal::Added),
                      Field("leftover", &wf::swap_journal::Journal::Leftover));
};

namespace wf {

namespace {

using swap_journal::Journal;

constexpr std::string_view kSwapping = "swapping";
constexpr std::string_view kDone = "done";

[[noreturn]] void ThrowErrno(const std::string& what, const stdfs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

// Absolute, normal, without a trailing separator.
stdfs::path Normal(const stdfs::path& p) {
  stdfs::path out = stdfs::absolute(p).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

// True when `p` is written in normal form strictly below `base`.
bool StrictlyInside(const stdfs::path& base, const stdfs::path& p) {
  if (!p.is_absolute() || p.lexically_normal() != p) return false;
  const stdfs::path rel = p.lexically_relative(base);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

bool Exists(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A backup name the swap may have chosen for `target`: "<name>.old" or "<name>.<32 hex>.old".
bool IsBackupOf(const stdfs::path& target, const stdfs::path& backup) {
  if (backup.parent_path() != target.parent_path()) return false;
  const std::string name = target.filename().string();
  const std::string b = backup.filename().string();
  if (b == name + ".old") return true;
  if (b.size() != name.size() + 1 + 32 + 4 || !b.starts_with(name + ".") || !b.ends_with(".old"))
    return false;
  return std::all_of(b.begin() + static_cast<ptrdiff_t>(name.size()) + 1, b.end() - 4,
                     [](char c) { return text::IsAsciiHexDigit(c); });
}

// Journals are trusted only for paths inside their own folder, so a damaged or planted journal
// cannot make the clean-up delete or move anything else.
bool IsValid(const Journal& j) {
  const stdfs::path base(j.Base);
  if (!base.is_absolute() || Normal(base) != base) return false;
  if (j.State != kSwapping && j.State != kDone) return false;
  for (const auto& r : j.Replaced)
    if (!StrictlyInside(base, r.Target) || !IsBackupOf(r.Target, r.Backup)) return false;
  for (const auto& a : j.Added)
    if (!StrictlyInside(base, a)) return false;
  for (const auto& l : j.Leftover)
    if (!StrictlyInside(base, l) || !l.ends_with(".old")) return false;
  return true;
}

enum class JournalRead { Missing, Invalid, Valid };

JournalRead ReadJournal(const InstallPaths& paths, Journal& out) {
  const auto text = fs::TryReadFile(paths.Journal());
  if (!text) return Exists(paths.Journal()) ? JournalRead::Invalid : JournalRead::Missing;
  try {
    auto j = JobsJson::Read<Journal>(*text);
    if (!j || !IsValid(*j)) return JournalRead::Invalid;
    out = std::move(*j);
    return JournalRead::Valid;
  } catch (const std::exception&) {
    return JournalRead::Invalid;
  }
}

void WriteJournal(const InstallPaths& paths, const Journal& j) {
  stdfs::create_directories(paths.UpdatesRoot);
  fs::AtomicReplace(paths.Journal(), JobsJson::Write(j));
}

void RemoveJournal(const InstallPaths& paths) {
  std::error_code ignored;
  stdfs::remove(paths.Journal(), ignored);
}

stdfs::path TrialFile(const InstallPaths& paths) {
  return paths.UpdatesRoot / "trial.json";
}

stdfs::path UndoneFile(const stdfs::path& updatesRoot) {
  return updatesRoot / "undone.json";
}

std::optional<swap_journal::Trial> ReadTrial(const InstallPaths& paths) {
  const auto text = fs::TryReadFile(TrialFile(paths), fs::kSettingsFileMaxBytes);
  if (!text) return std::nullopt;
  try {
    return JobsJson::Read<swap_journal::Trial>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes the open trial for the caller: true for exactly one of the new copy and the watcher.
bool ClaimTrial(const InstallPaths& paths) {
  const stdfs::path claimed = paths.UpdatesRoot / ("trial." + crypto::RandomHex(8) + ".claimed");
  if (::rename(TrialFile(paths).c_str(), claimed.c_str()) != 0) return false;
  ::unlink(claimed.c_str());
  return true;
}

// Where a new file is written before it is renamed over its target.
stdfs::path TempFor(const stdfs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".wf-new");
}

fs::UniqueFd OpenFile(const stdfs::path& file, int flags, mode_t mode = 0) {
  fs::UniqueFd fd(fs::OpenRetry(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.Valid()) ThrowErrno("open", file);
  return fd;
}

// Copies a regular file to `to`, which must not exist, with the source's permission bits.
void CopyNew(const stdfs::path& from, const stdfs::path& to) {
  fs::UniqueFd in = OpenFile(from, O_RDONLY);
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) ThrowErrno("stat", from);
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ThrowErrno("copy", from);
  }
  const mode_t mode = st.st_mode & 0777;
  fs::UniqueFd out = OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, mode);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = fs::ReadRetry(in.Get(), buffer.data(), buffer.size());
    if (n < 0) ThrowErrno("read", from);
    if (n == 0) break;
    if (!fs::WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ThrowErrno("write", to);
    }
  }
  // The umask may have narrowed the bits at creation.
  if (::fchmod(out.Get(), mode) != 0) ThrowErrno("chmod", to);
}

// Keeps the target's bytes under the backup name: a hard link where the file system has them
// (instant, and the target name stays in place), else a copy.
void KeepBackup(const stdfs::path& target, const stdfs::path& backup) {
  if (::link(target.c_str(), backup.c_str()) == 0) return;
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP && errno != EMLINK && errno != ENOSYS)
    ThrowErrno("back up", target);
  CopyNew(target, backup);
}

void Rename(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("rename " + from.string() + " to", to);
}

// Undoes a swap as far as the journal goes: temporary files and added files deleted, every backup
// moved back over its target. Goes on past failures; returns the first one.
std::optional<std::string> Rollback(const Journal& j) {
  std::optional<std::string> problem;
  auto note = [&](const std::string& message) {
    if (!problem) problem = message;
  };
  std::error_code ec;
  for (const auto& r : j.Replaced)
    stdfs::remove(TempFor(r.Target), ec);
  for (const auto& a : j.Added) {
    stdfs::remove(TempFor(a), ec);
    if (!stdfs::remove(a, ec) && ec) note("remove " + a + ": " + ec.message());
  }
  for (const auto& r : j.Replaced) {
    if (!Exists(r.Backup)) continue;  // the swap never reached this file
    if (::rename(r.Backup.c_str(), r.Target.c_str()) != 0)
      note("restore " + r.Target + ": " + std::strerror(errno));
  }
  return problem;
}

// Deletes the backups a finished journal names; returns those that are still there.
std::vector<std::string> DeleteBackups(const Journal& j) {
  std::vector<std::string> left;
  auto remove = [&](const std::string& file) {
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec) left.push_back(file);
  };
  for (const auto& r : j.Replaced)
    remove(r.Backup);
  for (const auto& l : j.Leftover)
    remove(l);
  return left;
}

// Files below `root`, regular files only (links are not followed), sorted by relative path.
std::vector<stdfs::path> StagedFiles(const stdfs::path& root) {
  std::vector<stdfs::path> files;
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(root));
  }
  std::sort(files.begin(), files.end());
  return files;
}

stdfs::path BackupName(const stdfs::path& target) {
  stdfs::path backup = target;
  backup += ".old";
  if (!Exists(backup)) return backup;
  std::error_code ec;
  stdfs::remove(backup, ec);
  if (!ec) return backup;
  // A stale backup that cannot go (a folder of that name, no right to delete it).
  backup = target;
  backup += "." + crypto::RandomHex(32) + ".old";
  return backup;
}

std::optional<pid_t> ParsePid(std::string_view text) {
  text = text::Trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto value = text::ParseInt32(text);
  if (!value) return std::nullopt;
  return static_cast<pid_t>(*value);
}

stdfs::path SelfExecutable() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  return ec ? stdfs::path() : exe;
}

}  // namespace

InstallPaths InstallPaths::ForProcess() {
  const stdfs::path exe = SelfExecutable();
  if (exe.empty()) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "the program's own path is not available");
  }
  return {.BaseFolder = exe.parent_path(),
          .UpdatesRoot = stdfs::path(KnownFolders::ForProcess().LocalDir) / "updates"};
}

std::optional<std::string> UpdateBlocker(const stdfs::path& baseFolder,
                                         const UpdateHostInfo& host) {
  const auto environment = host.Environment ? host.Environment : EnvironmentSnapshot::Process();
  if (environment->Get("WRENFOLD_NO_AUTOUPDATE") == "1")
    return "disabled by WRENFOLD_NO_AUTOUPDATE";
  const stdfs::path exe = host.ExecutablePath ? *host.ExecutablePath : SelfExecutable();
  if (exe.empty() || exe.filename() != kProgramFileName) return "not running from wrenfold";
  std::error_code ec;
  stdfs::path base = stdfs::absolute(baseFolder, ec).lexically_normal();
  if (ec) base = baseFolder;
  for (stdfs::path dir = base;; dir = dir.parent_path()) {
    if (stdfs::exists(dir / "CMakeCache.txt", ec)) return "development build";
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  const stdfs::path probe = base / (".wf-write-" + crypto::RandomHex(8));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return "cannot write to " + base.string() +
           ": move Wrenfold to a folder you own (e.g. Documents)";
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

std::optional<std::string> SwapFiles(const stdfs::path& stagedFiles, const InstallPaths& paths,
                                     const SwapProbe& probe) {
  const std::string failed = "could not replace the app files: ";
  stdfs::path base, staged;
  try {
    base = Normal(paths.BaseFolder);
    staged = Normal(stagedFiles);
  } catch (const std::exception& e) {
    return failed + e.what();
  }
  struct stat st;
  if (::lstat((staged / kProgramFileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return "staged update is incomplete";

  CleanOldFiles(paths);
  Journal journal{.Base = base.string(), .State = std::string(kSwapping)};
  Journal earlier;
  switch (ReadJournal(paths, earlier)) {
    case JournalRead::Valid:
      // A finished swap whose backups could not all be deleted hands them on; an unfinished one
      // that could not be undone must not be overwritten.
      if (earlier.State != kDone) return failed + "an earlier update could not be undone";
      journal.Leftover = earlier.Leftover;
      break;
    case JournalRead::Invalid:
    case JournalRead::Missing:
      break;
  }

  std::vector<std::pair<stdfs::path, stdfs::path>> plan;  // staged file, target
  try {
    for (const stdfs::path& rel : StagedFiles(staged)) {
      const stdfs::path target = (base / rel).lexically_normal();
      if (!StrictlyInside(base, target)) continue;
      if (Exists(target))
        journal.Replaced.push_back({target.string(), BackupName(target).string()});
      else
        journal.Added.push_back(target.string());
      plan.emplace_back(staged / rel, target);
    }
    WriteJournal(paths, journal);
  } catch (const std::exception& e) {
    return failed + e.what();
  }

  try {
    size_t replaced = 0;
    for (const auto& [from, target] : plan) {
      if (probe) probe(target);
      stdfs::create_directories(target.parent_path());
      const stdfs::path temp = TempFor(target);
      std::error_code ignored;
      stdfs::remove(temp, ignored);
      CopyNew(from, temp);
      if (replaced < journal.Replaced.size() &&
          journal.Replaced[replaced].Target == target.string()) {
        KeepBackup(target, journal.Replaced[replaced].Backup);
        ++replaced;
      }
      Rename(temp, target);
    }
    // The new files reach the disk before the journal says they are in place.
    fs::UniqueFd dir = OpenFile(base, O_RDONLY | O_DIRECTORY);
    ::syncfs(dir.Get());
    journal.State = std::string(kDone);
    WriteJournal(paths, journal);
  } catch (const std::exception& e) {
    std::string message = failed + e.what();
    if (auto problem = Rollback(journal))
      message += " (undo incomplete: " + *problem + "; tried again at the next start)";
    else
      RemoveJournal(paths);
    return message;
  }
  return std::nullopt;
}

void CleanOldFiles(const InstallPaths& paths) {
  try {
    // The backups are the way back until the new copy has shown that it runs.
    if (Exists(TrialFile(paths))) return;
    Journal journal;
    switch (ReadJournal(paths, journal)) {
      case JournalRead::Missing:
        return;
      case JournalRead::Invalid:
        RemoveJournal(paths);
        return;
      case JournalRead::Valid:
        break;
    }
    if (journal.State != kDone) {
      if (!Rollback(journal)) RemoveJournal(paths);
      return;
    }
    std::vector<std::string> left = DeleteBackups(journal);
    if (left.empty()) {
      RemoveJournal(paths);
      return;
    }
    journal.Replaced.clear();
    journal.Added.clear();
    journal.Leftover = std::move(left);
    WriteJournal(paths, journal);
  } catch (const std::exception&) {
    // Whatever is left is tried again at the next start.
  }
}

void ClearStagedUpdate(const stdfs::path& updatesRoot) {
  if (auto ready = ReadyFile::Read(updatesRoot)) {
    ReadyFile::Clear(updatesRoot, *ready);
    return;
  }
  std::error_code ignored;
  stdfs::remove(ReadyFile::PathIn(updatesRoot), ignored);
}

namespace {

// The arguments without any "--after-update" and the argument after it.
std::vector<std::string> WithoutAfterUpdate(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--after-update") {
      ++i;
      continue;
    }
    out.push_back(arguments[i]);
  }
  return out;
}

// Runs the restored program in this process's place; returns only when that fails.
void ExecRestored(const UpdateStartup& startup) {
  std::string exe;
  try {
    exe = (Normal(startup.Paths.BaseFolder) / kProgramFileName).string();
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> args = WithoutAfterUpdate(startup.Arguments);
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The signals this process blocked for its watcher thread are not the new image's business.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::fflush(nullptr);
  ::execv(exe.c_str(), argv.data());
}

}  // namespace

std::vector<std::string> RestartArguments(const std::vector<std::string>& arguments, pid_t pid) {
  std::vector<std::string> out = WithoutAfterUpdate(arguments);
  out.push_back("--after-update");
  out.push_back(std::to_string(pid));
  return out;
}

namespace {

// Starts <base>/wrenfold as RestartProgram describes; the child's id, or the system's reason.
std::variant<pid_t, std::string> SpawnProgram(const stdfs::path& baseFolder,
                                              const std::vector<std::string>& arguments) {
  stdfs::path base;
  try {
    base = Normal(baseFolder);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  const std::string exe = (base / kProgramFileName).string();
  std::vector<std::string> args = RestartArguments(arguments, ::getpid());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // A session of its own and default signal handling: the new copy must not end with this
  // process's session or inherit its ignored SIGPIPE. No parent-death signal is asked for.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, base.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));
  return pid;
}

// Reaped in the background, so a process that lives on never keeps a finished child around.
void ReapLater(pid_t pid) {
  std::thread([pid] { fs::RetryOnEintr([pid] { return ::waitpid(pid, nullptr, 0); }); }).detach();
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts the swapped-in copy and waits for it to claim its trial. Nullopt when it did; else why
// it did not, with the trial claimed by this process and the new copy ended.
std::optional<std::string> WatchNewCopy(const UpdateStartup& startup) {
  const InstallPaths& paths = startup.Paths;
  auto spawned = SpawnProgram(paths.BaseFolder, startup.Arguments);
  std::optional<std::string> reason;
  if (const auto* error = std::get_if<std::string>(&spawned)) {
    reason = "the new version could not be started: " + *error;
  } else {
    const pid_t pid = std::get<pid_t>(spawned);
    const Deadline deadline = Deadline::After(startup.TrialLimit);
    for (;;) {
      int status = 0;
      const pid_t ended = fs::RetryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
      if (!Exists(TrialFile(paths))) {
        if (ended != pid) ReapLater(pid);
        return std::nullopt;  // claimed by the new copy
      }
      if (ended == pid) {
        reason = "the new version ended at once (" + ExitText(status) + ")";
        break;
      }
      if (deadline.Expired()) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(startup.TrialLimit).count();
        reason = "the new version did not start within " + std::to_string(seconds) + " s";
        if (!ClaimTrial(paths)) {
          ReapLater(pid);
          return std::nullopt;  // it claimed the trial at the last moment
        }
        // Its own session: the group holds whatever it started.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        fs::RetryOnEintr([&] { return ::waitpid(pid, nullptr, 0); });
        return reason;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!ClaimTrial(paths)) return std::nullopt;
  return reason;
}

void WriteUndone(const stdfs::path& updatesRoot, const UpdateUndone& undone) {
  try {
    stdfs::create_directories(updatesRoot);
    fs::AtomicReplace(UndoneFile(updatesRoot), JobsJson::Write(undone));
  } catch (const std::exception&) {
    // The old program runs either way; only the explanation is missing.
  }
}

// Puts the old files back after a failed trial and says why the update was undone.
void UndoTrial(const UpdateStartup& startup, const std::string& version,
               const std::string& reason) {
  const InstallPaths& paths = startup.Paths;
  Journal journal;
  if (ReadJournal(paths, journal) == JournalRead::Valid) {
    // Marked unfinished first, so a rollback that stops halfway is finished by the next start
    // instead of its backups being deleted.
    journal.State = std::string(kSwapping);
    try {
      WriteJournal(paths, journal);
    } catch (const std::exception&) {
    }
    if (!Rollback(journal)) RemoveJournal(paths);
  }
  WriteUndone(paths.UpdatesRoot, {.Version = version, .Reason = reason});
}

}  // namespace

std::optional<std::string> RestartProgram(const stdfs::path& baseFolder,
                                          const std::vector<std::string>& arguments) {
  auto spawned = SpawnProgram(baseFolder, arguments);
  if (const auto* error = std::get_if<std::string>(&spawned)) return "could not restart: " + *error;
  ReapLater(std::get<pid_t>(spawned));
  return std::nullopt;
}

std::optional<UpdateUndone> ReadUndone(const stdfs::path& updatesRoot) {
  const auto text = fs::TryReadFile(UndoneFile(updatesRoot), fs::kSettingsFileMaxBytes);
  if (!text) return std::nullopt;
  try {
    return JobsJson::Read<UpdateUndone>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

StartConfirmation ConfirmUpdateStarted(const InstallPaths& paths, std::string_view currentVersion) {
  const auto trial = ReadTrial(paths);
  // Only the version on trial claims it ("v1.2.0" and "1.2.0" are one), not another copy of the
  // old program that happens to start meanwhile.
  if (!trial || VersionFromTag(trial->Version) != VersionFromTag(currentVersion))
    return StartConfirmation::NoTrial;
  // Lost only when the watcher gave up in the same moment; it ends this copy itself otherwise.
  if (!ClaimTrial(paths)) return StartConfirmation::Undone;
  std::error_code ignored;
  stdfs::remove(UndoneFile(paths.UpdatesRoot), ignored);
  CleanOldFiles(paths);
  return StartConfirmation::Confirmed;
}

bool WaitForProcessExit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  const Deadline deadline = Deadline::After(limit);
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (raw < 0) {
    if (errno == ESRCH) return true;
    // No pidfd on this kernel: ask for the process now and then.
    for (;;) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      if (deadline.Expired()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  fs::UniqueFd fd(raw);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline.Remaining()).count();
    pollfd p{.fd = fd.Get(), .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // cannot be waited for: go on
    if (deadline.Expired()) return false;
  }
}

bool RunUpdateStartup(std::string_view currentVersion, const std::vector<std::string>& arguments,
                      std::function<std::optional<std::string>(std::string_view)> flag) {
  try {
    return RunUpdateStartup({.CurrentVersion = std::string(currentVersion),
                             .Paths = InstallPaths::ForProcess(),
                             .Arguments = arguments,
                             .Flag = std::move(flag),
                             .ExecAfterUndo = true});
  } catch (const std::exception&) {
    return false;
  }
}

bool RunUpdateStartup(const UpdateStartup& startup) {
  try {
    if (startup.Flag) {
      if (auto value = startup.Flag("after-update")) {
        // The watcher of this copy's trial stays until the trial is claimed: not waited for.
        const auto trial = ReadTrial(startup.Paths);
        if (auto pid = ParsePid(*value);
            pid && *pid != ::getpid() && !(trial && trial->Watcher == *pid))
          WaitForProcessExit(*pid, startup.WaitLimit);
      }
    }
    CleanOldFiles(startup.Paths);
    if (UpdateBlocker(startup.Paths.BaseFolder, startup.Host)) return false;
    const auto ready = ReadyFile::Read(startup.Paths.UpdatesRoot);
    if (!ready) return false;
    if (!UpdateChecker::IsNewer(startup.CurrentVersion, VersionFromTag(ready->Version))) {
      ClearStagedUpdate(startup.Paths.UpdatesRoot);
      return false;
    }
    if (auto failure = SwapFiles(ready->Dir, startup.Paths)) {
      // ready.json stays, so the next start tries again; the person sees why meanwhile.
      WriteUndone(startup.Paths.UpdatesRoot, {.Version = ready->Version, .Reason = *failure});
      return false;
    }
    ClearStagedUpdate(startup.Paths.UpdatesRoot);
    try {
      fs::AtomicReplace(
          TrialFile(startup.Paths),
          JobsJson::Write(swap_journal::Trial{.Version = ready->Version, .Watcher = ::getpid()}));
    } catch (const std::exception& e) {
      // Without a trial nobody could undo a new copy that cannot run: it is not started.
      UndoTrial(startup, ready->Version,
                std::string("the update's trial could not be recorded: ") + e.what());
      return false;
    }
    if (auto reason = WatchNewCopy(startup)) {
      UndoTrial(startup, ready->Version, *reason);
      if (startup.ExecAfterUndo) ExecRestored(startup);
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace wf
