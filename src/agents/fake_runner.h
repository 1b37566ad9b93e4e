#pragma once

// FakeRunner ("fake"): runs no agent tool. It replays a recorded event file (a fixture in the form
// of session.jsonl, given with --fixture) or plays a canned script that writes small but real
// deliverables into the workspace's output/ folder and reports them with the events a real agent
// would produce. Two prompt markers steer the canned script: "FAKE:ASK" asks the turn's approval
// callback first, "FAKE:FAIL" finishes without writing any deliverable.
//
// A replay passes on only what a runner may emit (the turn events, notices and guard events): the
// events only the job engine writes ("job/created", "version/saved", "approval/asked" ...) are
// skipped, so a whole session.jsonl used as a fixture never shows another job's outcome.
//
// Threads: FakeRunner is immutable and serves several jobs at once. A FakeRun replays on its own
// pump thread; Cancel may come from any thread.

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/time/date_time.h"
#include "core/runner.h"

namespace wf {

class FakeRunner final : public IAgentRunner {
 public:
  static constexpr std::string_view AskMarker = "FAKE:ASK";
  static constexpr std::string_view FailMarker = "FAKE:FAIL";

  // `fixturePath` absent: the canned script. `eventDelay` absent or zero: no pause between
  // replayed events. `clock` (null: the system clock) stamps the events and must outlive the
  // runner.
  explicit FakeRunner(std::optional<std::string> fixturePath = std::nullopt,
                      std::optional<TimeSpan> eventDelay = std::nullopt,
                      const IClock* clock = nullptr);

  std::string_view Name() const override { return "fake"; }
  std::string_view DisplayName() const override { return "Fake (replay)"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".agents/skills"}; }
  RunnerProbe Probe(std::stop_token stop) const override;
  // The canned deliverables are already written when this returns (except after FAKE:ASK, which
  // asks first on the run's pump). A fixture that cannot be read fails here. The token is not
  // consulted.
  std::unique_ptr<IAgentRun> Start(const AgentRunSpec& spec, std::stop_token stop) const override;

  // The events of a fixture file, in order, without the kinds only the job engine writes. Throws
  // std::system_error when it cannot be read, InvalidDataException "null event in fixture", or the
  // event reader's error.
  static std::vector<SessionEvent> Load(const std::string& path);
  // Writes the deliverables (unless the prompt holds FAKE:FAIL) and returns the canned events.
  static std::vector<SessionEvent> Canned(const AgentRunSpec& spec);
  // Whether a runner may emit events of this kind.
  static bool IsRunnerKind(const SessionEvent& event);

 private:
  std::optional<std::string> fixturePath_;
  std::optional<TimeSpan> eventDelay_;
  const IClock* clock_;
};

// The run of the fake runner: replays the list its producer returns.
class FakeRun final : public IAgentRun {
 public:
  // Returns the turn's events; throws RunCancelledException when stopped.
  using Producer = std::function<std::vector<SessionEvent>(std::stop_token stop)>;

  FakeRun(Producer producer, TimeSpan delay, const IClock& clock);
  ~FakeRun() override;
  FakeRun(const FakeRun&) = delete;
  FakeRun& operator=(const FakeRun&) = delete;

  Channel<SessionEvent> Events() const override { return events_; }
  wf::Completion<TurnEnd> Completion() const override { return completion_; }
  void Cancel() override;
  void Dispose() override;

 private:
  void Pump(std::stop_token stop);

  Producer producer_;
  const TimeSpan delay_;
  const IClock& clock_;
  Channel<SessionEvent> events_;
  wf::Completion<TurnEnd> completion_;
  std::stop_source cancel_;
  std::once_flag disposeOnce_;
  std::jthread pump_;  // last: starts after every member it uses
};

}  // namespace wf
