#include "platform/process_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/async/change_handlers.h"
#include "base/async/stop.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/text/text.h"
#include "platform/child_spawn.h"
#include "platform/process_tree.h"

namespace wf {
namespace {

using Clock = std::chrono::steady_clock;

// How often the exit is polled when the kernel offers no pidfd.
constexpr std::chrono::milliseconds kExitPollInterval{20};
// How long a blocked standard-input write sleeps before it looks at stop requests again.
constexpr int kStdinPollMs = 50;
constexpr size_t kReadChunk = 64 * 1024;

[[noreturn]] void ThrowErrno() {
  throw std::system_error(errno, std::system_category());
}

// Descriptors 0 to 2 may be free in this program (a daemon closed them); a pipe end landing there
// would be clobbered while the child's standard streams are set up, so every end is moved above.
fs::UniqueFd AboveStdStreams(int fd) {
  if (fd > 2) return fs::UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  if (moved < 0) throw std::system_error(error, std::system_category());
  return fs::UniqueFd(moved);
}

struct Pipe {
  fs::UniqueFd Read;
  fs::UniqueFd Write;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) ThrowErrno();
  fs::UniqueFd read(fds[0]);
  fs::UniqueFd write(fds[1]);
  Pipe pipe;
  pipe.Read = AboveStdStreams(read.Release());
  pipe.Write = AboveStdStreams(write.Release());
  return pipe;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) ThrowErrno();
}

void WaitReaped(pid_t pid) {
  fs::RetryOnEintr([pid] { return ::waitpid(pid, nullptr, 0); });
}

// What tells a run's processes apart from every other process: the group and session its child
// leads, the marker every descendant inherits in its environment, and the pipes of its standard
// streams. Only processes started no earlier than the child can be of the run.
struct RunIdentity {
  pid_t Leader = 0;  // 0: the group and session are not (or no longer) the run's
  uint64_t StartTime = 0;
  std::string Marker;             // the value of RunMarkerVariable
  std::vector<ino_t> PipeInodes;  // the ends the program keeps
  std::filesystem::path Record;   // the run's record file; empty: none
};

std::optional<uint64_t> StartTimeOf(pid_t pid) {
  auto entry = ReadProcess(pid);
  if (!entry) return std::nullopt;
  return entry->StartTime;
}

pid_t ParentOf(pid_t pid) {
  auto entry = ReadProcess(pid);
  return entry ? entry->ParentPid : 0;
}

// Kills what is left of a run: its group and session, their descendants, and every process that
// carries its marker or holds one of its pipes, with their descendants.
std::vector<pid_t> KillRun(const RunIdentity& run) {
  const std::string entry = std::string(ProcessHost::RunMarkerVariable) + "=" + run.Marker;
  std::map<pid_t, bool> decided;  // each process is looked at once per kill, not once per sweep
  return KillProcessTree(
      run.Leader,
      [&](pid_t pid) {
        auto [it, fresh] = decided.try_emplace(pid, false);
        if (fresh) {
          // A child of this program between its fork and its exec still holds every descriptor
          // of the program, the run's pipe ends among them; a run's own holders descend from its
          // child instead.
          it->second = (!run.Marker.empty() && HasEnvironmentEntry(pid, entry)) ||
                       (!run.PipeInodes.empty() && HoldsInode(pid, run.PipeInodes) &&
                        ParentOf(pid) != ::getpid());
        }
        return it->second;
      },
      run.StartTime);
}

// The children the host started and has not reaped yet, and where runs are recorded. Spawning
// holds the lock, so a child is never seen before it is listed here.
struct Leaders {
  std::mutex Mu;
  std::map<pid_t, std::shared_ptr<const RunIdentity>> Live;  // guarded by Mu
  std::filesystem::path RecordFolder;                        // guarded by Mu; empty: no records
  std::string RecordHeader;  // guarded by Mu: the boot and this program, first lines of a record

  static Leaders& Instance() {
    static Leaders* leaders = new Leaders();  // used by the exit hook after static teardown began
    return *leaders;
  }
};

// Unique within this program (the counter) and across programs (the random part).
std::string NewMarker() {
  static const std::string prefix = crypto::RandomHex(16);
  static std::atomic<uint64_t> next{1};
  return prefix + "-" + std::to_string(next.fetch_add(1));
}

std::string BootId() {
  auto id = fs::TryReadFile("/proc/sys/kernel/random/boot_id", 256);
  return id ? std::string(text::Trim(*id)) : std::string();
}

// A record: "wrenfold-run 1", the boot id, "PROGRAM_PID PROGRAM_START", "LEADER LEADER_START",
// the marker; one a line.
constexpr std::string_view kRecordTag = "wrenfold-run 1";
constexpr std::string_view kRecordExtension = ".run";

void RemoveRecord(const RunIdentity& run) {
  if (run.Record.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(run.Record, ignored);
}

// Caller holds Leaders::Mu. Best effort: a run whose record cannot be written still runs, and
// still ends with the program when it exits normally; only a crash would leave it unfound.
void WriteRecordLocked(const Leaders& leaders, RunIdentity& run) {
  std::string text = std::string(kRecordTag) + "\n" + leaders.RecordHeader +
                     std::to_string(run.Leader) + " " + std::to_string(run.StartTime) + "\n" +
                     run.Marker + "\n";
  // A new file of a name no other run has (the marker), written whole before the child can be
  // left behind by a crash; no flush to disk: only the program's crash has to be survived, and
  // the start of every run waits for this write.
  fs::UniqueFd fd(
      ::open(run.Record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    run.Record.clear();
  } else if (!fs::WriteAll(fd.Get(), text)) {
    ::unlink(run.Record.c_str());
    run.Record.clear();
  }
}

struct RunRecord {
  std::string Boot;
  pid_t Program = 0;
  uint64_t ProgramStart = 0;
  RunIdentity Run;
};

std::optional<RunRecord> ParseRecord(std::string_view text) {
  auto lines = text::Split(text, '\n');
  if (lines.size() < 5 || lines[0] != kRecordTag) return std::nullopt;
  auto program = text::Split(lines[2], ' ');
  auto leader = text::Split(lines[3], ' ');
  if (program.size() != 2 || leader.size() != 2) return std::nullopt;
  auto programPid = text::ParseInt32(program[0]);
  auto programStart = text::ParseInt64(program[1]);
  auto leaderPid = text::ParseInt32(leader[0]);
  auto leaderStart = text::ParseInt64(leader[1]);
  if (!programPid || !programStart || !leaderPid || !leaderStart || lines[4].empty())
    return std::nullopt;
  RunRecord record;
  record.Boot = std::string(lines[1]);
  record.Program = *programPid;
  record.ProgramStart = static_cast<uint64_t>(*programStart);
  record.Run.Leader = *leaderPid;
  record.Run.StartTime = static_cast<uint64_t>(*leaderStart);
  record.Run.Marker = std::string(lines[4]);
  return record;
}

// Ends what the run of a program that no longer runs left behind. Its child had the parent-death
// signal, so its id names the old group and session only while no process holds that id; one that
// does without the run's marker took the id over, and then only the marker tells the run's own.
void EndLeftover(RunIdentity run) {
  const std::string entry = std::string(ProcessHost::RunMarkerVariable) + "=" + run.Marker;
  if (run.Leader <= 1 || (StartTimeOf(run.Leader) && !HasEnvironmentEntry(run.Leader, entry)))
    run.Leader = 0;
  KillRun(run);
}

// On a normal exit nothing the program started may outlive it (a killed program's children end
// through their parent-death signal; what they left is ended by the next start, from the
// records).
pid_t hookOwner = 0;  // the process that set the hook; a forked copy must not end its trees

void EndEveryRunOfThisProgram() {
  if (::getpid() != hookOwner) return;
  Leaders& leaders = Leaders::Instance();
  // A thread stuck with the lock must not hang the exit: after a while, go on without the list.
  std::unique_lock lock(leaders.Mu, std::try_to_lock);
  for (int attempt = 0; attempt < 100 && !lock.owns_lock(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.try_lock();
  }
  if (!lock.owns_lock()) return;
  for (const auto& [leader, run] : leaders.Live) {
    KillRun(*run);
    RemoveRecord(*run);
  }
}

ino_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

struct ProcessRun::Impl : std::enable_shared_from_this<ProcessRun::Impl> {
  pid_t Pid = 0;  // set before Spawn becomes Running
  // The reader starts before the child, so its start-up is off the path to the first line.
  enum class SpawnState : int { Spawning, Running, Failed };
  std::atomic<SpawnState> Spawn{SpawnState::Spawning};
  std::shared_ptr<const RunIdentity> Identity;  // set with Pid
  fs::UniqueFd PidFd;     // readable once the child has exited; invalid when the kernel has none
  fs::UniqueFd StdoutFd;  // used by the pump thread only
  fs::UniqueFd StderrFd;  // used by the pump thread only
  fs::UniqueFd WakeFd;    // eventfd that wakes the pump (stop, input closed)
  std::chrono::milliseconds DrainLimit{0};
  size_t MaxLineBytes = kMaxLineBytes;
  int StopSignal = SIGTERM;

  Channel<ProcessLine> Lines;
  Completion<ProcessExit> Exited;
  Completion<void> GraceCut;  // ends a stop's grace early (the exit, or a disposal)
  std::atomic<int32_t> Requested{0};
  std::atomic<bool> Killed{false};

  std::mutex StdinMu;        // serialises every use of the child's input
  fs::UniqueFd StdinFd;      // guarded by StdinMu
  std::string PendingStdin;  // guarded by StdinMu: the part of StdinText not written yet
  std::atomic<bool> HasPendingStdin{false};
  std::atomic<bool> StdinClosing{false};

  // A handler's failure must not stop the output from being read, which the list ensures.
  ChangeHandlers Activity;

  std::mutex StopMu;
  std::optional<Completion<void>> StopDone;  // guarded by StopMu
  std::jthread StopThread;                   // guarded by StopMu
  bool InGrace = false;                      // guarded by StopMu
  bool Signalled = false;                    // guarded by StopMu
  bool Reaped = false;                       // guarded by StopMu: the pid may name another process

  std::mutex DisposeMu;
  bool Disposed = false;  // guarded by DisposeMu

  std::jthread PumpThread;

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(WakeFd.Get(), &one, sizeof one);
  }

  // Writes what it can of PendingStdin without blocking; closes the input once all is written or
  // the child cannot take it. Caller holds StdinMu.
  void WritePendingLocked() {
    while (!PendingStdin.empty() && StdinFd.Valid()) {
      ssize_t n = ::write(StdinFd.Get(), PendingStdin.data(), PendingStdin.size());
      if (n > 0) {
        PendingStdin.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        break;  // the child closed its input or ended: the rest is dropped
      }
    }
    PendingStdin.clear();
    HasPendingStdin = false;
    StdinFd.Reset();
  }

  void CloseStdin() {
    StdinClosing = true;
    {
      std::lock_guard lock(StdinMu);
      PendingStdin.clear();
      HasPendingStdin = false;
      StdinFd.Reset();
    }
    Wake();
  }

  // Sends the stop signal to the group once, while a grace runs for a stop with a reason.
  // Caller holds StopMu.
  void SignalLocked() {
    if (Signalled || !InGrace || Reaped || StopSignal <= 0 || Requested.load() == 0) return;
    Signalled = true;
    ::kill(-Pid, StopSignal);
  }

  std::vector<pid_t> KillTree() { return KillRun(*Identity); }

  void Publish(ProcessExit exit);
  void Pump();
  void StopSequence(std::chrono::milliseconds grace);
};

// Continuations of Exited must not run on the reader thread: one that drops the last reference
// to the run would dispose it there, and the run would join its own thread. So the exit is
// published from a short-lived thread of its own, which owns a reference until it is done.
void ProcessRun::Impl::Publish(ProcessExit exit) {
  try {
    std::thread([self = shared_from_this(), exit] {
      self->Exited.TrySet(exit);
      self->GraceCut.TrySet();
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: publishing here still beats never publishing.
    Exited.TrySet(exit);
    GraceCut.TrySet();
  }
}

void ProcessRun::Impl::Pump() {
  struct Stream {
    fs::UniqueFd* Fd;
    bool IsStderr;
    LineSplitter Splitter;
  };
  Stream streams[2] = {{&StdoutFd, false, LineSplitter(MaxLineBytes)},
                       {&StderrFd, true, LineSplitter(MaxLineBytes)}};
  // The lines of one read are split first and queued together: a reader woken by the first
  // finds the rest waiting, instead of being woken once per line.
  std::vector<ProcessLine> batch;
  auto collect = [&batch](bool isStderr) {
    return [&batch, isStderr](std::string line) {
      batch.push_back(ProcessLine{.IsStderr = isStderr, .Text = std::move(line)});
    };
  };
  const LineSplitter::LineHandler collectOut = collect(false);
  const LineSplitter::LineHandler collectErr = collect(true);
  auto flush = [&] {
    if (batch.empty()) return;
    // Every line's handlers run before the line is queued.
    Activity.RaiseTimes(batch.size());
    Lines.TryWriteAll(batch);
  };
  auto endStream = [&](Stream& stream) {
    stream.Splitter.Finish(stream.IsStderr ? collectErr : collectOut);
    stream.Fd->Reset();
    flush();
  };

  bool childDone = false;
  std::optional<siginfo_t> status;
  std::optional<Clock::time_point> drainDeadline;
  std::vector<char> buffer(kReadChunk);

  auto checkExit = [&] {
    siginfo_t info{};
    const int rc = fs::RetryOnEintr([&] {
      return ::waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT);
    });
    if (rc == 0 && info.si_pid == Pid) {
      childDone = true;
      status = info;
    } else if (rc < 0) {
      childDone = true;  // not ours to wait for any more (reaped elsewhere): the code is unknown
    }
  };

  while (true) {
    const SpawnState spawn = Spawn.load(std::memory_order_acquire);
    if (spawn == SpawnState::Failed) {
      Lines.Complete();
      return;  // no run was made: nothing to publish
    }
    const bool running = spawn == SpawnState::Running;
    bool outOpen = StdoutFd.Valid();
    bool errOpen = StderrFd.Valid();
    if (childDone && !outOpen && !errOpen) break;
    if (!drainDeadline && Killed) drainDeadline = Clock::now() + DrainLimit;
    if (childDone && drainDeadline && Clock::now() >= *drainDeadline) break;

    pollfd fds[5];
    nfds_t count = 0;
    int outIndex = -1, errIndex = -1, pidIndex = -1, stdinIndex = -1;
    if (outOpen) {
      outIndex = static_cast<int>(count);
      fds[count++] = {StdoutFd.Get(), POLLIN, 0};
    }
    if (errOpen) {
      errIndex = static_cast<int>(count);
      fds[count++] = {StderrFd.Get(), POLLIN, 0};
    }
    if (running && !childDone && PidFd.Valid()) {
      pidIndex = static_cast<int>(count);
      fds[count++] = {PidFd.Get(), POLLIN, 0};
    }
    int wakeIndex = static_cast<int>(count);
    fds[count++] = {WakeFd.Get(), POLLIN, 0};
    int pendingFd = -1;
    if (HasPendingStdin) {
      std::lock_guard lock(StdinMu);
      pendingFd = StdinFd.Get();
    }
    if (pendingFd >= 0) {
      stdinIndex = static_cast<int>(count);
      fds[count++] = {pendingFd, POLLOUT, 0};
    }

    auto timeout = Clock::duration::max();
    if (running && !childDone && !PidFd.Valid()) timeout = kExitPollInterval;
    if (drainDeadline) timeout = std::min(timeout, *drainDeadline - Clock::now());
    int timeoutMs = -1;
    if (timeout != Clock::duration::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }

    int ready = ::poll(fds, count, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // poll cannot fail otherwise with these arguments; avoid spinning if it ever does.
      std::this_thread::sleep_for(kExitPollInterval);
    }

    if (fds[wakeIndex].revents & POLLIN) {
      uint64_t value;
      [[maybe_unused]] auto got = ::read(WakeFd.Get(), &value, sizeof value);
    }
    for (int index : {outIndex, errIndex}) {
      if (index < 0 || fds[index].revents == 0) continue;
      Stream& stream = streams[index == outIndex ? 0 : 1];
      ssize_t got = ::read(stream.Fd->Get(), buffer.data(), buffer.size());
      if (got > 0) {
        stream.Splitter.Feed(std::string_view(buffer.data(), static_cast<size_t>(got)),
                             stream.IsStderr ? collectErr : collectOut);
        flush();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        endStream(stream);  // end of stream, or a read error that counts as one
      }
    }
    if (stdinIndex >= 0 && fds[stdinIndex].revents != 0) {
      std::lock_guard lock(StdinMu);
      if (StdinFd.Get() == pendingFd) WritePendingLocked();
    }
    if (running && !childDone && (pidIndex >= 0 ? fds[pidIndex].revents != 0 : true)) {
      checkExit();
    }
  }

  // Whatever is still open was cut off by the drain limit; its partial line is still delivered.
  for (auto& stream : streams) {
    if (stream.Fd->Valid()) endStream(stream);
  }
  Lines.Complete();

  std::optional<int32_t> code;
  if (status) {
    if (status->si_code == CLD_EXITED) {
      code = status->si_status;
    } else if (status->si_code == CLD_KILLED || status->si_code == CLD_DUMPED) {
      code = 128 + status->si_status;
    }
  }
  Publish(ProcessExit{.ExitCode = code, .Requested = static_cast<StopRequest>(Requested.load())});
}

void ProcessRun::Impl::StopSequence(std::chrono::milliseconds grace) {
  if (Exited.IsSettled()) return;
  CloseStdin();
  if (grace > std::chrono::milliseconds::zero()) {
    {
      std::lock_guard lock(StopMu);
      InGrace = true;
      SignalLocked();
    }
    GraceCut.WaitFor(grace);
    {
      std::lock_guard lock(StopMu);
      InGrace = false;
    }
    if (Exited.IsSettled()) return;
  }
  KillTree();
  Killed = true;
  Wake();
  Exited.Wait();
}

ProcessRun::ProcessRun(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProcessRun::~ProcessRun() {
  Dispose();
}

int ProcessRun::Pid() const {
  return impl_->Pid;
}

Channel<ProcessLine> ProcessRun::Lines() const {
  return impl_->Lines;
}

Completion<ProcessExit> ProcessRun::Exited() const {
  return impl_->Exited;
}

int ProcessRun::AddActivityHandler(std::function<void()> handler) {
  return impl_->Activity.Subscribe(std::move(handler));
}

void ProcessRun::RemoveActivityHandler(int id) {
  impl_->Activity.Unsubscribe(id);
}

bool ProcessRun::WriteLine(std::string_view line, std::stop_token stop) {
  Impl& run = *impl_;
  std::lock_guard lock(run.StdinMu);
  if (run.Exited.IsSettled() || !run.StdinFd.Valid() || run.StdinClosing || run.HasPendingStdin) {
    return false;
  }
  std::string data(line);
  data.push_back('\n');
  size_t offset = 0;
  while (offset < data.size()) {
    ssize_t n = ::write(run.StdinFd.Get(), data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The child is not reading: wait, but keep answering stops and the end of the child.
      if (run.StdinClosing || stop.stop_requested() || run.Exited.IsSettled()) return false;
      pollfd fd{run.StdinFd.Get(), POLLOUT, 0};
      ::poll(&fd, 1, kStdinPollMs);
      continue;
    }
    return false;
  }
  return true;
}

Completion<void> ProcessRun::Stop(StopRequest reason, std::chrono::milliseconds grace) {
  Impl& run = *impl_;
  if (reason != StopRequest::None) {
    int32_t none = 0;
    run.Requested.compare_exchange_strong(none, static_cast<int32_t>(reason));
  }
  std::lock_guard lock(run.StopMu);
  run.SignalLocked();  // a reason given while a stop without one waits out its grace
  if (!run.StopDone) {
    Completion<void> done;
    run.StopDone = done;
    Impl* raw = &run;  // the thread is joined by Dispose before the state goes away
    run.StopThread = std::jthread([raw, grace, done] {
      raw->StopSequence(grace);
      done.TrySet();
    });
  }
  return *run.StopDone;
}

StopRequest ProcessRun::Requested() const {
  return static_cast<StopRequest>(impl_->Requested.load());
}

void ProcessRun::Dispose() {
  Impl& run = *impl_;
  std::lock_guard disposeLock(run.DisposeMu);
  if (run.Disposed) return;
  run.Disposed = true;

  run.GraceCut.TrySet();  // a stop already waiting out its grace ends it now
  Stop(StopRequest::Cancel, std::chrono::milliseconds::zero()).Wait();
  std::jthread stopThread;
  {
    std::lock_guard lock(run.StopMu);
    stopThread = std::move(run.StopThread);
  }
  // A stop completion's continuation may dispose the run on the stop thread itself.
  if (stopThread.joinable()) {
    if (stopThread.get_id() == std::this_thread::get_id()) {
      stopThread.detach();
    } else {
      stopThread.join();
    }
  }
  if (run.PumpThread.joinable()) run.PumpThread.join();

  // The child is still unreaped, so its id cannot have been reused. Whatever is left of its tree
  // is looked for even after a normal exit: a daemon it started may live on anywhere.
  run.KillTree();
  {
    std::lock_guard lock(run.StopMu);
    run.Reaped = true;
  }
  Leaders& leaders = Leaders::Instance();
  {
    std::lock_guard lock(leaders.Mu);
    WaitReaped(run.Pid);
    leaders.Live.erase(run.Pid);
  }
  RemoveRecord(*run.Identity);
  {
    std::lock_guard lock(run.StdinMu);
    run.StdinFd.Reset();
  }
  run.PidFd.Reset();
  run.WakeFd.Reset();
}

void ProcessHost::EndEveryRun() {
  EndEveryRunOfThisProgram();
}

void ProcessHost::RecordRunsIn(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::system_error(error, folder.string());
  const std::string boot = BootId();
  const pid_t self = ::getpid();
  for (const auto& file : fs::SortedListing(folder)) {
    if (file.extension() != kRecordExtension) continue;
    auto text = fs::TryReadFile(file, fs::kSettingsFileMaxBytes);
    if (!text) continue;  // a folder or a link of that name, or unreadable: not a record of ours
    auto record = ParseRecord(*text);
    if (record && record->Boot == boot) {
      // A program still running (another instance on another jobs folder) keeps its runs.
      if (StartTimeOf(record->Program) == record->ProgramStart) continue;
      EndLeftover(record->Run);
    }
    std::filesystem::remove(file, error);
  }
  Leaders& leaders = Leaders::Instance();
  std::lock_guard lock(leaders.Mu);
  leaders.RecordFolder = folder;
  leaders.RecordHeader = boot + "\n" + std::to_string(self) + " " +
                         std::to_string(StartTimeOf(self).value_or(0)) + "\n";
}

ProcessHost::ProcessHost(ProcessHostOptions options) : options_(std::move(options)) {
  if (!options_.Environment) options_.Environment = EnvironmentSnapshot::Process();
  if (!options_.Resolver) options_.Resolver = &ExecutableResolver::Default();
  IgnoreWriteSignals();
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    hookOwner = ::getpid();
    std::atexit(EndEveryRunOfThisProgram);
  });
}

const std::vector<std::string_view>& ProcessHost::SecretNameFragments() {
  static const std::vector<std::string_view> fragments = {"KEY",      "SECRET", "TOKEN",
                                                          "PASSWORD", "PASSWD", "CREDENTIAL"};
  return fragments;
}

std::map<std::string, std::string> ProcessHost::BuildEnvironment(
    const std::vector<EnvironmentSnapshot::Variable>& parent, const EnvOverrides& overrides,
    const std::vector<std::string>& passthrough) {
  std::map<std::string, std::string> child;
  for (const auto& [name, value] : parent) {
    std::string upper = text::ToUpperInvariant(name);
    bool secret = false;
    for (auto fragment : SecretNameFragments()) {
      if (upper.find(fragment) != std::string::npos) secret = true;
    }
    if (secret) {
      bool passes = false;
      for (const auto& allowed : passthrough) {
        if (text::EqualsIgnoreCase(allowed, name)) passes = true;
      }
      if (!passes) continue;
    }
    child.emplace(name, value);
  }
  for (const auto& [name, value] : overrides) {
    if (value) {
      child[name] = *value;
    } else {
      child.erase(name);
    }
  }
  return child;
}

std::map<std::string, std::string> ProcessHost::ChildEnvironment(const ProcessSpec& spec) const {
  auto child = BuildEnvironment(options_.Environment->All(), spec.Env, spec.EnvPassthrough);
  const ExecutableResolver& resolver = *options_.Resolver;

  auto extraEnv = resolver.ExtraEnv();  // held: a list published meanwhile must not free it
  for (const auto& [name, value] : *extraEnv) {
    auto existing = child.find(name);
    if (existing == child.end() || existing->second.empty()) child[name] = value;
  }

  auto shellDirs = resolver.ShellDirs();
  auto extraDirs = resolver.ExtraDirs();
  auto agentDirs = resolver.AgentDirs();
  if (!shellDirs->empty() || !extraDirs->empty() || !agentDirs->empty()) {
    std::vector<std::string> parts;
    auto add = [&](const std::string& part) {
      if (!part.empty()) parts.push_back(part);
    };
    for (const auto& dir : *shellDirs)
      add(dir);
    if (auto path = child.find("PATH"); path != child.end()) add(path->second);
    for (const auto& dir : *extraDirs)
      add(dir);
    for (const auto& dir : *agentDirs)
      add(dir);
    if (!parts.empty()) child["PATH"] = text::Join(parts, ":");
  }
  return child;
}

std::shared_ptr<ProcessRun> ProcessHost::Start(const ProcessSpec& spec) const {
  SpawnRequest request;
  request.FileName = spec.Command.FileName;
  request.Name = spec.Command.Display;
  request.Argv.push_back(spec.Command.FileName);
  request.Argv.insert(request.Argv.end(), spec.Command.PrefixArgs.begin(),
                      spec.Command.PrefixArgs.end());
  request.Argv.insert(request.Argv.end(), spec.Args.begin(), spec.Args.end());
  auto identity = std::make_shared<RunIdentity>();
  identity->Marker = NewMarker();
  auto environment = ChildEnvironment(spec);
  environment[std::string(RunMarkerVariable)] = identity->Marker;
  for (const auto& [name, value] : environment)
    request.Envp.push_back(name + "=" + value);
  request.WorkDir = spec.WorkDir;

  auto impl = std::make_shared<ProcessRun::Impl>();
  impl->DrainLimit = options_.DrainLimit;
  impl->MaxLineBytes = spec.MaxLineBytes.value_or(options_.MaxLineBytes);
  impl->StopSignal = spec.StopSignal;
  impl->WakeFd = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->WakeFd.Valid()) ThrowErrno();
  Pipe input = MakePipe();
  Pipe output = MakePipe();
  Pipe errors = MakePipe();
  SetNonBlocking(input.Write.Get());
  SetNonBlocking(output.Read.Get());
  SetNonBlocking(errors.Read.Get());
  request.StdinFd = input.Read.Get();
  request.StdoutFd = output.Write.Get();
  request.StderrFd = errors.Write.Get();

  identity->PipeInodes = {InodeOf(input.Write.Get()), InodeOf(output.Read.Get()),
                          InodeOf(errors.Read.Get())};
  impl->StdoutFd = std::move(output.Read);
  impl->StderrFd = std::move(errors.Read);
  ProcessRun::Impl* raw = impl.get();  // the thread is joined by Dispose before the state goes away
  impl->PumpThread = std::jthread([raw] { raw->Pump(); });

  pid_t pid;
  try {
    Leaders& leaders = Leaders::Instance();
    std::lock_guard lock(leaders.Mu);
    pid = SpawnChild(request);  // throws when the child cannot be started
    identity->Leader = pid;
    identity->StartTime = StartTimeOf(pid).value_or(0);
    if (!leaders.RecordFolder.empty()) {
      identity->Record = leaders.RecordFolder / (identity->Marker + std::string(kRecordExtension));
      WriteRecordLocked(leaders, *identity);
    }
    leaders.Live.emplace(pid, identity);
  } catch (...) {
    impl->Spawn.store(ProcessRun::Impl::SpawnState::Failed, std::memory_order_release);
    impl->Wake();
    impl->PumpThread.join();
    throw;
  }
  input.Read.Reset();
  output.Write.Reset();
  errors.Write.Reset();
  impl->Pid = pid;
  impl->Identity = std::move(identity);
  // Without a pidfd (an old kernel or a filter) the pump polls for the exit instead.
  impl->PidFd = fs::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  {
    std::lock_guard lock(impl->StdinMu);
    impl->StdinFd = std::move(input.Write);
    if (spec.StdinText) {
      impl->PendingStdin = *spec.StdinText;
      impl->HasPendingStdin = true;
      impl->WritePendingLocked();
    }
  }
  impl->Spawn.store(ProcessRun::Impl::SpawnState::Running, std::memory_order_release);
  impl->Wake();
  return std::make_shared<ProcessRun>(std::move(impl));
}

}  // namespace wf
