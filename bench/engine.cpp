// The job engine's own cost per event: a turn's events (the sample mix) travel from the runner's
// channel through the orchestrator into the job log and out to a live subscriber, beside a bare
// append of the same events to a log with the same subscriber (goal: within 1.5x). Then 20 fake
// jobs at once, each streaming fragments, checked for a lost or reordered event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/fake_runner.h"
#include "base/fs/fs.h"
#include "support/orchestrator_rig.h"
#include "support/sample_events.h"
#include "support/temp_folder.h"

namespace {

namespace stdfs = std::filesystem;
using namespace wf;

constexpr int kTurnEvents = 2000;
constexpr int kJobs = 20;
constexpr int kFragmentsPerJob = 500;

std::vector<SessionEvent> Turn() {
  std::vector<SessionEvent> events;
  events.emplace_back(TurnStart{.Runner = "fake", .SessionId = "s-1"});
  for (int i = 0; i < kTurnEvents - 2; ++i)
    events.push_back(bench::TurnMixEvent(i));
  events.emplace_back(TurnEnd{.Stop = StopReason::Completed, .SessionId = "s-1"});
  return events;
}

// A run that hands over a list made beforehand, from a thread of its own, as fast as the channel
// takes it: what remains measured is the engine's part of the way.
class ReplayRun final : public IAgentRun {
 public:
  explicit ReplayRun(std::vector<SessionEvent> events)
      : pump_([this, events = std::move(events)]() mutable {
          TurnEnd last;
          for (auto& event : events) {
            if (const auto* end = event.As<TurnEnd>()) last = *end;
            events_.TryWrite(std::move(event));
          }
          events_.Complete();
          completion_.TrySet(last);
        }) {}
  ~ReplayRun() override { Dispose(); }
  Channel<SessionEvent> Events() const override { return events_; }
  wf::Completion<TurnEnd> Completion() const override { return completion_; }
  void Cancel() override {}
  void Dispose() override {
    if (pump_.joinable()) pump_.join();
  }

 private:
  Channel<SessionEvent> events_;
  wf::Completion<TurnEnd> completion_;
  std::thread pump_;  // last: starts after the channel and completion exist
};

// Hands out the prepared list of the next turn.
class ReplayRunner final : public IAgentRunner {
 public:
  std::string_view Name() const override { return "fake"; }
  std::string_view DisplayName() const override { return "Replay"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".agents/skills"}; }
  RunnerProbe Probe(std::stop_token) const override { return {.Installed = true}; }
  std::unique_ptr<IAgentRun> Start(const AgentRunSpec&, std::stop_token) const override {
    return std::make_unique<ReplayRun>(std::move(Next));
  }
  mutable std::vector<SessionEvent> Next;  // filled before each turn
};

// Reads a log's live events on its own thread until the turn's end arrives.
class Subscriber {
 public:
  explicit Subscriber(JobLog& log)
      : subscription_(log.Subscribe(0)), thread_([this] {
          while (auto event = subscription_->Next()) {
            ++count_;
            if ((*event)->Is<TurnEnd>()) break;
          }
        }) {}
  int64_t Join() {
    thread_.join();
    return count_;
  }

 private:
  std::unique_ptr<JobLogSubscription> subscription_;
  int64_t count_ = 0;
  std::thread thread_;
};

std::shared_ptr<JobState> NewJob(const stdfs::path& folder) {
  stdfs::create_directories(folder);
  auto log = std::make_shared<JobLog>(folder / "session.jsonl");
  JobSpec spec{.JobId = folder.filename().string(), .Runner = "fake", .Workspace = folder.string()};
  return std::make_shared<JobState>(spec.JobId, log, spec, nullptr);
}

// Times `turn` on a fresh job per iteration while a subscriber follows its log, and checks that
// the subscriber saw every event. `prepare` runs untimed before each turn.
void TimeTurns(benchmark::State& state, const stdfs::path& root,
               const std::function<void()>& prepare, const std::function<void(JobState&)>& turn) {
  int64_t bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto job = NewJob(root / ("job-" + std::to_string(++round)));
    prepare();
    Subscriber reader(job->Log());
    state.ResumeTiming();
    turn(*job);
    if (reader.Join() != kTurnEvents) state.SkipWithError("the subscriber missed events");
    state.PauseTiming();
    job->Log().Dispose();
    bytes = static_cast<int64_t>(stdfs::file_size(job->Log().Path()));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTurnEvents);
  // The same in both benchmarks: the same events with the same turn make the same lines.
  state.counters["log_bytes"] = static_cast<double>(bytes);
}

void BM_BareAppend(benchmark::State& state) {
  bench::TempFolder dir("wf-bench-engine");
  auto events = Turn();
  for (auto& event : events)
    event = std::move(event).WithTurn(1);
  TimeTurns(
      state, dir.Path(), [] {},
      [&](JobState& job) {
        for (const auto& event : events)
          job.Log().Append(event);
      });
}
BENCHMARK(BM_BareAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineTurn(benchmark::State& state) {
  bench::TempFolder dir("wf-bench-engine");
  auto replay = std::make_shared<ReplayRunner>();
  bench::OrchestratorRig engine(dir.Path(), {replay});
  auto runner = engine.Orchestrator->RunnerByName("fake");
  const auto events = Turn();
  TimeTurns(
      state, dir.Path(), [&] { replay->Next = events; },
      [&](JobState& job) {
        TurnEnd end =
            engine.Orchestrator->RunTurnWithRetry(job, *runner, "go", std::nullopt, 1, {});
        if (end.Stop != StopReason::Completed) state.SkipWithError("the turn did not complete");
      });
}
BENCHMARK(BM_EngineTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 prompt-only fake jobs at once, each replaying a fixture of numbered fragments. Every job's
// log must hold every fragment once, in order, with gapless sequence numbers.
void BM_ConcurrentFakeJobs(benchmark::State& state) {
  bench::TempFolder dir("wf-bench-engine");
  std::string fixture;
  fixture += WriteEventLine(SessionEvent(TurnStart{.Runner = "fake", .SessionId = "f"}));
  for (int i = 0; i < kFragmentsPerJob; ++i) {
    fixture += WriteEventLine(
        SessionEvent(AssistantText{.Text = "fragment " + std::to_string(i) + " ", .Delta = true}));
  }
  fixture += WriteEventLine(SessionEvent(TurnEnd{.Stop = StopReason::Completed}));
  auto fixturePath = dir.Path() / "fixture.jsonl";
  fs::AtomicReplace(fixturePath, fixture);

  bench::OrchestratorRig engine(dir.Path(), {std::make_shared<FakeRunner>(fixturePath.string())},
                                kJobs);
  for (auto _ : state) {
    std::vector<std::shared_ptr<JobState>> jobs;
    for (int j = 0; j < kJobs; ++j) {
      auto view = engine.Orchestrator->Submit(
          JobRequest{.Prompt = "job " + std::to_string(j), .AutoFix = false}, {});
      jobs.push_back(engine.Orchestrator->Find(view.Id));
    }
    for (const auto& job : jobs)
      job->Task()->Wait();
    state.PauseTiming();
    for (const auto& job : jobs) {
      int next = 0;
      int64_t seq = 0;
      for (const auto& event : job->Log().Snapshot()) {
        if (event->Seq != ++seq) state.SkipWithError("a gap in the sequence numbers");
        const auto* text = event->As<AssistantText>();
        if (!text || !text->Delta) continue;
        if (text->Text != "fragment " + std::to_string(next++) + " ") {
          state.SkipWithError("a fragment lost or out of order");
        }
      }
      if (next != kFragmentsPerJob) state.SkipWithError("fragments lost");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs * (kFragmentsPerJob + 2));
}
BENCHMARK(BM_ConcurrentFakeJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
