#include "jobs/engine/job_projector.h"

#include <gtest/gtest.h>

#include <limits>

#include <functional>
#include <string>
#include <vector>

#include "base/json/binding.h"

namespace wf {
namespace {

DateTimeOffset T(int seconds) {
  return DateTimeOffset::FromUnixSeconds(1'767'225'600 + seconds);
}

JobSpec Spec() {
  JobSpec spec;
  spec.JobId = "job-1";
  spec.Skill = "poster";
  spec.Runner = "codex";
  spec.Preset = PermissionPreset::Full;
  spec.Model = "m1";
  spec.Effort = "high";
  spec.Workspace = "/jobs/job-1";
  spec.ParentJobId = "job-0";
  return spec;
}

// Events at the given seconds, numbered 1, 2, 3 ... in order.
struct At {
  int Second;
  SessionEvent Event;
};
std::vector<SessionEvent> Log(std::vector<At> items) {
  std::vector<SessionEvent> events;
  int64_t seq = 0;
  for (auto& item : items)
    events.push_back(std::move(item.Event).Stamped(++seq, T(item.Second)));
  return events;
}

const SessionEvent kCreated =
    JobCreated{.Spec = Spec(), .Title = "A poster", .Category = SkillCategory::Image};

// The view of a job made from Spec() with "job/created" at second 0 and nothing else.
JobView CreatedView() {
  JobView v;
  v.Id = "job-1";
  v.Skill = "poster";
  v.Title = "A poster";
  v.Category = SkillCategory::Image;
  v.Runner = "codex";
  v.Preset = "Full";
  v.Status = JobStatus::Queued;
  v.CreatedAt = T(0);
  v.Workspace = "/jobs/job-1";
  v.ParentJobId = "job-0";
  v.LastSeq = 1;
  v.Model = "m1";
  v.Effort = "high";
  return v;
}

struct Case {
  std::string Name;
  std::vector<SessionEvent> Events;
  bool Running;
  std::function<void(JobView&)> Expect;  // changes from CreatedView()
};

TEST(JobProjectorTest, FoldsEventSequencesIntoViews) {
  const std::vector<Case> cases = {
      {"no events", {}, false,
       [](JobView& v) {
         v = JobView{};
         v.Id = "job-1";
         v.Runner = "?";
         v.Preset = "?";
       }},
      {"no events, running", {}, true,
       [](JobView& v) {
         v = JobView{};
         v.Id = "job-1";
         v.Runner = "?";
         v.Preset = "?";
       }},
      {"without job/created the first event dates the job",
       Log({{5, RunnerNotice{.Level = "info", .Text = "x"}}, {9, Usage{.InputTokens = 4}}}), true,
       [](JobView& v) {
         v = JobView{};
         v.Id = "job-1";
         v.Runner = "?";
         v.Preset = "?";
         v.CreatedAt = T(5);
         v.InputTokens = 4;
         v.LastSeq = 2;
       }},
      // Queued when the program ended: nothing will start it again, so it ends like a job cut
      // off inside a turn.
      {"created only, not running: interrupted while queued", Log({{0, kCreated}}), false,
       [](JobView& v) {
         v.Status = JobStatus::Failed;
         v.Message = "interrupted (app closed while the job was running)";
       }},
      {"workspace ready, not running: interrupted before its first turn",
       Log({{0, kCreated},
            {1, WorkspaceReady{.Path = "/w"}},
            {2, SessionEvent(PromptAssembled{.Text = "p"}, 1)}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Failed;
         v.Message = "interrupted (app closed while the job was running)";
         v.LastSeq = 3;
       }},
      {"created only, running, waits for a slot", Log({{0, kCreated}}), true, [](JobView&) {}},
      {"running with a workspace leaves the queue",
       Log({{0, kCreated}, {1, WorkspaceReady{.Path = "/w"}}}), true,
       [](JobView& v) {
         v.Status = JobStatus::Running;
         v.LastSeq = 2;
       }},
      {"cut off inside a turn",
       Log({{0, kCreated},
            {1, WorkspaceReady{.Path = "/w"}},
            {2, SessionEvent(TurnStart{.Runner = "codex", .SessionId = "s1"}, 1)}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Failed;
         v.Message = "interrupted (app closed while the job was running)";
         v.Turns = 1;
         v.SessionId = "s1";
         v.LastSeq = 3;
       }},
      {"a failed turn's message survives the cut-off",
       Log({{0, kCreated},
            {1, SessionEvent(TurnStart{.Runner = "codex"}, 1)},
            {2, SessionEvent(TurnEnd{.Stop = StopReason::Error, .Message = "boom"}, 1)}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Failed;
         v.Message = "boom";
         v.Turns = 1;
         v.LastSeq = 3;
       }},
      {"cut off while validating",
       Log({{0, kCreated},
            {1, SessionEvent(TurnStart{.Runner = "codex"}, 1)},
            {2, SessionEvent(TurnEnd{.Stop = StopReason::Completed, .Message = "fine"}, 1)},
            {3, ArtifactValidated{.Ok = true}}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Failed;
         v.Message = "interrupted (app closed while the job was running)";
         v.Turns = 1;
         v.LastSeq = 4;
       }},
      {"validating while running", Log({{0, kCreated}, {3, ArtifactValidated{.Ok = true}}}), true,
       [](JobView& v) {
         v.Status = JobStatus::Validating;
         v.LastSeq = 2;
       }},
      {"a completed job with sums, versions and session",
       Log({{0, kCreated},
            {1, SessionEvent(TurnStart{.Runner = "codex", .SessionId = "s1"}, 1)},
            {2, SessionEvent(Usage{.InputTokens = 10,
                                   .OutputTokens = 5,
                                   .CostUsd = 0.25,
                                   .CacheReadTokens = 3,
                                   .CacheWriteTokens = 100},
                             1)},
            {3, SessionEvent(ToolCall{.Id = "t1", .Name = "Bash", .Input = "{}"}, 1)},
            {4, SessionEvent(ToolCall{.Id = "t2", .Name = "Bash", .Input = "{}"}, 1)},
            {5, SessionEvent(Usage{.InputTokens = 1, .OutputTokens = 2, .CostUsd = std::nullopt},
                             1)},
            {6, SessionEvent(TurnEnd{.Stop = StopReason::Completed, .SessionId = "s2"}, 1)},
            {7, ArtifactValidated{.Ok = true}},
            {8, VersionSaved{.Version = 1, .Path = "versions/v1", .Files = VersionSaved::FileNames{"a.png"}}},
            {9, SessionEvent(TurnStart{.Runner = "codex"}, 2)},
            {10, VersionSaved{.Version = 2, .Path = "versions/v2", .Files = VersionSaved::FileNames{"b.png", "c.png"}}},
            {11, JobFinished{.Status = JobStatus::Completed, .Message = "notes"}}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Completed;
         v.FinishedAt = T(11);
         v.Message = "notes";
         v.SessionId = "s2";
         v.Turns = 2;
         v.Versions = 2;
         v.Files = {"b.png", "c.png"};
         v.InputTokens = 11;
         v.OutputTokens = 7;
         v.CostUsd = 0.25;
         v.CacheReadTokens = 3;
         v.ToolCalls = 2;
         v.LastSeq = 12;
       }},
      {"sums that would overflow stay at the largest value",
       Log({{0, kCreated},
            {1, Usage{.InputTokens = INT64_MAX, .OutputTokens = 1, .CostUsd = 1e308}},
            {2, Usage{.InputTokens = 5, .OutputTokens = 2, .CostUsd = 1e308}}}),
       true,
       [](JobView& v) {
         v.InputTokens = INT64_MAX;
         v.OutputTokens = 3;
         v.CostUsd = std::numeric_limits<double>::max();
         v.LastSeq = 3;
       }},
      {"a follow-up reopens a finished job",
       Log({{0, kCreated},
            {1, SessionEvent(TurnStart{.Runner = "codex", .SessionId = "s1"}, 1)},
            {2, VersionSaved{.Version = 1, .Path = "versions/v1", .Files = VersionSaved::FileNames{"a.png"}}},
            {3, JobFinished{.Status = JobStatus::Completed, .Message = "notes"}},
            {4, SessionEvent(PromptAssembled{.Text = "more", .IsFollowup = true}, 2)}}),
       true,
       [](JobView& v) {
         v.Status = JobStatus::Running;
         v.Turns = 1;
         v.SessionId = "s1";
         v.Versions = 1;
         v.Files = {"a.png"};
         v.LastSeq = 5;
       }},
      {"a first-run prompt does not reopen",
       Log({{0, kCreated},
            {3, JobFinished{.Status = JobStatus::Failed, .Message = "x"}},
            {4, SessionEvent(PromptAssembled{.Text = "first", .IsFollowup = false}, 1)}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Failed;
         v.Message = "x";
         v.FinishedAt = T(3);
         v.LastSeq = 3;
       }},
      {"a new turn clears the finish time; a completed turn end keeps the message",
       Log({{0, kCreated},
            {1, JobFinished{.Status = JobStatus::Cancelled, .Message = "cancelled"}},
            {2, SessionEvent(TurnStart{.Runner = "codex"}, 2)},
            {3, SessionEvent(TurnEnd{.Stop = StopReason::Completed, .Message = "ignored"}, 2)}}),
       true,
       [](JobView& v) {
         v.Status = JobStatus::Running;
         v.Message = "cancelled";
         v.Turns = 2;
         v.LastSeq = 4;
       }},
      {"a failed turn end without a message clears the message",
       Log({{0, kCreated},
            {1, SessionEvent(TurnEnd{.Stop = StopReason::Error, .Message = "first"}, 1)},
            {2, SessionEvent(TurnEnd{.Stop = StopReason::Timeout}, 1)}}),
       true,
       [](JobView& v) { v.LastSeq = 3; }},
      {"settings: model and effort keep the session, a runner switch drops it",
       Log({{0, kCreated},
            {1, SessionEvent(TurnStart{.Runner = "codex", .SessionId = "s1"}, 1)},
            {2, SessionEvent(TurnEnd{.Stop = StopReason::Completed}, 1)},
            {3, JobFinished{.Status = JobStatus::Completed}},
            {4, JobSettingsChanged{.Model = "m2", .Effort = std::nullopt}}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Completed;
         v.FinishedAt = T(3);
         v.Turns = 1;
         v.SessionId = "s1";
         v.Model = "m2";
         v.Effort = std::nullopt;
         v.LastSeq = 5;
       }},
      {"settings with a runner",
       Log({{0, kCreated},
            {1, SessionEvent(TurnStart{.Runner = "codex", .SessionId = "s1"}, 1)},
            {3, JobFinished{.Status = JobStatus::Completed}},
            {4, JobSettingsChanged{.Model = "sonnet", .Effort = "low", .Runner = "claude-code"}}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Completed;
         v.FinishedAt = T(3);
         v.Turns = 1;
         v.Runner = "claude-code";
         v.Model = "sonnet";
         v.Effort = "low";
         v.LastSeq = 4;
       }},
      {"a brief change drops the session",
       Log({{0, kCreated},
            {1, SessionEvent(TurnStart{.Runner = "codex", .SessionId = "s1"}, 1)},
            {3, JobFinished{.Status = JobStatus::Completed}},
            {4, BriefChanged{.Brief = JobBrief{}}}}),
       false,
       [](JobView& v) {
         v.Status = JobStatus::Completed;
         v.FinishedAt = T(3);
         v.Turns = 1;
         v.LastSeq = 4;
       }},
      {"settings before any spec change nothing but the session",
       Log({{0, JobSettingsChanged{.Model = "m", .Runner = "codex"}}}), true,
       [](JobView& v) {
         v = JobView{};
         v.Id = "job-1";
         v.Runner = "?";
         v.Preset = "?";
         v.CreatedAt = T(0);
         v.LastSeq = 1;
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    JobView expected = CreatedView();
    c.Expect(expected);
    const JobView actual = JobProjector::Project("job-1", c.Events, c.Running);
    EXPECT_EQ(actual, expected) << json::ToJson(actual) << "\n" << json::ToJson(expected);

    // The incremental fold gives the same view.
    JobProjection projection;
    for (const auto& e : c.Events)
      projection.Apply(e);
    EXPECT_EQ(projection.View("job-1", c.Running), expected);
  }
}

TEST(JobProjectorTest, ViewIsWrittenWithThePresetName) {
  const auto events = Log({{0, kCreated}});
  const std::string json = json::ToJson(JobProjector::Project("job-1", events, false));
  EXPECT_NE(json.find("\"preset\":\"Full\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"files\":[]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"costUsd\":0"), std::string::npos) << json;

  // Costs that add up past the largest double still leave a view that can be written.
  const auto costly =
      Log({{0, kCreated}, {1, Usage{.CostUsd = 1e308}}, {2, Usage{.CostUsd = 1e308}}});
  EXPECT_NO_THROW(json::ToJson(JobProjector::Project("job-1", costly, false)));
}

}  // namespace
}  // namespace wf
