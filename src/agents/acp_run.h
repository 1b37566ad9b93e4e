#pragma once

// AcpRun: one turn of an agent tool spoken to over the Agent Client Protocol (`agy acp`):
// JSON-RPC 2.0 with one JSON object per line on the child's standard input and output.
//
// The run is created already running, with two threads of its own:
//   - the session sequence: "initialize"; "session/load" (when the tool can load sessions and a
//     session is to be resumed) or "session/new"; "session/set_mode" and "session/set_model"
//     (a refusal becomes a "warn" notice and the turn goes on); TurnStart; "session/prompt";
//     Usage; the prompt's stop reason; last, the child is asked to stop (input closed, the grace,
//     then the tree killed) without claiming a stop reason. Once the prompt is answered the turn
//     ends without waiting for the child, which ignores the end of its input: the end has no
//     exit code, and disposing the run gives the child the stop signal;
//   - the read loop: standard-error lines become "stderr" notices (the last 20 kept for the end's
//     message); standard-output lines are answers to the run's requests, session updates
//     (assistant text, tool calls and their results) and permission requests, which are answered
//     one at a time, holding back the following lines until the answer is written. Updates that
//     come while "session/load" waits replay the earlier conversation and are dropped. A tool
//     call is announced once per id, when its input is known, it runs, ends or is asked about;
//     later updates complete it, its result text falling back to "rawOutput". Any other request
//     of the tool is refused with -32601; a response to no request of the run is ignored. A line
//     that is not JSON costs an "unparsed" notice (a line cut at the reader's cap is salvaged
//     first); a message of the wrong shape ends the turn at once with Stop Error, Unknown and
//     "internal: ...". When the output ends, or the prompt was answered, it handles every line
//     already read, fails the requests still waiting and builds the one final TurnEnd.
// Permission requests: under Standard they are allowed without asking; under Safe the approval
// callback decides (a failure counts as no), without one they are refused. Each gets an
// "approval" notice that says what was really answered: "allowed: <title>" only when the tool's
// allow-once option was selected, "cancelled: <title>" when the run was cancelled meanwhile (the
// protocol's "cancelled" outcome, written before the input closes), else "rejected: <title>".
//
// Limits: the overall timer (spec.Timeout) and the idle timer (spec.IdleTimeout, re-armed by every
// output line of either stream, also while a question waits for the user) stop the child with the
// runner's grace. The approval callback's stop token is stopped when the run is cancelled or
// disposed, when a time limit fires and when the tool exits: nobody can act on a later answer.
//
// Threads: Events has one reader. Cancel returns at once (the cancel notification is written on a
// thread of its own). Cancel and Dispose may be called from any thread except the run's own and
// the approval callback. Destroying the run disposes it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "agents/run_limits.h"
#include "agents/runner_options.h"
#include "agents/stderr_tail.h"
#include "base/json/json.h"
#include "core/runner.h"
#include "platform/process_host.h"

namespace wf {

// A protocol failure: an error answer of the tool, a tool that no longer reads its input, a tool
// that exited before answering.
class AcpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tool exited while a request waited for its answer ("<method>: agent exited before
// replying"). Unlike the tool's own error answer it records no outcome: the turn ends as a process
// exit with this message.
class AcpExited : public AcpError {
 public:
  using AcpError::AcpError;
};

class AcpRun final : public IAgentRun {
 public:
  static constexpr size_t UnparsedLineUnits = LineParserBase::UnparsedLineUnits;

  // Takes over the started `process` (standard input left open) and starts the turn. `modeId` and
  // `modelId` are selected when present. `clock` must outlive the run.
  AcpRun(std::string name, std::shared_ptr<ProcessRun> process, AgentRunSpec spec,
         RunnerOptions options, std::optional<std::string> modeId,
         std::optional<std::string> modelId, const IClock& clock);
  ~AcpRun() override;
  AcpRun(const AcpRun&) = delete;
  AcpRun& operator=(const AcpRun&) = delete;

  Channel<SessionEvent> Events() const override { return events_; }
  wf::Completion<TurnEnd> Completion() const override { return completion_; }
  // Writes "session/cancel" when the session is known, ends waiting requests and a waiting
  // question (answered "cancelled" before the input closes, waiting at most the grace), and stops
  // the child with reason Cancel and the runner's grace. Returns at once.
  void Cancel() override;
  // Stops the child at once, waits for the end, joins the run's threads, releases the process.
  void Dispose() override;

 private:
  // The result of one request: the whole answer's document and its "result" (null when missing),
  // or the error the agent answered, or that it exited first. Errors travel as text and the caller
  // throws its own exception, so no exception object is shared between threads.
  struct Answer {
    std::shared_ptr<const json::Document> Doc;
    const json::Value* Result = nullptr;
    std::optional<std::string> Error;
    bool Exited = false;
  };
  struct Pending {
    std::string Method;
    wf::Completion<Answer> Done;
  };
  // What the process's exit callback touches; shared so the callback never outlives it.
  struct Shared {
    std::mutex Mu;
    std::map<int64_t, Pending> Calls;  // guarded by Mu
    bool Closed = false;               // guarded by Mu: no request can be answered any more
    std::stop_source ApprovalStop;
    // Fails every waiting request: "<method>: <suffix>", or `whole` when given.
    void FailAll(std::string_view suffix, std::optional<std::string> whole);
  };

  void Emit(SessionEvent event);

  // The turn on its own thread: initialize, load or open the session, set its mode and model,
  // send the prompt and record how it stopped.
  void SessionSequence();
  // Whether the agent can load an earlier session.
  bool Initialize();
  // The parameters of session/load (with loadId) or session/new.
  static std::string SessionParams(const std::string& cwd,
                                   const std::optional<std::string>& loadId);
  void LoadSession(const std::string& cwd);
  void NewSession(const std::string& cwd);
  // A refused mode or model is a warning; the turn goes on with the agent's default.
  void ApplySessionOptions(const std::optional<std::string>& session);
  // Sends the prompt and records the answer's usage and stop reason.
  void Prompt(const std::optional<std::string>& session);
  Answer Call(const std::string& method, const std::string& paramsJson);
  void ReadLoop();
  void OnStderr(const std::string& line);
  void HandleMessage(const std::shared_ptr<const json::Document>& doc);
  void HandleUpdate(const json::Value& update);
  void ToolEnded(const json::Value& update, const std::string& callId);
  // Emits the call's ToolCall unless it was emitted already.
  void AnnounceCall(const std::string& callId);
  // Emits the calls still held back for their input, before the turn ends.
  void AnnounceHeldCalls();
  void AnswerPermission(const json::Value& id, const json::Value* params);
  void WriteRefusal(const json::Value& id, const std::optional<std::string>& method);
  void DoCancel();
  // Waits (at most the grace) until no permission question is open.
  void AwaitOpenQuestion();
  TurnEnd BuildEnd(const ProcessExit& exit);

  std::optional<std::string> SessionId() const;

  const std::string name_;
  std::shared_ptr<ProcessRun> process_;
  const AgentRunSpec spec_;
  const RunnerOptions options_;
  const std::optional<std::string> modeId_;
  const std::optional<std::string> modelId_;
  const IClock& clock_;

  Channel<SessionEvent> events_;
  wf::Completion<TurnEnd> completion_;
  wf::Completion<void> sequenceDone_;
  std::shared_ptr<Shared> shared_;
  std::stop_source cancelSource_;  // Cancel and Dispose: ends waiting requests
  std::stop_source finishSource_;  // the prompt was answered: the read loop ends the turn

  // A permission question between its arrival and its written answer.
  std::mutex questionMu_;
  std::condition_variable questionCv_;
  bool questionOpen_ = false;       // guarded by questionMu_
  std::stop_source disposeSource_;  // Dispose: ends a blocked cancel notification

  // Written by the session sequence, read by the read loop and Cancel.
  mutable std::mutex stateMu_;
  std::optional<std::string> sessionId_;    // guarded by stateMu_
  std::optional<StopReason> outcome_;       // guarded by stateMu_
  std::optional<std::string> stopMessage_;  // guarded by stateMu_
  std::optional<std::string> lastError_;    // guarded by stateMu_

  // A tool call of the agent, announced once its input is known (or it runs or ends).
  struct ToolCallState {
    std::string Name;
    std::string Kind;  // the protocol's kind of tool ("execute", "read", ...), when given
    std::string Input;
    bool Announced = false;
    bool Ended = false;
  };

  // Used by the read loop only.
  StderrTail stderrTail_;
  std::string responseText_;
  std::map<std::string, ToolCallState> toolCalls_;

  // Set by the session sequence while "session/load" waits: updates then are the replayed
  // history of the session.
  std::atomic<bool> loading_{false};

  std::atomic<int64_t> nextRequestId_{0};
  std::atomic<int64_t> seq_{0};

  std::unique_ptr<RunLimits> limits_;

  std::once_flag cancelOnce_;
  std::once_flag disposeOnce_;
  std::jthread canceller_;
  // Last: they start after every member they use.
  std::jthread readLoop_;
  std::jthread sequence_;
};

}  // namespace wf
