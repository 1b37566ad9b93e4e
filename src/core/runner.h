#pragma once
// The runner contract: how the job engine drives an agent tool. A runner (IAgentRunner) describes
// itself, probes its tool and starts one agent turn; the started turn (IAgentRun) streams session
// events and ends with exactly one TurnEnd.
//
// Ownership and threads:
// - Runners are stateless service objects that live for the whole process; any member may be
//   called from any thread, also for several jobs at once.
// - Probe and Start are blocking calls; the caller runs them on its own thread and cancels them
//   through the stop token.
// - Start returns the run once the tool's process exists; the caller owns the run (unique_ptr)
//   and destroys it when done, which disposes it (see IAgentRun).
// - Events() has exactly one reader, which reads it to its end. The run writes from its own
//   threads; each event is stamped with the run's own Seq (1, 2, 3 ...) and Ts (UTC). The channel
//   is completed right after the final TurnEnd, which is always its last event.
// - Cancel() may be called from any thread while the reader waits.
// - The approval handler is called on the run's own threads while the caller reads Events(); it
//   may block for a long time (the approval time-out), and the run waits with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async/channel.h"
#include "base/async/completion.h"
#include "base/json/ordered_map.h"
#include "base/time/date_time.h"
#include "core/enums.h"
#include "core/events.h"

namespace wf {

// Answers one permission request of the agent tool: the action it wants to perform (a tool name
// or the request's title), its detail (the tool's input or the request's raw content) and a stop
// token. Returns true only when this one action is allowed; false when it is not, whatever the
// reason (denied, nobody can answer, timed out, stopped). Blocks until decided; returns false
// once the token is stopped. The views are valid for the call only. May be called from several
// threads at once.
//
// A handler is a cheap handle: copies share one target and compare equal; an empty handler
// (absent) lets no request through.
class ApprovalHandler {
 public:
  using Function =
      std::function<bool(std::string_view action, std::string_view detail, std::stop_token stop)>;

  ApprovalHandler() = default;
  ApprovalHandler(std::nullptr_t) {}  // NOLINT: an absent handler
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ApprovalHandler> &&
           std::is_invocable_r_v<bool, F&, std::string_view, std::string_view, std::stop_token>)
      ApprovalHandler(F&& f)  // NOLINT: any callable of the right shape
      : target_(std::make_shared<const Function>(std::forward<F>(f))) {}

  explicit operator bool() const { return target_ != nullptr; }
  // Asks the handler; an absent handler answers false.
  bool operator()(std::string_view action, std::string_view detail, std::stop_token stop) const {
    return target_ ? (*target_)(action, detail, std::move(stop)) : false;
  }
  // The same target, or both absent.
  bool operator==(const ApprovalHandler&) const = default;

 private:
  std::shared_ptr<const Function> target_;
};

// The whole input of one agent turn.
struct AgentRunSpec {
  std::string WorkspaceDir;  // must exist when the run starts; the tool's working folder
  std::string Prompt;        // handed whole to the tool
  PermissionPreset Preset = PermissionPreset::Safe;
  std::optional<std::string> ResumeSessionId;  // the tool's session to continue; empty: a new one
  std::optional<std::string> Model;            // empty: the tool's default
  TimeSpan Timeout;                            // overall limit; zero or negative: none
  TimeSpan IdleTimeout;     // longest silence, from the start and from each output line; <= 0: none
  StringMap ExtraEnv;       // set over the runner's own variables; an entry wins over a runner one
  ApprovalHandler Approve;  // absent: nobody can be asked
  std::optional<std::string> Effort;  // empty: the tool's default
  bool operator==(const AgentRunSpec&) const = default;
};

// The result of probing a runner's agent tool.
struct RunnerProbe {
  bool Installed = false;
  std::optional<std::string> Version;
  std::optional<std::string> Path;    // display form of the resolved command
  std::optional<std::string> Detail;  // a short remark for the user
  bool operator==(const RunnerProbe&) const = default;
};

// Where a runner's tool looks for skills inside a workspace.
struct SkillInstallLayout {
  std::string SkillsDir;  // relative, "/" separators: ".claude/skills" or ".agents/skills"
  bool operator==(const SkillInstallLayout&) const = default;
};

// A run could not be started: the tool is not installed (NotInstalled, "'<exe>' not found on
// PATH"), the workspace does not exist (Unknown, "workspace does not exist: <dir>") or the
// process failed to start (Unknown, "failed to start: <reason>"). Nothing was emitted then.
class RunnerStartException : public std::runtime_error {
 public:
  RunnerStartException(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), Kind(kind) {}
  ErrorKind Kind;
  // "<kind's member name>: <message>", the failure message of the job.
  std::string FailureMessage() const;
};

// Start was called with a token that was already stopped; no run exists.
class RunCancelledException : public std::runtime_error {
 public:
  RunCancelledException() : std::runtime_error("The operation was canceled.") {}
};

// One running agent turn; used for one turn only.
//
// Destroying the run disposes it: it stops the tool at once (no grace period) if it still runs,
// waits for Completion() and releases the process and the run's resources. Dispose() does the
// same earlier; a second call does nothing.
class IAgentRun {
 public:
  virtual ~IAgentRun() = default;

  // The run's events, each stamped with the run's own Seq and Ts; ends right after the final
  // TurnEnd. One reader. A handle: copies share the queue.
  virtual Channel<SessionEvent> Events() const = 0;
  // Settles with the same final TurnEnd (its Ts may differ); never with an exception.
  virtual wf::Completion<TurnEnd> Completion() const = 0;
  // Asks the run to stop (with the runner's grace period); the turn then ends with Stop Aborted
  // and the message "cancelled". Returns without waiting; any thread.
  virtual void Cancel() = 0;
  // Stops at once if running, waits for Completion(), releases the process. Idempotent.
  virtual void Dispose() = 0;
};

// One agent tool integration.
class IAgentRunner {
 public:
  virtual ~IAgentRunner() = default;

  // "agy", "claude-code", "codex" or "fake": unique, the value of JobSpec.Runner.
  virtual std::string_view Name() const = 0;
  // "Antigravity CLI (agy)", "Claude Code", "OpenAI Codex", "Fake (replay)".
  virtual std::string_view DisplayName() const = 0;
  // May make a new record on every call; compare layouts by value.
  virtual SkillInstallLayout SkillLayout() const = 0;
  // Probes the installation. A missing or failing tool is reported in the result (Installed
  // false with a Detail), never by an exception.
  virtual RunnerProbe Probe(std::stop_token stop) const = 0;
  // Starts one turn and returns its run once the tool's process exists. Throws
  // RunnerStartException before the run exists, RunCancelledException when the token is already
  // stopped; afterwards every failure of the turn is an event of the run.
  virtual std::unique_ptr<IAgentRun> Start(const AgentRunSpec& spec,
                                           std::stop_token stop) const = 0;
};

}  // namespace wf
