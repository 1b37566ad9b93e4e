// The job list the server answers: written job by job, it is the same text as the list of views
// written whole, in the same order (newest first, equal times by the larger id).

#include <gtest/gtest.h>

#include "app/orchestrator_jobs.h"
#include "core/events.h"
#include "host_test_env.h"

namespace wf {
namespace {

void WriteJob(const testing::TempDir& dir, const std::string& id, int64_t createdSeconds,
              std::vector<SessionEvent> more) {
  JobSpec spec{.JobId = id, .Prompt = "a bakery", .Runner = "fake"};
  std::string text;
  int64_t seq = 0;
  AppendEventLine(text, SessionEvent(JobCreated{.Spec = spec, .Title = "Job " + id})
                            .Stamped(++seq, DateTimeOffset::FromUnixSeconds(createdSeconds)));
  for (const SessionEvent& event : more) {
    ++seq;
    AppendEventLine(text, SessionEvent(event).WithTurn(1).Stamped(
                              seq, DateTimeOffset::FromUnixSeconds(createdSeconds + seq)));
  }
  dir.Write("jobs/" + id + "/session.jsonl", text);
}

std::unique_ptr<AppHost> JobsHost(const testing::TempDir& dir) {
  std::vector<EnvironmentSnapshot::Variable> vars = {{"HOME", dir.Str() + "/home"},
                                                     {"XDG_CONFIG_HOME", dir.Str() + "/config"},
                                                     {"XDG_DATA_HOME", dir.Str() + "/data"}};
  HostEnvironment where{.Environment = std::make_shared<EnvironmentSnapshot>(std::move(vars)),
                        .ProgramPath = dir / "bin/wrenfold",
                        .CurrentDir = dir.Path()};
  return AppHost::Create(
      CliOptions::Parse(std::vector<std::string>{"jobs", "--jobs", dir.Str() + "/jobs"}), "1.2.3",
      where);
}

TEST(JobList, WrittenJobByJobItIsTheListOfViewsWrittenWhole) {
  testing::TempDir dir;
  // Two jobs created in the same second, one later; finished, failed, cut off while running.
  WriteJob(dir, "20260101-000000-prompt-aaaaaa", 1'767'225'600,
           {TurnStart{.Runner = "fake", .SessionId = "s-1"},
            Usage{.InputTokens = 10, .OutputTokens = 5, .CostUsd = 0.5},
            VersionSaved{.Version = 1,
                         .Path = "versions/v1",
                         .Files = VersionSaved::FileNames{"index.html", "a \"b\" <c>.png"}},
            JobFinished{.Status = JobStatus::Completed, .Message = "done"}});
  WriteJob(dir, "20260101-000000-prompt-bbbbbb", 1'767'225'600,
           {JobSettingsChanged{.Model = "m-2", .Effort = "high", .Runner = "codex"},
            JobFinished{.Status = JobStatus::Failed, .Message = "broke\nbadly"}});
  WriteJob(dir, "20260102-000000-prompt-cccccc", 1'767'312'000,
           {WorkspaceReady{.Path = "/w"}, TurnStart{.Runner = "fake"}});
  auto host = JobsHost(dir);
  auto& jobs = dynamic_cast<OrchestratorJobs&>(*host->Jobs);
  jobs.LoadExisting();
  ASSERT_TRUE(jobs.LoadProblems().empty());

  const std::vector<JobView> views = jobs.List();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Id, "20260102-000000-prompt-cccccc");
  EXPECT_EQ(views[1].Id, "20260101-000000-prompt-bbbbbb");
  EXPECT_EQ(views[2].Id, "20260101-000000-prompt-aaaaaa");
  EXPECT_EQ(views[0].Message, std::string(InterruptedMessage));
  EXPECT_EQ(views[1].Model, "m-2");
  EXPECT_EQ(views[2].Files, (std::vector<std::string>{"index.html", "a \"b\" <c>.png"}));
  for (const JobView& view : views)
    EXPECT_EQ(view, jobs.Get(view.Id).value());
  EXPECT_EQ(jobs.ListJson().Joined(), json::ToJson(views));
  jobs.Dispose();
}

TEST(JobList, ALongListWrittenInPartsIsJoinedInOrder) {
  testing::TempDir dir;
  // More jobs than one part holds, some created in the same second.
  for (int i = 0; i < 2100; ++i) {
    WriteJob(dir, "20260101-000000-prompt-" + std::to_string(100000 + i), 1'767'225'600 + i / 3,
             {JobFinished{.Status = JobStatus::Completed, .Message = std::to_string(i)}});
  }
  auto host = JobsHost(dir);
  auto& jobs = dynamic_cast<OrchestratorJobs&>(*host->Jobs);
  jobs.LoadExisting();
  const std::vector<JobView> views = jobs.List();
  ASSERT_EQ(views.size(), 2100u);
  EXPECT_EQ(views.front().Id, "20260101-000000-prompt-102099");
  EXPECT_EQ(views.back().Id, "20260101-000000-prompt-100000");
  EXPECT_EQ(jobs.ListJson().Joined(), json::ToJson(views));
  jobs.Dispose();
}

TEST(JobList, NoJobsIsAnEmptyArray) {
  testing::TempDir dir;
  auto host = JobsHost(dir);
  auto& jobs = dynamic_cast<OrchestratorJobs&>(*host->Jobs);
  jobs.LoadExisting();
  EXPECT_EQ(jobs.ListJson().Joined(), "[]");
  jobs.Dispose();
}

}  // namespace
}  // namespace wf
