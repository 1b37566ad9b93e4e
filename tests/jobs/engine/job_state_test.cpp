#include "jobs/engine/job_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;

class JobStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("wf-jobstate-" + crypto::RandomHex(12));
    stdfs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // A registered job whose "job/created" is stamped at the clock's current time.
  std::shared_ptr<JobState> MakeJob(const std::string& id) {
    stdfs::create_directories(root_ / id);
    auto log =
        std::make_shared<JobLog>(root_ / id / "session.jsonl", std::vector<SessionEvent>{}, clock_);
    JobSpec spec;
    spec.JobId = id;
    spec.Runner = "fake";
    log->Append(JobCreated{.Spec = spec, .Title = id});
    return std::make_shared<JobState>(id, log, spec, nullptr);
  }

  stdfs::path root_;
  ManualClock clock_;
};

TEST_F(JobStateTest, ViewFollowsAppendsAndTheRunningFlag) {
  auto job = MakeJob("a");
  // Its log is held as for a task about to start: waiting, not cut off.
  EXPECT_EQ(job->View().Status, JobStatus::Queued);
  job->SetRunning(true);
  job->Log().Append(WorkspaceReady{.Path = "/w"});
  EXPECT_EQ(job->View().Status, JobStatus::Running);
  job->Log().Append(SessionEvent(TurnStart{.Runner = "fake", .SessionId = "s"}, 1));
  job->Log().Append(SessionEvent(Usage{.InputTokens = 3, .CostUsd = 0.5}, 1));
  EXPECT_EQ(job->View().InputTokens, 3);
  job->Log().Release();
  job->SetRunning(false);
  EXPECT_EQ(job->View().Status, JobStatus::Failed) << "the task ended without finishing";

  // The incremental projection equals a fold of the snapshot, after reopening too.
  const JobView view = job->View();
  EXPECT_EQ(view, JobProjector::Project("a", job->Log().Snapshot(), false));
  job->Log().Dispose();
  std::vector<std::string> problems;
  auto reopened = JobLog::Open(job->Log().Path(), problems);
  EXPECT_EQ(reopened->Projection().View("a", false), view);
}

// Two programs on one jobs folder: this one loaded the job while the other runs it.
TEST_F(JobStateTest, AJobAnotherProgramRunsReadsAsRunningThereUntilItEnds) {
  auto running = MakeJob("r");  // the other program's job: its log is held
  running->SetRunning(true);
  running->Log().Append(WorkspaceReady{.Path = "/w"});
  std::vector<std::string> problems;
  auto loaded = std::make_shared<JobState>(
      "r", std::shared_ptr<JobLog>(JobLog::Open(running->Log().Path(), problems)), *running->Spec(),
      nullptr);
  EXPECT_TRUE(loaded->RunningElsewhere());
  JobView view = loaded->View();
  EXPECT_EQ(view.Status, JobStatus::Running);
  EXPECT_EQ(view.Message, "running in another Wrenfold on this jobs folder");

  // What the other program writes shows, and once it lets go the job reads as it ended.
  running->Log().Append(SessionEvent(TurnStart{.Runner = "fake", .SessionId = "s"}, 1));
  EXPECT_EQ(loaded->View().Turns, 1);
  running->Log().Append(JobFinished{.Status = JobStatus::Completed, .Message = "done"});
  running->Log().Release();
  running->SetRunning(false);
  EXPECT_FALSE(loaded->RunningElsewhere());
  view = loaded->View();
  EXPECT_EQ(view.Status, JobStatus::Completed);
  EXPECT_EQ(view.Message, "done");

  // A job nobody runs any more and that never finished is interrupted, not elsewhere.
  auto cut = MakeJob("c");
  cut->Log().Release();
  EXPECT_FALSE(cut->RunningElsewhere());
  EXPECT_EQ(cut->View().Message, "interrupted (app closed while the job was running)");
}

TEST_F(JobStateTest, ListPutsTheNewestFirstAndSameInstantJobsById) {
  auto older = MakeJob("m-older");
  clock_.Advance(TimeSpan::FromSeconds(10));
  auto b = MakeJob("b-same");
  auto c = MakeJob("c-same");
  auto a = MakeJob("a-same");
  std::vector<std::shared_ptr<JobState>> jobs = {c, older, a, b};

  std::vector<std::string> ids;
  for (const auto& view : ListViews(jobs))
    ids.push_back(view.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-same", "b-same", "c-same", "m-older"}));
}

TEST_F(JobStateTest, SpecAndRunHandlesAreSwappedWhole) {
  auto job = MakeJob("a");
  const auto before = job->Spec();
  JobSpec next = *before;
  next.Model = "m2";
  job->SetSpec(next);
  EXPECT_EQ(before->Model, std::nullopt) << "a spec already handed out never changes";
  EXPECT_EQ(job->Spec()->Model, "m2");
  // The jobs folder moved: the view shows where the job lives now, not where it was created.
  next.Workspace = (root_ / "moved" / "a").string();
  job->SetSpec(next);
  EXPECT_EQ(job->View().Workspace, next.Workspace);

  job->Cancel();  // nothing started yet: no effect
  auto source = job->NewCancellation();
  const auto token = job->CancellationToken();
  EXPECT_FALSE(token.stop_requested());
  job->Cancel();
  EXPECT_TRUE(token.stop_requested());
  EXPECT_FALSE(job->NewCancellation().stop_requested()) << "a new run starts uncancelled";

  EXPECT_FALSE(job->Task().has_value());
  Completion<void> task;
  job->SetTask(task);
  task.TrySet();
  EXPECT_TRUE(job->Task()->IsSettled());
  EXPECT_FALSE(job->Deleted());
  job->MarkDeleted();
  EXPECT_TRUE(job->Deleted());
}

}  // namespace
}  // namespace wf
