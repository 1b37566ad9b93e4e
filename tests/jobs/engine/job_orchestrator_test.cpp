/*
 * Drives the job orchestrator through whole jobs: a request is resolved into a spec, submitted,
 * run as a task by a fake or scripted runner, then judged by its view, its event log and the files
 * in its workspace. Tests set up skills, `config_` and `runners_` first, call Make() so the
 * orchestrator works with them, then Submit() and AwaitTask() before reading results. The runner
 * slots are shared by position: 0 agy, 1 claude-code, 2 codex, 3 fake. Two rule tests call static
 * functions with tables of cases, and the last fixture runs the real Claude Code runner over a
 * scripted tool.
 */
#include "jobs/engine/job_orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_test_support.h"
#include "agents/claude_code_runner.h"
#include "jobs/engine/job_request_error.h"
#include "jobs/engine/orchestrator_fixture.h"
#include "jobs/engine/tree_copy.h"
#include "platform/process_host.h"

namespace wf::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Collects the events of kind K in log order, each paired with the turn it was logged under. The
// payloads are copied, so the result stays usable after the snapshot is gone.
template <class K>
std::vector<std::pair<int32_t, K>> WithTurns(const JobState& job) {
  std::vector<std::pair<int32_t, K>> found;
  for (const auto& event : job.Log().Snapshot()) {
    if (const K* kind = event->As<K>()) found.emplace_back(event->Turn, *kind);
  }
  return found;
}

// Polls for up to five seconds; true once `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
  // 500 rounds of 10 ms make the five seconds. `done` may run up to 501 times, so a predicate with
  // side effects must bear repetition; the approval test relies on this by refilling its list on
  // each call.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, so a condition that came true during those 10 ms still
  // counts.
  return done();
}

// Two prompts: the first run's, then the follow-up of turn 2 that mentions `mentions`.
void ExpectFollowupPrompt(const JobState& job, const std::string& mentions) {
  // The ASSERT guards the index below, but it leaves only this helper: the calling test goes on
  // after a failure here.
  auto prompts = WithTurns<PromptAssembled>(job);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].first, 2);
  EXPECT_TRUE(prompts[1].second.IsFollowup);
  EXPECT_THAT(prompts[1].second.Text.value_or(""), HasSubstr(mentions));
}

// Gives the tests a small set of styles, each there for one rule of resolving or running, plus
// helpers for uploads and for fixed turn endings.
class JobOrchestratorTest : public OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    Skill("site", "web", "Make a page.");
    Skill("clip", "video", "Make a clip.");
    // The list in the text becomes the style's inputs. "Topic of the page" is required and is
    // answered under the key "topic-of-the-page"; the line marked "(optional)" may stay empty.
    Skill("brief", "web",
          "Make a page about the topic.\n\nPrepare before running:\n- Topic of the page\n"
          "- Brand notes (optional)\n");
    // The "External costs:" line makes the style need acceptCost, and its text "about $1 per run"
    // returns as the detail of the recorded approval.
    Skill("paid", "web", "Make a page.\n\nExternal costs: about $1 per run\n");
    Skill("secret", "web", "Hidden.", "[]", "hidden: true\n");
    // A required key with the purpose "image" is what the switch to Codex looks at when the
    // variable is not set.
    Skill("poster", "image", "Make a poster.",
          R"([{"kind": "env", "name": "FAL_KEY", "required": true, "purpose": "image",
               "text": "draws the poster images; FAL_KEY"}])");
    // Comes after the styles are written. A test that adds a style of its own calls Refresh()
    // again before it submits.
    Refresh();
  }

  // Places a file where an attachment token is looked up, in a folder named after the token, and
  // returns the path that Resolve should put in the spec. It also creates ".uploads" inside the
  // jobs root, which counts as an entry there.
  std::string Upload(const std::string& token, const std::string& name) {
    return dir_.Write("jobs-root/.uploads/" + token + "/" + name, "upload " + name);
  }

  // The fake runner's place taken by one whose every turn starts and ends with `end`.
  void FakeTurnsEndWith(const TurnEnd& end) {
    // The recording holds one start and one end and no output files, so a retry meets the same
    // ending again and there is nothing to validate or save. Callers run Make() afterwards to have
    // the replaced runner in use.
    auto fixture = dir_ / "fixture.jsonl";
    WriteText(fixture, WriteEventLine(SessionEvent(TurnStart{.Runner = "fake"})) +
                           WriteEventLine(SessionEvent(end)));
    runners_[3] = std::make_shared<FakeRunner>(fixture.string());
  }
};

// Each request must be refused with its exact message, since that text is what the caller gets to
// see. The table also fixes which check speaks for which fault.
TEST_F(JobOrchestratorTest, ResolveRefusesInOrder) {
  auto& jobs = Make();
  WriteText(dir_ / "music" / "tracks" / "calm-01.mp3", "mp3");
  std::string token = "0123456789abcdef0123456789abcdef";
  Upload(token, "a.txt");
  // Named a.txt like the upload above, so that the two collide by file name although they lie in
  // different folders.
  std::string local = dir_.Write("local/a.txt", "local");
  struct Case {
    std::string Name;
    JobRequest Request;
    std::string Message;
    // Local paths are refused unless a case opts in. The refusal reads "not found", the same as
    // for an unknown token, even when the file exists.
    AttachmentPaths Paths = AttachmentPaths::UploadsOnly;
  };
  // Several cases show how input is read before it is judged: "AGY" is matched as 'agy', "FULL" is
  // understood as the preset and stopped only for the missing confirmation, and a prompt of two
  // blanks counts as none. A number such as "2" is no preset word and is refused.
  std::vector<Case> cases = {
      {"unknown style", {.Skill = "nope"}, "skill 'nope' not found"},
      {"hidden style", {.Skill = "secret"}, "skill 'secret' not found"},
      {"nothing asked", {.Prompt = "  "}, "choose a style (skill) or write a prompt"},
      {"unknown runner", {.Prompt = "x", .Runner = "nobody"}, "unknown runner 'nobody'"},
      {"not installed", {.Prompt = "x", .Runner = "AGY"}, "runner 'agy' is not installed"},
      {"preset word", {.Prompt = "x", .Preset = "sudo"}, "preset must be safe | standard | full"},
      {"preset number", {.Prompt = "x", .Preset = "2"}, "preset must be safe | standard | full"},
      {"full unconfirmed",
       {.Prompt = "x", .Preset = "FULL"},
       "preset 'full' needs explicit confirmation (confirmFullAccess)"},
      {"costs unaccepted",
       {.Skill = "paid"},
       "this style has external costs; accept them first (acceptCost)"},
      {"required input", {.Skill = "brief"}, "'Topic of the page' is required"},
      {"blank required input",
       {.Skill = "brief", .Inputs = StringMap{{"topic-of-the-page", " "}}},
       "'Topic of the page' is required"},
      {"unknown music track",
       {.Prompt = "x", .Attachments = Strings{"music:gone"}},
       "music track 'gone' is not available (offline, or no longer in the library)"},
      {"unknown upload",
       {.Prompt = "x", .Attachments = Strings{"ffffffffffffffffffffffffffffffff"}},
       "attachment 'ffffffffffffffffffffffffffffffff' not found"},
      {"upper-case token",
       {.Prompt = "x", .Attachments = Strings{"0123456789ABCDEF0123456789ABCDEF"}},
       "attachment '0123456789ABCDEF0123456789ABCDEF' not found"},
      {"local path over HTTP",
       {.Prompt = "x", .Attachments = Strings{local}},
       "attachment '" + local + "' not found"},
      {"missing local path",
       {.Prompt = "x", .Attachments = Strings{local + ".gone"}},
       "attachment '" + local + ".gone' not found",
       AttachmentPaths::LocalFiles},
      {"same file name twice",
       {.Prompt = "x", .Attachments = Strings{token, local}},
       "duplicate attachment: a.txt",
       AttachmentPaths::LocalFiles},
      {"bad model", {.Prompt = "x", .Model = "two words"}, "invalid model name"},
      {"effort the model lacks",
       {.Prompt = "x", .Effort = "high"},
       "this model does not advertise the selected reasoning effort; refresh the model list or "
       "choose the default effort"},
  };
  for (const auto& c : cases) {
    try {
      jobs.Resolve(c.Request, {}, c.Paths);
      // Records the failure without leaving the loop, so one accepted request does not hide the
      // cases after it.
      ADD_FAILURE() << c.Name << ": accepted";
    } catch (const JobRequestException& refused) {
      EXPECT_EQ(refused.what(), c.Message) << c.Name;
    }
  }
  // The fixture has codex as the only installed one of the three real tools. Replacing it with one
  // that reports itself as not installed leaves "auto" nothing to choose.
  codex_ = std::make_shared<ProbedRunner>("codex", ".agents/skills", false);
  runners_[2] = codex_;
  // The inner catch checks the text and throws again, because EXPECT_THROW must still see the
  // exception to check its type.
  EXPECT_THROW(
      {
        try {
          Make().Resolve({.Prompt = "x", .Runner = "auto"}, {});
        } catch (const JobRequestException& refused) {
          EXPECT_STREQ(refused.what(), "no agent CLI installed (agy, claude or codex)");
          throw;
        }
      },
      JobRequestException);
  // Nothing was created for any refusal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_.JobsRoot), {}), 1);
}

TEST_F(JobOrchestratorTest, ResolveChoosesRunnerModelEffortAndAttachments) {
  music_->Add(CalmTrack(), true);
  auto& jobs = Make();
  std::string token = "0123456789abcdef0123456789abcdef";
  std::string upload = Upload(token, "notes.txt");
  std::string local = dir_.Write("local/photo.png", "png");

  // "brief" has a required input that is not given here, yet the request passes because it carries
  // a prompt. The same style without a prompt is refused in the test above.
  auto spec = jobs.Resolve({.Skill = "brief",
                            .Prompt = "free text stands in for the inputs",
                            .Runner = "auto",
                            .Preset = "Standard",
                            .Attachments = Strings{token, "music:calm-01", local}},
                           {}, AttachmentPaths::LocalFiles);
  EXPECT_EQ(spec.Runner, "codex");  // the only installed one of agy, claude-code, codex
  EXPECT_EQ(spec.Preset, PermissionPreset::Standard);
  // Attachments keep the order of the request and become file paths: the token turns into the
  // uploaded file, the music id into its cached file, and the local path stays as it is.
  EXPECT_EQ(spec.Attachments, (Strings{upload, music_->CachedFile("calm-01").string(), local}));
  // The id is made of date, time, style name and six hex digits, and it doubles as the name of the
  // workspace folder under the jobs root.
  EXPECT_THAT(spec.JobId, ::testing::MatchesRegex("[0-9]{8}-[0-9]{6}-brief-[0-9a-f]{6}"));
  EXPECT_EQ(spec.Workspace, config_.JobsRoot + "/" + spec.JobId);
  EXPECT_EQ(spec.Timeout, TimeSpan::FromMinutes(config_.TimeoutMinutes));
  EXPECT_EQ(spec.MaxAutoFixRounds, config_.MaxAutoFixRounds);
  EXPECT_EQ(spec.MaxRetries, config_.MaxRetries);

  // A style of the "video" kind takes the video time-out instead of the general one, and AutoFix =
  // false comes out as zero fix rounds whatever the configuration says. The confirmation lets
  // "FULL" through here.
  auto video = jobs.Resolve(
      {.Skill = "clip", .Preset = "FULL", .ConfirmFullAccess = true, .AutoFix = false}, {});
  EXPECT_EQ(video.Preset, PermissionPreset::Full);
  EXPECT_EQ(video.Timeout, TimeSpan::FromMinutes(config_.VideoTimeoutMinutes));
  EXPECT_EQ(video.MaxAutoFixRounds, 0);

  // The preferred model brings the preferred effort; another model brings none.
  jobs.SetModelForRunner([](std::string_view runner) -> std::optional<std::string> {
    if (runner == "claude-code") return "opus";
    return std::nullopt;
  });
  jobs.SetEffortForRunner([](std::string_view runner) -> std::optional<std::string> {
    if (runner == "claude-code") return " high ";
    return std::nullopt;
  });
  // The effort checks need a Claude runner that reports itself as installed, so slot 1 is replaced
  // and a new orchestrator is made.
  claude_ = std::make_shared<ProbedRunner>("claude-code", ".claude/skills", true);
  runners_[1] = claude_;
  auto& withClaude = Make();
  withClaude.SetModelForRunner([](std::string_view) { return std::optional<std::string>("opus"); });
  // The blanks around the value are deliberate: the spec must hold "high", trimmed.
  withClaude.SetEffortForRunner(
      [](std::string_view) { return std::optional<std::string>(" high "); });
  auto preferred = withClaude.Resolve({.Prompt = "x", .Runner = "claude-code"}, {});
  EXPECT_EQ(preferred.Model, "opus");
  EXPECT_EQ(preferred.Effort, "high");
  // Naming the preferred model explicitly is the same as leaving it out, so its effort still
  // applies. With "sonnet" the preferred effort is dropped, because it was chosen for "opus".
  auto same = withClaude.Resolve({.Prompt = "x", .Runner = "claude-code", .Model = "opus"}, {});
  EXPECT_EQ(same.Effort, "high");
  auto other = withClaude.Resolve({.Prompt = "x", .Runner = "claude-code", .Model = "sonnet"}, {});
  EXPECT_EQ(other.Model, "sonnet");
  EXPECT_EQ(other.Effort, std::nullopt);
  // A blank effort counts as not given, so it resolves to none instead of being refused as a level
  // the model lacks.
  auto blank = withClaude.Resolve(
      {.Prompt = "x", .Runner = "claude-code", .Model = "sonnet", .Effort = "  "}, {});
  EXPECT_EQ(blank.Effort, std::nullopt);
}

// A style that makes images and lacks its key is moved to Codex, and the job's log has to tell the
// user so.
TEST_F(JobOrchestratorTest, MissingImageKeySwitchesToCodexAndSaysWhy) {
  // With agy missing, "auto" would land on codex anyway and there would be no switch to explain.
  agy_ = std::make_shared<ProbedRunner>("agy", ".agents/skills", true);
  runners_[0] = agy_;
  Make();
  auto job = Submit({.Skill = "poster", .Runner = "auto"});
  AwaitTask(*job);
  EXPECT_EQ(job->Spec()->Runner, "codex");
  auto notices = Events<RunnerNotice>(*job);
  ASSERT_FALSE(notices.empty());
  // The text names what was asked for ("auto") as well as what runs, and it has to be the first
  // notice in the log.
  EXPECT_EQ(notices[0].Text,
            "runs with Codex instead of auto: this style makes images and FAL_KEY is not set, and "
            "Codex makes images itself - set the key (Settings → API keys) to use auto with the "
            "style's own image provider (recommended)");

  // With the key set, the requested runner stays.
  SetVariable("FAL_KEY", "k");
  // Resolving is enough for this half, since the chosen runner is already part of the spec.
  auto& withKey = Make();
  EXPECT_EQ(withKey.Resolve({.Skill = "poster", .Runner = "agy"}, {}).Runner, "agy");
}

// Counts the probes that the runners receive while a hand-driven clock moves, so the minute passes
// without waiting.
TEST_F(JobOrchestratorTest, ProbesAreCachedForAMinute) {
  ManualClock clock;
  auto& jobs = Make();
  (void)jobs;
  // Built by hand because the manual clock has to be passed in as a service. `clock` is a local
  // that the orchestrator refers to by pointer, so nothing may use this orchestrator once the test
  // body has ended.
  orchestrator_ = std::make_unique<JobOrchestrator>(
      config_, JobOrchestratorServices{.Support = Support(),
                                       .Runners = runners_,
                                       .Approvals = approvals_.get(),
                                       .Clock = &clock});
  // Two resolves with "auto" cost one probe per tool: the second is answered from the cache.
  orchestrator_->Resolve({.Prompt = "x", .Runner = "auto"}, {});
  orchestrator_->Resolve({.Prompt = "x", .Runner = "auto"}, {});
  EXPECT_EQ(agy_->Probes, 1);
  EXPECT_EQ(codex_->Probes, 1);
  // At 59 s the answer is still cached; the next second makes it exactly 60 s old, and that
  // already counts as expired.
  clock.Advance(TimeSpan::FromSeconds(59));
  orchestrator_->ProbeRunners({});
  EXPECT_EQ(codex_->Probes, 1);
  clock.Advance(TimeSpan::FromSeconds(1));
  auto infos = orchestrator_->ProbeRunners({});
  EXPECT_EQ(codex_->Probes, 2);
  // Clearing the cache forces a new probe although the clock has not moved.
  orchestrator_->ClearProbeCache();
  orchestrator_->ProbeRunners({});
  EXPECT_EQ(codex_->Probes, 3);
  // The infos follow the order of the runner slots, so index 2 is codex and index 3 the fake
  // runner.
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(
      infos[2],
      (RunnerInfo{.Name = "codex", .DisplayName = "codex", .Installed = true, .Version = "1.0"}));
  EXPECT_TRUE(infos[3].SupportsApproval);
}

// The plain good case: one prompt, one turn, one valid result, one saved version. It checks the
// view, the log, the workspace and the change notices against each other.
TEST_F(JobOrchestratorTest, FakeJobCompletesWithAVersion) {
  auto& jobs = Make();
  std::vector<std::string> changed;
  std::mutex changedMu;
  // The handler can be called from the job's side while the test thread is busy, hence the lock
  // around the list. It holds references to locals, which is why the job is awaited before the
  // test returns.
  jobs.AddJobChangedHandler([&](const std::string& id) {
    std::lock_guard lock(changedMu);
    changed.push_back(id);
  });
  auto job = Submit({.Skill = "site", .Prompt = "a bakery"});
  AwaitTask(*job);
  auto view = job->View();
  EXPECT_EQ(view.Status, JobStatus::Completed);
  EXPECT_EQ(view.Message, "generated by the fake runner");
  EXPECT_EQ(view.Versions, 1);
  EXPECT_EQ(view.Title, "site title");
  EXPECT_FALSE(job->Running());
  EXPECT_THROW(jobs.Register(job), std::logic_error);  // a registered job is never replaced

  auto kinds = Kinds(*job);
  // Just the first five and the last four events are fixed here; what the turn itself logs in
  // between is left open.
  Strings head(kinds.begin(), kinds.begin() + 5);
  EXPECT_EQ(head, (Strings{"job/created", "workspace/ready", "preflight/checked",
                           "prompt/assembled", "turn/start"}));
  Strings tail(kinds.end() - 4, kinds.end());
  EXPECT_EQ(tail, (Strings{"turn/end", "artifact/validated", "version/saved", "job/finished"}));

  auto versions = WithTurns<VersionSaved>(*job);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].first, 1);
  EXPECT_EQ(versions[0].second.Path, "versions/v1");
  EXPECT_EQ(versions[0].second.Files,
            (VersionSaved::FileNames{"deck.pptx", "image.png", "index.html", "manifest.json",
                                     "video.mp4"}));
  std::filesystem::path workspace = job->Spec()->Workspace;
  EXPECT_TRUE(std::filesystem::is_regular_file(workspace / "versions/v1/index.html"));
  // The file in the workspace and the logged event must hold the same prompt text.
  EXPECT_EQ(ReadText(workspace / "prompt.txt"), Events<PromptAssembled>(*job)[0].Text);
  for (const auto& [turn, end] : WithTurns<TurnEnd>(*job))
    EXPECT_EQ(turn, 1);
  auto validated = WithTurns<ArtifactValidated>(*job);
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_TRUE(validated[0].second.Ok);
  // The end belongs to the job and not to a turn, so it is logged under turn 0.
  EXPECT_EQ(WithTurns<JobFinished>(*job)[0].first, 0);
  std::lock_guard lock(changedMu);
  // The number of notices is not fixed, just that there are at least two and that the first names
  // this job.
  EXPECT_GE(changed.size(), 2u);
  EXPECT_EQ(changed.front(), job->Id());
}

// A runner that is installed but whose tool cannot be started.
class UnstartableRunner final : public IAgentRunner {
 public:
  // Carries the name "fake" because it takes over slot 3 from the fake runner.
  std::string_view Name() const override { return "fake"; }
  std::string_view DisplayName() const override { return "fake"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".agents/skills"}; }
  // Reports itself as installed, so the request gets past resolving and the failure appears only
  // when the run is started.
  RunnerProbe Probe(std::stop_token) const override { return {.Installed = true}; }
  std::unique_ptr<IAgentRun> Start(const AgentRunSpec&, std::stop_token) const override {
    // The kind and the text both reach the user: the job ends with "NotInstalled: 'fake' not found
    // on PATH".
    throw RunnerStartException(ErrorKind::NotInstalled, "'fake' not found on PATH");
  }
};

TEST_F(JobOrchestratorTest, FailedTurnsFinishWithTheirMessage) {
  struct Case {
    std::string Name;
    std::optional<TurnEnd> End;  // none: the tool cannot start
    std::string Message;
  };
  // The job's message is the one the turn ended with. Without one it is the name of the stop
  // reason, so a bare time-out reads "Timeout". A start failure has no turn end to quote and shows
  // its error kind and text.
  std::vector<Case> cases = {
      {"reported error",
       TurnEnd{.Stop = StopReason::Error, .Error = ErrorKind::ReportedError, .Message = "boom"},
       "boom"},
      {"time-out without a message", TurnEnd{.Stop = StopReason::Timeout}, "Timeout"},
      {"error without a message", TurnEnd{.Stop = StopReason::Error}, "Error"},
      {"start failure", std::nullopt, "NotInstalled: 'fake' not found on PATH"},
  };
  // Each round replaces the runner in slot 3 and makes a new orchestrator before it submits.
  for (const auto& c : cases) {
    if (c.End) {
      FakeTurnsEndWith(*c.End);
    } else {
      runners_[3] = std::make_shared<UnstartableRunner>();
    }
    Make();
    auto job = Submit({.Skill = "site"});
    AwaitTask(*job);
    EXPECT_EQ(job->View().Status, JobStatus::Failed) << c.Name;
    EXPECT_EQ(job->View().Message, c.Message) << c.Name;
    // The agent wrote nothing: no version, no validation.
    EXPECT_TRUE(Events<VersionSaved>(*job).empty()) << c.Name;
    EXPECT_TRUE(Events<ArtifactValidated>(*job).empty()) << c.Name;
  }
}

TEST_F(JobOrchestratorTest, RetriesCountRunsAfterTheFirst) {
  FakeTurnsEndWith(TurnEnd{
      .Stop = StopReason::Error, .Error = ErrorKind::RateLimited, .Message = "429 slow down"});
  // MaxRetries does not count the first run: with 2 there are three turn ends and two scheduled
  // retries, numbered 1 and 2; with 0 there is one turn end and no retry.
  for (int32_t retries : {0, 2}) {
    config_.MaxRetries = retries;
    Make();
    auto job = Submit({.Skill = "site"});
    AwaitTask(*job);
    auto scheduled = Events<RetryScheduled>(*job);
    ASSERT_EQ(scheduled.size(), static_cast<size_t>(retries));
    for (int32_t i = 0; i < retries; ++i) {
      EXPECT_EQ(scheduled[i].Attempt, i + 1);
      // The reason of a retry carries the error kind in front; the final message of the job is the
      // tool's text alone.
      EXPECT_EQ(scheduled[i].Reason, "RateLimited: 429 slow down");
    }
    EXPECT_EQ(Events<TurnEnd>(*job).size(), static_cast<size_t>(retries + 1));
    EXPECT_EQ(job->View().Message, "429 slow down");
  }

  // Cancelled during the back-off wait: the job ends cancelled, with no further run.
  config_.MaxRetries = 5;
  // A base of 60 s means a wait of at least 48 s even at the lowest jitter (60000 * 0.8), so the
  // job is surely still waiting when the cancel arrives.
  config_.RetryBaseMs = 60000;
  auto& jobs = Make();
  auto job = Submit({.Skill = "site"});
  WaitUntil([&] { return !Events<RetryScheduled>(*job).empty(); });
  ASSERT_EQ(Events<RetryScheduled>(*job).size(), 1u);
  EXPECT_TRUE(jobs.CancelAndWait(job->Id()));
  AwaitTask(*job);
  EXPECT_EQ(job->View().Status, JobStatus::Cancelled);
  // One turn end: the cancel broke off the wait and did not let the scheduled retry run.
  EXPECT_EQ(Events<TurnEnd>(*job).size(), 1u);
}

// A second Start on a finished job carries on in the same job and log. That is why the counts
// below are two prompts, two turn starts and two versions.
TEST_F(JobOrchestratorTest, FollowupResumesTheSessionAsTheNextTurn) {
  auto& jobs = Make();
  auto job = Submit({.Skill = "site", .Prompt = "a bakery"});
  AwaitTask(*job);
  // Read before the second start, as the value that turn 2 has to repeat.
  auto first = Events<TurnStart>(*job).at(0).SessionId;
  jobs.Start(job, "make it blue", std::nullopt);
  AwaitTask(*job);
  EXPECT_EQ(job->View().Status, JobStatus::Completed);
  ExpectFollowupPrompt(*job, "make it blue");
  auto starts = WithTurns<TurnStart>(*job);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].first, 2);
  EXPECT_EQ(starts[1].second.SessionId, first);
  auto versions = Events<VersionSaved>(*job);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1].Version, 2);
  EXPECT_EQ(Events<WorkspaceReady>(*job).size(), 1u);  // prepared once, on the first run
}

TEST_F(JobOrchestratorTest, MissingRequiredToolFailsBeforeAnyPrompt) {
  // Declares a required program, so that the check before the first turn has something to miss.
  Skill("render", "web", "Make a page.",
        R"([{"kind": "ffmpeg", "name": "ffmpeg", "required": true, "text": "ffmpeg"}])");
  Refresh();
  Make();
  auto job = Submit({.Skill = "render"});
  AwaitTask(*job);
  auto view = job->View();
  EXPECT_EQ(view.Status, JobStatus::Failed);
  ASSERT_TRUE(view.Message);
  EXPECT_THAT(*view.Message, ::testing::StartsWith("missing: "));
  // The whole list is compared: the preflight is logged even when it fails, and no prompt or turn
  // may follow it. The missing prompt.txt shows the same on disk.
  EXPECT_EQ(Kinds(*job),
            (Strings{"job/created", "workspace/ready", "preflight/checked", "job/finished"}));
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(job->Spec()->Workspace) / "prompt.txt"));
}

// The marker "FAKE:FAIL" makes the first turn end without a manifest. The validation problem goes
// into a follow-up prompt, turn 2 runs on it, and its result is validated anew.
TEST_F(JobOrchestratorTest, FailedValidationGetsFixTurns) {
  auto& jobs = Make();
  (void)jobs;
  auto job = Submit({.Skill = "site", .Prompt = "FAKE:FAIL please"});
  AwaitTask(*job);
  // The fix prompt no longer carries the marker, so the fix turn delivers.
  EXPECT_EQ(job->View().Status, JobStatus::Completed);
  ExpectFollowupPrompt(*job, "output/manifest.json is missing");
  auto validated = WithTurns<ArtifactValidated>(*job);
  ASSERT_EQ(validated.size(), 2u);
  EXPECT_FALSE(validated[0].second.Ok);
  // A missing manifest cannot be pinned on a single artifact, so it is reported for the whole
  // "output/" folder with the type "job".
  EXPECT_EQ(
      (*validated[0].second.Artifacts)[0],
      (ArtifactFacts{.Path = "output/",
                     .Type = "job",
                     .Problems = std::vector<std::string>{"output/manifest.json is missing"}}));
  EXPECT_EQ(validated[1].first, 2);
  EXPECT_TRUE(validated[1].second.Ok);
  auto versions = WithTurns<VersionSaved>(*job);
  // One version for two turns: the failed first turn saved none, so the only one is logged under
  // turn 2.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].first, 2);
  // The fix turn resumed the first turn's session.
  auto starts = Events<TurnStart>(*job);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].SessionId, starts[1].SessionId);
}

TEST_F(JobOrchestratorTest, ValidationFailureWithoutFilesSavesNoVersion) {
  auto& jobs = Make();
  (void)jobs;
  // With fixing switched off the first failure is final, so the test can look at the message a
  // user would get.
  auto job = Submit({.Skill = "site", .Prompt = "FAKE:FAIL", .AutoFix = false});
  AwaitTask(*job);
  auto view = job->View();
  EXPECT_EQ(view.Status, JobStatus::Failed);
  // The problems are joined with "; " behind the prefix "validation: ".
  EXPECT_EQ(view.Message,
            "validation: output/manifest.json is missing; no valid html page found in output/");
  EXPECT_EQ(Events<PromptAssembled>(*job).size(), 1u);
  // The run wrote nothing: no empty version in the job or its listing.
  EXPECT_TRUE(Events<VersionSaved>(*job).empty());
  EXPECT_EQ(view.Versions, 0);
}

TEST_F(JobOrchestratorTest, AskingJobWaitsForTheAnswer) {
  auto& jobs = Make();
  auto job = Submit({.Prompt = "FAKE:ASK draw"});
  std::vector<PendingApproval> pending;
  // The predicate also fills `pending`, so the list that ended the wait is the one examined below.
  // A time-out shows up in the size check that follows.
  WaitUntil([&] { return !(pending = approvals_->List()).empty(); });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].JobId, job->Id());
  // Waiting for an answer is no status of its own: the job counts as running and keeps its task.
  EXPECT_EQ(job->View().Status, JobStatus::Running);
  EXPECT_TRUE(jobs.Find(job->Id())->Running());
  ASSERT_TRUE(approvals_->Answer(pending[0].Id, true, false));
  AwaitTask(*job);
  EXPECT_EQ(job->View().Status, JobStatus::Completed);
  auto asked = WithTurns<ApprovalAsked>(*job);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, 1);
  EXPECT_EQ(asked[0].second.Action, "write_file");
  // An answer given through the approvals is recorded as "user", in contrast to consents that came
  // with the request.
  EXPECT_EQ(Events<ApprovalDecided>(*job)[0].By, "user");
}

// Confirming full access and accepting costs in the request leaves the same trail as being asked:
// a pair of asked and decided events for each.
TEST_F(JobOrchestratorTest, RequestConsentsAreRecordedAsGrantedApprovals) {
  Make();
  auto job =
      Submit({.Skill = "paid", .Preset = "full", .ConfirmFullAccess = true, .AcceptCost = true});
  AwaitTask(*job);
  auto asked = Events<ApprovalAsked>(*job);
  ASSERT_EQ(asked.size(), 2u);
  // The order is fixed: the preset first, then the costs.
  EXPECT_EQ(asked[0].Action, "preset:full");
  EXPECT_EQ(asked[0].Detail, "Run with every action auto-approved and no sandbox");
  EXPECT_EQ(asked[1].Action, "external-cost");
  EXPECT_EQ(asked[1].Detail, "about $1 per run");
  EXPECT_THAT(asked[0].Id.value_or(""), ::testing::MatchesRegex("ap-[0-9a-f]{11}"));
  for (const auto& decided : Events<ApprovalDecided>(*job)) {
    EXPECT_EQ(decided.Outcome, ApprovalOutcome::AllowedOnce);
    EXPECT_EQ(decided.By, "request");
  }
  // Both pairs stand directly after "job/created", so the consents are on record before the
  // workspace is prepared.
  auto kinds = Kinds(*job);
  EXPECT_EQ((Strings(kinds.begin(), kinds.begin() + 5)),
            (Strings{"job/created", "approval/asked", "approval/decided", "approval/asked",
                     "approval/decided"}));

  // Without a style the title comes from the prompt: 100 letters are cut to 60 and an ellipsis is
  // added.
  auto prompt = Submit({.Prompt = std::string(100, 'p')});
  AwaitTask(*prompt);
  EXPECT_EQ(prompt->View().Title, std::string(60, 'p') + "…");
}

TEST_F(JobOrchestratorTest, CancelMidTurnLogsTheRunsLastTurnEnd) {
  // The delay of 300 ms leaves room for the cancel to arrive while the turn is still open.
  runners_[3] = std::make_shared<FakeRunner>(std::nullopt, TimeSpan::FromMilliseconds(300));
  auto& jobs = Make();
  auto job = Submit({.Skill = "site", .Prompt = "slowly"});
  // Cancelling earlier could end the job before its turn began, and then there would be no turn
  // end to check.
  ASSERT_TRUE(WaitUntil([&] { return !Events<TurnStart>(*job).empty(); }));
  EXPECT_TRUE(jobs.CancelAndWait(job->Id()));
  // The answer comes once the run has stopped: the job is idle and its end is written, so a
  // delete right after is accepted.
  EXPECT_FALSE(job->Running());
  ASSERT_TRUE(job->Task());
  EXPECT_TRUE(job->Task()->IsSettled());
  auto view = job->View();
  EXPECT_EQ(view.Status, JobStatus::Cancelled);
  EXPECT_EQ(view.Message, "cancelled");
  auto ends = WithTurns<TurnEnd>(*job);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].first, 1);
  // A cancelled turn is still closed in the log, with the stop reason Aborted, and "job/finished"
  // comes after it.
  EXPECT_EQ(ends[0].second.Stop, StopReason::Aborted);
  auto kinds = Kinds(*job);
  EXPECT_EQ(kinds.back(), "job/finished");
  EXPECT_FALSE(jobs.CancelAndWait(job->Id()));  // idle now
  EXPECT_FALSE(jobs.CancelAndWait("no-such-job"));
  EXPECT_TRUE(jobs.Delete(job->Id()));
}

// Four pages and two clips compete for two general places and one video place, so three run and
// three wait.
TEST_F(JobOrchestratorTest, LimitsHoldWithMoreJobsThanPlaces) {
  config_.Concurrency = 2;
  config_.VideoConcurrency = 1;
  // This runner holds its turns until they are released, so the places stay taken while the test
  // looks at the queue.
  auto gated = std::make_shared<GatedRunner>();
  runners_[3] = gated;
  auto& jobs = Make();
  std::vector<std::shared_ptr<JobState>> pages;
  for (int i = 0; i < 4; ++i)
    pages.push_back(Submit({.Skill = "site", .Prompt = "page " + std::to_string(i)}));
  auto clip1 = Submit({.Skill = "clip"});
  auto clip2 = Submit({.Skill = "clip"});

  ASSERT_TRUE(gated->WaitStarted(3));  // two pages and one clip
  // Three starts alone would not prove the limit; the pause gives a fourth job time to start
  // wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gated->Started(), 3);
  int queued = 0;
  // Adds 1 for each waiting page. The check after it must stop the test on a mismatch, because the
  // search below dereferences its result and needs a queued page to find.
  for (const auto& job : pages)
    queued += job->View().Status == JobStatus::Queued;
  ASSERT_EQ(queued, 2);
  // Comparing two booleans for inequality means that exactly one of the clips is waiting,
  // whichever it is.
  EXPECT_NE(clip1->View().Status == JobStatus::Queued, clip2->View().Status == JobStatus::Queued);

  // A queued job that is cancelled ends without a turn and frees nothing it never took.
  // The jobs race for the places, so any two of the pages may be the ones waiting.
  auto waiting = *std::find_if(pages.begin(), pages.end(), [](const auto& job) {
    return job->View().Status == JobStatus::Queued;
  });
  EXPECT_TRUE(jobs.CancelAndWait(waiting->Id()));
  AwaitTask(*waiting);
  EXPECT_EQ(waiting->View().Status, JobStatus::Cancelled);
  EXPECT_EQ(waiting->View().Message, "cancelled");
  EXPECT_EQ(Kinds(*waiting), (Strings{"job/created", "job/finished"}));
  // If the cancelled job gave back a place it had never held, another waiting job would start in
  // this pause and the count would rise to four.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gated->Started(), 3);

  // More releases than there are jobs, so none stays blocked at the gate.
  gated->Release(10);
  for (const auto& job : pages)
    AwaitTask(*job);
  AwaitTask(*clip1);
  AwaitTask(*clip2);
  // Six jobs less the cancelled one: three pages and both clips.
  EXPECT_EQ(gated->Started(), 5);
  for (const auto& job : {pages[0], pages[1], pages[2], pages[3], clip1, clip2}) {
    if (job == waiting) continue;
    EXPECT_EQ(job->View().Status, JobStatus::Completed) << job->Id();
  }
}

TEST_F(JobOrchestratorTest, UnexpectedErrorsFinishTheJobWithTheirReason) {
  // The key is optional, so its absence alone would not fail the job. Looking for it is what leads
  // the run to the stored credentials.
  Skill("keyed", "web", "Make a page.",
        R"([{"kind": "env", "name": "FAL_KEY", "required": false, "text": "FAL_KEY"}])");
  Refresh();
  Make();
  // A credentials file that cannot be read fails the job with that reason, never silently.
  WriteText(dir_ / "config" / "credentials.dat", "not sealed");
  auto job = Submit({.Skill = "keyed"});
  AwaitTask(*job);
  auto view = job->View();
  EXPECT_EQ(view.Status, JobStatus::Failed);
  ASSERT_TRUE(view.Message);
  EXPECT_THAT(*view.Message, HasSubstr("credentials.dat"));
  // Even after an unexpected error the log is closed properly, so the job does not appear to be
  // running for ever.
  EXPECT_EQ(Kinds(*job).back(), "job/finished");
}

TEST_F(JobOrchestratorTest, VersionsNeverCopyThroughLinks) {
  auto& jobs = Make();
  // Works on a job without running it: the output is laid out by hand and SaveVersion is called
  // directly.
  auto job = Job("site");
  std::filesystem::path workspace = job->Spec()->Workspace;
  auto outside = dir_ / "outside";
  WriteText(outside / "secret.txt", "secret");
  WriteText(workspace / "output" / "index.html", "<html></html>");
  WriteText(workspace / "output" / "node_modules" / "pkg" / "x.js", "x");
  WriteText(workspace / "output" / "sub" / "a.txt", "a");
  // Two kinds of links are planted, one to a folder and one to a file. Neither may appear in the
  // version, by name or by content.
  std::filesystem::create_symlink(outside, workspace / "output" / "linked-folder");
  std::filesystem::create_symlink(outside / "secret.txt", workspace / "output" / "secret.txt");

  jobs.SaveVersion(*job, 1);
  auto saved = Events<VersionSaved>(*job);
  ASSERT_EQ(saved.size(), 1u);
  // Besides the links, "node_modules" is left out too; the ordinary subfolder is kept with its
  // relative path.
  EXPECT_EQ(saved[0].Files, (VersionSaved::FileNames{"index.html", "sub/a.txt"}));

  // The number comes from the log, even when the folder of version 1 is gone.
  std::filesystem::remove_all(workspace / "versions" / "v1");
  jobs.SaveVersion(*job, 2);
  // Numbering by the folders present would give 1 again; the log already holds one saved version,
  // so this is 2.
  EXPECT_EQ(Events<VersionSaved>(*job).back().Version, 2);

  // A link the agent planted where the next version goes is replaced, never written through.
  std::filesystem::create_symlink(outside, workspace / "versions" / "v3");
  jobs.SaveVersion(*job, 3);
  // symlink_status looks at the entry itself. Plain status would follow a link and report a
  // directory as well, so it could not tell whether the link was replaced.
  EXPECT_EQ(std::filesystem::symlink_status(workspace / "versions" / "v3").type(),
            std::filesystem::file_type::directory);
  // Just secret.txt is in there, so nothing was written through the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);

  // A partial v4 that a crash left before its "version/saved" is replaced whole, not merged
  // into; a copy cut short under its temporary name is cleared away.
  WriteText(workspace / "versions" / "v4" / "stale.txt", "never in output");
  WriteText(workspace / "versions" / (std::string(VersionTemporaryPrefix) + "4") / "x", "x");
  jobs.SaveVersion(*job, 4);
  EXPECT_EQ(Events<VersionSaved>(*job).back().Files,
            (VersionSaved::FileNames{"index.html", "sub/a.txt"}));
  EXPECT_FALSE(std::filesystem::exists(workspace / "versions" / "v4" / "stale.txt"));
  // Version 1 is absent because it was removed above. The full list also shows that neither the
  // stale file nor the temporary folder is left.
  EXPECT_EQ(ListFiles(workspace / "versions"),
            (std::vector<std::string>{"v2/index.html", "v2/sub/a.txt", "v3/index.html",
                                      "v3/sub/a.txt", "v4/index.html", "v4/sub/a.txt"}));

  // An output folder that is a link is not followed; nothing is saved.
  auto empty = Job("site");
  std::filesystem::path other = empty->Spec()->Workspace;
  // No run has prepared this workspace, so it has to exist before the link can be placed in it.
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink(outside, other / "output");
  // Both ways of saving must refuse the linked folder.
  jobs.SaveVersion(*empty, 1);
  jobs.SaveVersionIfAny(*empty, 1);
  EXPECT_TRUE(Events<VersionSaved>(*empty).empty());
}

// Decides whether a failed turn is worth another run, from the error kind and the words of the
// message.
TEST(JobOrchestratorRules, TransientFailures) {
  struct Case {
    std::optional<ErrorKind> Error;
    std::optional<std::string> Message;
    bool Transient;
  };
  // Words for a used-up quota, credits or billing win over the kind: a rate limit is normally
  // transient, but "DAILY QUOTA" is not, in any letter case. Network errors and server codes count
  // when the code stands alone, so "status 503" passes and "code503" does not. A failed login, a
  // missing tool or no error kind is not transient even with "fetch failed" in the text.
  std::vector<Case> cases = {
      {ErrorKind::RateLimited, "429 too many requests", true},
      {ErrorKind::RateLimited, "You reached your DAILY QUOTA", false},
      {ErrorKind::RateLimited, "you have exhausted your credits", false},
      {ErrorKind::ReportedError, "Billing hard limit", false},
      {ErrorKind::ProcessExit, "insufficient_quota", false},
      {ErrorKind::ProcessExit, "TypeError: fetch failed", true},
      {ErrorKind::MissingResult, "read ECONNRESET", true},
      {ErrorKind::Unknown, "connect ETIMEDOUT 1.2.3.4", true},
      {ErrorKind::ReportedError, "Network is unreachable", true},
      {ErrorKind::ProcessExit, "HTTP 502 bad gateway", true},
      {ErrorKind::ProcessExit, "status 503", true},
      {ErrorKind::ProcessExit, "code503", false},
      {ErrorKind::ProcessExit, "socket hang up", true},
      {ErrorKind::ProcessExit, "syntax error", false},
      {ErrorKind::ProcessExit, std::nullopt, false},
      {ErrorKind::NotLoggedIn, "fetch failed", false},
      {ErrorKind::NotInstalled, "network", false},
      {std::nullopt, "fetch failed", false},
  };
  for (const auto& c : cases) {
    TurnEnd end{.Stop = StopReason::Error, .Error = c.Error, .Message = c.Message};
    EXPECT_EQ(JobOrchestrator::Transient(end), c.Transient) << c.Message.value_or("(none)");
  }
}

// The random number is passed in, so the delays can be checked exactly.
TEST(JobOrchestratorRules, JitteredBackOff) {
  struct Case {
    int32_t Base;
    int32_t Attempt;
    double R;
    int32_t DelayMs;
  };
  // The cases fit Base * 2^Attempt * (0.8 + 0.4 * R), cut to whole milliseconds: 3000, 2 and 0.0
  // give 12000 * 0.8 = 9600. A base of zero or less gives 0, and results too large for int32_t
  // stop at 2147483647 instead of wrapping round.
  std::vector<Case> cases = {
      {3000, 0, 0.0, 2400},
      {3000, 0, 0.5, 3000},
      {3000, 0, 0.999999, 3599},
      {3000, 1, 0.5, 6000},
      {3000, 2, 0.0, 9600},
      {1, 0, 0.0, 0},
      {0, 3, 0.7, 0},
      {-500, 1, 0.5, 0},
      {2147483647, 0, 0.999, 2147483647},
      {3000, 30, 0.5, 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JobOrchestrator::RetryDelayMs(c.Base, c.Attempt, c.R), c.DelayMs)
        << c.Base << " " << c.Attempt << " " << c.R;
  }
}

// The real Claude Code runner over the stand-in tool, which plays "claude.script" in Bin().
class TransientRetryTest : public OrchestratorFixture {
 protected:
  void UseClaudeStandIn() {
    std::filesystem::create_directories(Bin());
    // The link carries the tool's usual name, so the resolver finds it by an ordinary search.
    std::filesystem::create_symlink(WF_TEST_TOOLS_DIR "/fake_agent", Bin() / "claude");
    WriteText(Bin() / "claude.version.script", "stdout 2.0.0 (Claude Code)\n");
    // Resolver and host get the same environment, so that looking up the tool and starting it
    // agree.
    auto environment = Environment();
    resolver_ = std::make_unique<ExecutableResolver>(environment);
    auto host = std::make_shared<const ProcessHost>(
        ProcessHostOptions{.Environment = environment, .Resolver = resolver_.get()});
    runners_[1] = std::make_shared<ClaudeCodeRunner>(
        RunnerOptions::Default(), std::nullopt,
        RunnerServices{.Resolver = resolver_.get(), .Host = host});
  }

  // The runner and the process host keep a bare pointer to this. As a member of the derived class
  // it is destroyed before the fixture's own members, the orchestrator among them, so the tests
  // reset the orchestrator themselves.
  std::unique_ptr<ExecutableResolver> resolver_;
};

// A command-line runner whose tool fails once with a network error and then delivers.

TEST_F(TransientRetryTest, NetworkFailureIsRetriedAfterTheBackOff) {
  // A short base keeps the real wait at about 20 ms.
  config_.RetryBaseMs = 20;
  Skill("site", "web", "Make a page.");
  Refresh();
  UseClaudeStandIn();
  std::string page = dir_.Write("deliver/index.html", "<!doctype html><html></html>");
  std::string manifest = dir_.Write("deliver/manifest.json", R"({"notes":"second try"})");
  // The script of a successful run: it delivers the page and the manifest into the output folder
  // and then prints a session start and a result.
  std::string good = dir_.Write(
      "deliver/good.script",
      "copy " + page + " output/index.html\ncopy " + manifest + " output/manifest.json\n" +
          R"(stdout {"type":"system","subtype":"init","session_id":"s-1"})" + "\n" +
          R"(stdout {"type":"result","subtype":"success","result":"done","session_id":"s-1"})" +
          "\n");
  // The first start puts the good script in place for the next one, then fails.
  WriteText(Bin() / "claude.script", "copy " + good + " " + (Bin() / "claude.script").string() +
                                         "\nstderr TypeError: fetch failed\nexit 1\n");
  Make();
  auto job = Submit({.Skill = "site", .Runner = "claude-code"});
  AwaitTask(*job);
  auto view = job->View();
  EXPECT_EQ(view.Status, JobStatus::Completed) << view.Message.value_or("");
  // The text comes from the manifest's notes and not from the "done" of the tool's result line.
  EXPECT_EQ(view.Message, "second try");
  auto retries = WithTurns<RetryScheduled>(*job);
  ASSERT_EQ(retries.size(), 1u);
  // A retry belongs to the turn it repeats, so it is logged under turn 1 and opens no turn 2.
  EXPECT_EQ(retries[0].first, 1);
  EXPECT_EQ(retries[0].second.Attempt, 1);
  // The event counts attempts from 1, the delay function from 0. With the jitter at 0.5 the factor
  // is 1, so the delay is 20 ms.
  EXPECT_EQ(retries[0].second.DelayMs, JobOrchestrator::RetryDelayMs(20, 0, 0.5));
  EXPECT_EQ(retries[0].second.Reason, "ProcessExit: TypeError: fetch failed");
  auto ends = Events<TurnEnd>(*job);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].Stop, StopReason::Error);
  EXPECT_EQ(ends[1].Stop, StopReason::Completed);
  // Must happen while `resolver_` still exists, since the runner in use points to it.
  orchestrator_.reset();
}

// Claude Code waits out a lasting rate limit or overload with its own ten retries and then
// reports the error: the job ends with that one turn and the tool's message, no rerun on top.
TEST_F(TransientRetryTest, ToolThatSpentItsRetriesOnALimitIsNotRerun) {
  config_.RetryBaseMs = 20;
  Skill("site", "web", "Make a page.");
  Refresh();
  UseClaudeStandIn();
  Make();
  struct Case {
    const char* Fixture;
    const char* Message;
  };
  for (const Case& c :
       {Case{"claude-rate-limit-429.jsonl",
             "API Error: Request rejected (429) · Number of requests has exceeded your rate limit"},
        Case{"claude-overloaded-529.jsonl", "API Error: Repeated 529 Overloaded errors"}}) {
    // Turns a recorded session into a script that prints it line by line.
    std::string script;
    for (const auto& line :
         testing_agents::ReadLines(std::string(WF_FIXTURES_DIR "/agent-output/") + c.Fixture))
      script += "stdout " + line + "\n";
    // Rewritten for each recording; the same orchestrator serves both, since the script is played
    // anew at every start.
    WriteText(Bin() / "claude.script", script);
    auto job = Submit({.Skill = "site", .Runner = "claude-code"});
    AwaitTask(*job);
    auto view = job->View();
    EXPECT_EQ(view.Status, JobStatus::Failed) << c.Fixture;
    EXPECT_EQ(view.Message, c.Message) << c.Fixture;
    // A rate limit by itself counts as transient, so it is the RetriesSpent mark that keeps the
    // job from running again.
    EXPECT_TRUE(WithTurns<RetryScheduled>(*job).empty()) << c.Fixture;
    auto ends = Events<TurnEnd>(*job);
    ASSERT_EQ(ends.size(), 1u) << c.Fixture;
    EXPECT_EQ(ends[0].Error, ErrorKind::RateLimited) << c.Fixture;
    EXPECT_TRUE(ends[0].RetriesSpent) << c.Fixture;
    // One notice for each of the tool's own ten retries, so the user can see what the time was
    // spent on.
    EXPECT_EQ(Events<RunnerNotice>(*job).size(), 10u) << c.Fixture;
  }
  // As above, the orchestrator has to go before the resolver does.
  orchestrator_.reset();
}

}  // namespace
}  // namespace wf::testing
