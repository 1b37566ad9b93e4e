#include "app/job_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/interrupt_watcher.h"
#include "base/text/text.h"
#include "support/test_files.h"

namespace wf {
namespace {

using testing::TempDir;

// The job engine in miniature, over real job logs: a submitted job plays `Script` (or, when the
// script is empty, waits for Cancel), then finishes with `Outcome`.
class FakeJobs : public IJobService {
 public:
  std::vector<SessionEvent> Script;
  JobStatus Outcome = JobStatus::Completed;
  std::vector<JobRequest> Submitted;
  std::vector<std::pair<std::string, FollowupRequest>> Followups;
  std::vector<std::pair<std::string, std::optional<int32_t>>> Forks;
  bool Loaded = false;
  std::atomic<bool> Following = false;  // a follow has subscribed
  bool Disposed = false;

  // A finished job with the given events after its "job/created".
  void AddJob(const std::string& id, std::optional<std::string> title,
              std::vector<SessionEvent> events) {
    auto log = NewLog(id, std::move(title), PermissionPreset::Safe);
    for (const SessionEvent& e : events)
      log->Append(e);
  }

  // The log of a job, or null; the test's own threads look jobs up while the command runs.
  std::shared_ptr<JobLog> Find(std::string_view id) const {
    std::lock_guard lock(logsMu_);
    auto it = logs_.find(std::string(id));
    return it == logs_.end() ? nullptr : it->second;
  }

  void LoadExisting() override { Loaded = true; }
  std::vector<std::string> LoadProblems() const override { return {"bad line"}; }
  void ForEachView(const std::function<void(const JobView&)>& visit) const override {
    std::lock_guard lock(logsMu_);
    for (auto it = logs_.rbegin(); it != logs_.rend(); ++it)
      visit(it->second->Projection().View(it->first, false));
  }
  size_t Count() const override {
    std::lock_guard lock(logsMu_);
    return logs_.size();
  }
  std::optional<JobView> Get(std::string_view id) const override {
    auto log = Find(id);
    if (!log) return std::nullopt;
    return log->Projection().View(std::string(id), false);
  }
  std::optional<std::vector<EventPtr>> Events(std::string_view id) const override {
    auto log = Find(id);
    if (!log) return std::nullopt;
    return log->Snapshot();
  }
  std::unique_ptr<JobLogSubscription> Subscribe(std::string_view id, int64_t afterSeq) override {
    auto log = Find(id);
    Following = log != nullptr;
    return log ? log->Subscribe(afterSeq) : nullptr;
  }
  JobView Submit(const JobRequest& request) override {
    if (!request.Skill && !request.Prompt) throw JobRequestRefused("give a skill or a prompt");
    Submitted.push_back(request);
    auto preset = ParsePresetWord(request.Preset.value_or("safe")).value_or(PermissionPreset::Safe);
    auto log = NewLog("job-1", request.Prompt, preset);
    Play(log, Script, 1);
    return *Get("job-1");
  }
  JobView Followup(std::string_view id, const FollowupRequest& request) override {
    Followups.emplace_back(std::string(id), request);
    auto log = Find(id);
    if (!log) throw JobRequestRefused("unknown job: " + std::string(id));
    Play(log, Script, 2);
    return *Get(id);
  }
  JobView Fork(std::string_view id, std::optional<int32_t> version) override {
    Forks.emplace_back(std::string(id), version);
    NewLog("fork-1", std::nullopt, PermissionPreset::Safe);
    return *Get("fork-1");
  }
  void Cancel(std::string_view id) override {
    std::lock_guard lock(mu_);
    cancelled_.insert(std::string(id));
    cv_.notify_all();
  }
  void Dispose() override {
    players_.clear();  // joins
    Disposed = true;
  }

  std::string Workspace(const std::string& id) const { return (dir_ / id).string(); }

 private:
  std::shared_ptr<JobLog> NewLog(const std::string& id, std::optional<std::string> title,
                                 PermissionPreset preset) {
    std::filesystem::create_directories(dir_ / id);
    auto log = std::make_shared<JobLog>(dir_ / id / "session.jsonl");
    log->Append(JobCreated{
        .Spec =
            JobSpec{.JobId = id, .Runner = "fake", .Preset = preset, .Workspace = Workspace(id)},
        .Title = std::move(title)});
    std::lock_guard lock(logsMu_);
    logs_[id] = log;
    return log;
  }
  void Play(std::shared_ptr<JobLog> log, std::vector<SessionEvent> script, int32_t turn) {
    players_.emplace_back([this, log, script, turn] {
      for (const SessionEvent& e : script)
        log->Append(SessionEvent(e).WithTurn(turn));
      JobStatus outcome = Outcome;
      if (script.empty()) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !cancelled_.empty(); });
        outcome = JobStatus::Cancelled;
      }
      log->Append(JobFinished{.Status = outcome, .Message = "done"});
    });
  }

  TempDir dir_;
  mutable std::mutex logsMu_;
  std::map<std::string, std::shared_ptr<JobLog>> logs_;  // guarded by logsMu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> cancelled_;  // guarded by mu_
  std::vector<std::jthread> players_;
};

struct Console {
  std::ostringstream Out, Err;
};

int RunCmd(FakeJobs& jobs, std::vector<std::string> args, Console& c) {
  return RunJobCommands(CliOptions::Parse(args), jobs, "/work", c.Out, c.Err);
}

TEST(JobCommands, PairsAndTheRequestOfRun) {
  // The first "=" splits; a later key replaces the value; an empty value is kept.
  EXPECT_EQ(Pairs({"k=v=w", "e=", "k2=1", "k2=2"}),
            (StringMap{{"k", "v=w"}, {"e", ""}, {"k2", "2"}}));
  for (std::string bad : {"=v", "k"}) {
    try {
      Pairs({bad});
      ADD_FAILURE() << bad;
    } catch (const JobRequestRefused& e) {
      EXPECT_EQ(std::string(e.what()), "expected key=value, got '" + bad + "'");
    }
  }
  auto request =
      BuildJobRequest(CliOptions::Parse(std::vector<std::string>{
                          "run", "--skill", "s", "--attach", "a.png", "--attach", "/abs/b.png",
                          "--input", "k=1", "--no-autofix", "--yes-full-access"}),
                      "/work");
  EXPECT_EQ(request.Skill, "s");
  EXPECT_EQ(request.Prompt, std::nullopt);
  EXPECT_EQ(request.Attachments, (std::vector<std::string>{"/work/a.png", "/abs/b.png"}));
  EXPECT_EQ(request.Inputs, (StringMap{{"k", "1"}}));
  EXPECT_FALSE(request.AutoFix);
  EXPECT_TRUE(request.ConfirmFullAccess);
  EXPECT_FALSE(request.AcceptCost);
}

TEST(JobCommands, RunFollowsTheJobToItsEnd) {
  struct Case {
    JobStatus Outcome;
    int Code;
  };
  for (Case c : {Case{JobStatus::Completed, 0}, Case{JobStatus::Failed, 1}}) {
    FakeJobs jobs;
    jobs.Outcome = c.Outcome;
    jobs.Script = {AssistantText{.Text = "hi", .Delta = true},
                   Usage{.InputTokens = 10, .OutputTokens = 2, .CostUsd = 0.5}};
    Console console;
    EXPECT_EQ(
        RunCmd(jobs, {"run", "--prompt", "p", "--preset", "full", "--yes-full-access"}, console),
        c.Code);
    EXPECT_TRUE(jobs.Loaded);
    EXPECT_TRUE(jobs.Disposed);
    EXPECT_EQ(console.Out.str(), "hi\n· usage in=10 (cached 0) out=2 cost=$0.5000\n■ " +
                                     json::EnumToString(c.Outcome) + ": done\n");
    std::string status = json::EnumToString(c.Outcome);
    EXPECT_EQ(console.Err.str(),
              "[wrenfold] job job-1 runner=fake preset=Full\n"
              "[wrenfold] workspace " +
                  jobs.Workspace("job-1") +
                  "\n"
                  "[wrenfold] WARNING: preset 'full' auto-approves everything without a sandbox.\n"
                  "[wrenfold] " +
                  status +
                  ": done\n"
                  "[wrenfold] versions=0 files: (none)\n"
                  "[wrenfold] tokens in=10 (cached 0) out=2 tools=0 cost=$0.5000 session=-\n");
  }
}

TEST(JobCommands, RunWithJsonWritesOnlyEventLines) {
  FakeJobs jobs;
  jobs.Script = {RunnerNotice{.Level = "info", .Text = "x"}};
  Console console;
  EXPECT_EQ(RunCmd(jobs, {"run", "--skill", "s", "--json"}, console), 0);
  std::string out = console.Out.str();
  auto lines = text::Split(out, '\n');
  ASSERT_EQ(lines.size(), 4u);  // created, notice, finished, and the empty piece
  EXPECT_TRUE(lines[0].starts_with(R"({"kind":"job/created")"));
  EXPECT_TRUE(lines[1].starts_with(R"({"kind":"runner/notice","level":"info","text":"x","seq":2)"));
  EXPECT_TRUE(lines[2].starts_with(R"({"kind":"job/finished","status":"Completed")"));
  EXPECT_EQ(console.Err.str().find("{"), std::string::npos);
}

TEST(JobCommands, FirstInterruptCancelsTheFollowedJob) {
  FakeJobs jobs;  // an empty script: the job runs until it is cancelled
  Console console;
  std::jthread presser([&] {
    while (!jobs.Following)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(InterruptWatcher::OnInterrupt());  // the first one only cancels
  });
  EXPECT_EQ(RunCmd(jobs, {"run", "--prompt", "p"}, console), 130);
  presser.join();
  EXPECT_TRUE(console.Out.str().ends_with("■ Cancelled: done\n"));
  EXPECT_TRUE(InterruptWatcher::OnInterrupt());  // a second one ends the program
  InterruptWatcher::ClearFirstInterrupt();
}

TEST(JobCommands, RefineFollowsOnlyTheNewTurn) {
  FakeJobs jobs;
  jobs.AddJob("old", "t",
              {AssistantText{.Text = "first run"}, JobFinished{.Status = JobStatus::Completed}});
  jobs.Script = {AssistantText{.Text = "second run"}};
  Console console;
  EXPECT_EQ(RunCmd(jobs, {"refine", "old", "make", "it", "--yes-full-access", "bigger"}, console),
            0);
  EXPECT_EQ(console.Out.str(), "second run\n■ Completed: done\n");
  ASSERT_EQ(jobs.Followups.size(), 1u);
  EXPECT_EQ(jobs.Followups[0].second.Message, "make it bigger");
  EXPECT_TRUE(jobs.Followups[0].second.ConfirmFullAccess);
}

TEST(JobCommands, UsageRefusalsAndNotFound) {
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string Err;
  };
  std::vector<Case> cases = {
      {{"run"}, 2, "[wrenfold] give a skill or a prompt\n"},
      {{"run", "--prompt", "p", "--input", "novalue"},
       2,
       "[wrenfold] expected key=value, got 'novalue'\n"},
      {{"refine", "old"}, 2, "refine <jobId> <message>\n"},
      {{"refine", "nope", "m"}, 2, "[wrenfold] unknown job: nope\n"},
      {{"fork"}, 2, "fork <jobId> [version]\n"},
      {{"jobs", "show"}, 2, "jobs show|log <id>\n"},
      {{"jobs", "show", "X"}, 1, "job not found\n"},
      {{"jobs", "frob", "old"}, 1, "job not found\n"},
  };
  for (const Case& c : cases) {
    FakeJobs jobs;
    jobs.AddJob("old", "t", {});
    Console console;
    EXPECT_EQ(RunCmd(jobs, c.Args, console), c.Code) << c.Args[0];
    EXPECT_EQ(console.Err.str(), c.Err) << c.Args[0];
    EXPECT_TRUE(jobs.Disposed);
  }
}

TEST(JobCommands, ForkPrintsTheNewJob) {
  for (auto [arg, version] : std::vector<std::pair<std::string, std::optional<int32_t>>>{
           {" 2 ", 2}, {"x", std::nullopt}}) {
    FakeJobs jobs;
    Console console;
    EXPECT_EQ(RunCmd(jobs, {"fork", "J", arg}, console), 0);
    EXPECT_EQ(jobs.Forks.at(0).second, version) << arg;
    EXPECT_EQ(console.Out.str(), "forked -> fork-1\n" + jobs.Workspace("fork-1") + "\n");
  }
}

TEST(JobCommands, JobsListShowAndLog) {
  FakeJobs jobs;
  jobs.AddJob("a", std::string(41, 't'), {JobFinished{.Status = JobStatus::Completed}});
  jobs.AddJob("b", std::string(40, 'u'), {AssistantText{.Text = "streamed", .Delta = true}});
  Console list;
  EXPECT_EQ(RunCmd(jobs, {"jobs"}, list), 0);
  EXPECT_EQ(list.Out.str(), std::string("b") + std::string(47, ' ') +
                                " Failed     fake        v0 " + std::string(40, 'u') + "\n" + "a" +
                                std::string(47, ' ') + " Completed  fake        v0 " +
                                std::string(40, 't') + "…\n");
  EXPECT_EQ(list.Err.str(), "problem: bad line\n");

  Console show;
  EXPECT_EQ(RunCmd(jobs, {"jobs", "show", "a"}, show), 0);
  EXPECT_TRUE(show.Out.str().starts_with(R"({"id":"a",)"));

  Console log;
  EXPECT_EQ(RunCmd(jobs, {"jobs", "log", "b"}, log), 0);
  EXPECT_EQ(log.Out.str(), "streamed\n");  // the open line is ended
}

}  // namespace
}  // namespace wf
