#include "platform/child_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "base/async/channel.h"
#include "base/async/completion.h"
#include "base/fs/fs.h"

namespace wf {
namespace {

enum class ChildStage : int { Session = 1, WorkDir = 2, Exec = 3 };

struct ChildFailure {
  int Stage = 0;
  int Error = 0;
};

// Everything the child needs, prepared before vfork so the child never allocates.
struct ChildPlan {
  bool Detached = false;  // no parent-death signal; started by an intermediate child
  const char* FileName = nullptr;
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  const char* WorkDir = nullptr;  // null: stay
  int Std[3] = {-1, -1, -1};
  int ReportFd = -1;
  pid_t ParentPid = 0;
};

[[noreturn]] void Fail(const ChildPlan& plan, ChildStage stage) {
  ChildFailure failure{static_cast<int>(stage), errno};
  // Best effort: the parent treats a short report as a failed start too.
  [[maybe_unused]] auto written = ::write(plan.ReportFd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the vforked child: async-signal-safe calls only, no allocation.
[[noreturn]] __attribute__((noinline)) void ChildMain(const ChildPlan& plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // the C library's reserved signals refuse; that is fine
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) Fail(plan, ChildStage::Session);
  if (plan.Detached) {
    // The intermediate reports the program's pid, then leaves it to the system's reaper.
    pid_t pid = ::fork();
    if (pid < 0) Fail(plan, ChildStage::Session);
    if (pid > 0) {
      ChildFailure started{0, pid};  // stage 0: not a failure, the program's pid
      [[maybe_unused]] auto written = ::write(plan.ReportFd, &started, sizeof started);
      ::_exit(0);
    }
  } else {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.ParentPid) ::_exit(127);  // the program died before the line above
  }

  for (int target = 0; target < 3; ++target) {
    // The sources are all above 2 (the parent made sure), so no dup2 clobbers a later source.
    if (::dup2(plan.Std[target], target) < 0) Fail(plan, ChildStage::Session);
  }
  // Descriptors opened without O_CLOEXEC by some library must not reach the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  if (plan.WorkDir && ::chdir(plan.WorkDir) < 0) Fail(plan, ChildStage::WorkDir);
  ::execve(plan.FileName, plan.Argv, plan.Envp);
  Fail(plan, ChildStage::Exec);
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings)
    pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::string StartFailure(const SpawnRequest& request) {
  return "failed to start '" + (request.Name.empty() ? request.FileName : request.Name) + "'";
}

void CheckNoNul(const SpawnRequest& request, const std::string& s) {
  if (s.find('\0') != std::string::npos) {
    throw std::system_error(EINVAL, std::system_category(),
                            StartFailure(request) + ", an argument holds a NUL character");
  }
}

// What the spawner thread hands back; the caller turns a failure into its exception, so no
// exception object crosses threads.
struct SpawnOutcome {
  pid_t Pid = -1;
  int Error = 0;
  bool InWorkDir = false;  // the working folder could not be entered
};

SpawnOutcome SpawnOnThisThread(const SpawnRequest& request, bool detached = false) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return {.Error = errno};
  fs::UniqueFd reportRead(report[0]);
  fs::UniqueFd reportWrite(report[1]);

  auto argv = CStrings(request.Argv);
  auto envp = CStrings(request.Envp);
  ChildPlan plan;
  plan.FileName = request.FileName.c_str();
  plan.Argv = argv.data();
  plan.Envp = envp.data();
  plan.WorkDir = request.WorkDir.empty() ? nullptr : request.WorkDir.c_str();
  plan.Std[0] = request.StdinFd;
  plan.Std[1] = request.StdoutFd;
  plan.Std[2] = request.StderrFd;
  plan.ReportFd = reportWrite.Get();
  plan.ParentPid = ::getpid();
  plan.Detached = detached;

  // No signal handler may run in the child while it shares this thread's stack. The detached
  // start forks for real: its intermediate child forks again, which a vfork child may not.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = detached ? ::fork() : ::vfork();
  if (pid == 0) ChildMain(plan);
  int spawnError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return {.Error = spawnError};

  reportWrite.Reset();
  ChildFailure failure;
  ssize_t got = fs::ReadRetry(reportRead.Get(), &failure, sizeof failure);
  if (detached) {
    // The intermediate has reported the program's pid (or its own failure) and ends at once.
    int status = 0;
    fs::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
    if (got == static_cast<ssize_t>(sizeof failure) && failure.Stage == 0) {
      pid = failure.Error;
      got = fs::ReadRetry(reportRead.Get(), &failure, sizeof failure);
      if (got == 0) return {.Pid = pid};
      // The program's own start failed; it has ended, and the system reaps it.
      bool complete = got == static_cast<ssize_t>(sizeof failure);
      return {.Error = complete ? failure.Error : EIO,
              .InWorkDir = complete && failure.Stage == static_cast<int>(ChildStage::WorkDir)};
    }
    bool complete = got == static_cast<ssize_t>(sizeof failure);
    return {.Error = complete ? failure.Error : EIO};
  }
  if (got == 0) return {.Pid = pid};  // execve closed the report pipe: the program runs

  // The child failed before running the program: reap it and report why.
  int status = 0;
  fs::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  bool complete = got == static_cast<ssize_t>(sizeof failure);
  return {.Error = complete ? failure.Error : EIO,
          .InWorkDir = complete && failure.Stage == static_cast<int>(ChildStage::WorkDir)};
}

void CheckRequest(const SpawnRequest& request) {
  CheckNoNul(request, request.FileName);
  CheckNoNul(request, request.WorkDir);
  for (const auto& arg : request.Argv)
    CheckNoNul(request, arg);
  for (const auto& entry : request.Envp)
    CheckNoNul(request, entry);
}

pid_t Started(const SpawnRequest& request, const SpawnOutcome& outcome) {
  if (outcome.Pid > 0) return outcome.Pid;
  if (outcome.InWorkDir) {
    throw std::system_error(outcome.Error, std::system_category(),
                            StartFailure(request) + " in working folder " + request.WorkDir);
  }
  throw std::system_error(outcome.Error, std::system_category(), StartFailure(request));
}

// The one thread that creates every child; it lives as long as the program, because a child's
// parent-death signal follows the thread that created it.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: children outlive static teardown
    return *spawner;
  }

  pid_t Spawn(const SpawnRequest& request) {
    CheckRequest(request);
    Completion<SpawnOutcome> done;
    work_.TryWrite([&request, done] { done.TrySet(SpawnOnThisThread(request)); });
    return Started(request, done.Get());
  }

 private:
  Spawner() {
    std::thread([work = work_] {
      while (auto job = work.Read())
        (*job)();
    }).detach();
  }

  Channel<std::function<void()>> work_;
};

}  // namespace

pid_t SpawnChild(const SpawnRequest& request) {
  IgnoreWriteSignals();
  return Spawner::Instance().Spawn(request);
}

pid_t SpawnDetached(const SpawnRequest& request) {
  IgnoreWriteSignals();
  CheckRequest(request);
  // No parent-death signal, so any thread may start it.
  return Started(request, SpawnOnThisThread(request, true));
}

void IgnoreWriteSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
  });
}

}  // namespace wf
