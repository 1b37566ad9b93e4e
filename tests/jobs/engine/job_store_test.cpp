// Follow-up, brief, settings and fork of existing jobs; the jobs folder as a store.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/engine/job_orchestrator.h"
#include "jobs/engine/job_request_error.h"
#include "jobs/engine/orchestrator_fixture.h"
#include "jobs/engine/tree_copy.h"

namespace wf::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Fixture for tests that drive a real orchestrator over a folder on disk. A test calls Make(),
// runs a job to its end with Finished(), then compares the call's answer with the events in the
// job's log and the files below Root(). Several tests play a program restart by calling Dispose(),
// then Make() and LoadExisting() on the same folder.
class JobStoreTest : public OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    Skill("site", "web", "Make a page.");
    // Unlike "site", this skill requires ffmpeg. The test of a follow-up without a prompt depends
    // on a job of this skill ending before any prompt is assembled.
    Skill("render", "web", "Make a page.",
          R"([{"kind": "ffmpeg", "name": "ffmpeg", "required": true, "text": "ffmpeg"}])");
    Refresh();
  }

  // Submits and blocks until the job's task has ended. That says nothing about success: a job that
  // stopped early comes back the same way, so callers check the status where it matters.
  std::shared_ptr<JobState> Finished(JobRequest request = {.Skill = "site", .Prompt = "a bakery"}) {
    auto job = Submit(std::move(request));
    AwaitTask(*job);
    return job;
  }

  // The refusal's message, or "" when the call went through.
  template <class F>
  static std::string Refusal(F&& call) {
    // Only JobRequestException becomes text. Any other exception leaves the helper and fails the
    // test, so comparing with "" proves that the call was accepted and did not break in another
    // way.
    try {
      call();
    } catch (const JobRequestException& refused) {
      return refused.what();
    }
    return "";
  }

  // Builds one log line by hand, with a fixed time so that the text is the same on each run. The
  // caller chooses seq: 1, 2, 3 for a new log, or LastSeq() + 1 to continue an existing one.
  static std::string LogLine(const SessionEvent& event, int64_t seq) {
    std::string line;
    AppendEventLine(line, event.Stamped(seq, DateTimeOffset::FromUnixSeconds(1'700'000'000)));
    return line;
  }

  // Read from config_ at each call, so the result changes once a test points JobsRoot elsewhere.
  // Paths needed from the old root must be taken before that.
  stdfs::path Root() const { return config_.JobsRoot; }
};

// Walks one job through version 1, a follow-up, a fork, a follow-up of the fork and a fork of the
// fork, checking at each step which job and version the next one builds on.
TEST_F(JobStoreTest, FollowupAndForkChains) {
  auto& jobs = Make();
  auto job = Finished();
  // Both refusals come before the valid follow-up. The count of 2 versions further down therefore
  // also shows that neither of them started a run. A message of blanks counts as empty.
  EXPECT_EQ(Refusal([&] { jobs.Followup("no-such-job", {.Message = "x"}); }), "job not found");
  EXPECT_EQ(Refusal([&] { jobs.Followup(job->Id(), {.Message = "  "}); }), "write what to change");

  jobs.Followup(job->Id(), {.Message = "make it blue"});
  AwaitTask(*job);
  EXPECT_EQ(job->View().Versions, 2);
  auto prompts = Events<PromptAssembled>(*job);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[1].IsFollowup);

  // Without a version the fork takes the latest; its folder holds no log lines of the source.
  auto forkView = jobs.Fork(job->Id(), std::nullopt);
  auto fork = jobs.Find(forkView.Id);
  ASSERT_TRUE(fork);
  EXPECT_EQ(forkView.Status, JobStatus::Completed);
  // The fork numbers its versions afresh: the source's v2 becomes its version 1, while the message
  // still names v2 as the origin.
  EXPECT_EQ(forkView.Versions, 1);
  EXPECT_EQ(forkView.Message,
            "forked from " + job->Id() + " v2; send a change request to continue");
  EXPECT_EQ(fork->Spec()->ParentJobId, job->Id());
  EXPECT_EQ(fork->Spec()->Workspace, (Root() / forkView.Id).string());
  // The exact list shows that the fork's log is written new and not copied, and that no agent turn
  // was run to make it.
  EXPECT_EQ(Kinds(*fork),
            (Strings{"job/created", "prompt/assembled", "version/saved", "job/finished"}));
  EXPECT_EQ(Events<JobCreated>(*fork)[0].Title, "site title (fork)");
  EXPECT_EQ(fork->Log().Snapshot()[1]->Turn, 0);
  // The copied prompt is that of the source's first run, prompts[0], even though the files come
  // from the version made by the follow-up.
  EXPECT_EQ(Events<PromptAssembled>(*fork)[0].Text, prompts[0].Text);
  EXPECT_TRUE(stdfs::is_regular_file(Root() / forkView.Id / "output/index.html"));
  EXPECT_FALSE(stdfs::exists(Root() / forkView.Id / "versions/v2"));

  // The fork's first follow-up is its turn 1, and a fork of the fork chains on.
  jobs.Followup(fork->Id(), {.Message = "now green"});
  AwaitTask(*fork);
  EXPECT_EQ(fork->View().Status, JobStatus::Completed);
  EXPECT_EQ(fork->View().Versions, 2);
  // The log's last event carries Turn 0, although the follow-up ran a turn before it.
  EXPECT_EQ(fork->Log().Snapshot().back()->Turn, 0);
  auto second = jobs.Fork(fork->Id(), 1);
  // The parent is the job that was forked directly, not the first job of the chain.
  EXPECT_EQ(jobs.Find(second.Id)->Spec()->ParentJobId, fork->Id());
  EXPECT_EQ(second.Message, "forked from " + fork->Id() + " v1; send a change request to continue");

  // A version that does not exist gives an empty output/ and still names it.
  auto missing = jobs.Fork(job->Id(), 9);
  // is_empty throws for a path that does not exist, so this line also proves that output/ was
  // created.
  EXPECT_TRUE(stdfs::is_empty(Root() / missing.Id / "output"));
  EXPECT_THAT(missing.Message.value_or(""), HasSubstr(" v9;"));
}

// A follow-up normally builds on an earlier prompt. This job has none, so the change request has
// to go through the preparation of a first run again.
TEST_F(JobStoreTest, FollowupWithoutAPromptRunsTheFirstRunAgain) {
  auto& jobs = Make();
  auto job = Finished({.Skill = "render"});
  // Precondition of the test: if the first run had assembled a prompt, the follow-up below would
  // take the ordinary path and prove nothing.
  ASSERT_TRUE(Events<PromptAssembled>(*job).empty());
  jobs.Followup(job->Id(), {.Message = "try again"});
  AwaitTask(*job);
  EXPECT_EQ(Events<WorkspaceReady>(*job).size(), 2u);  // prepared again: a first run

  // Forking it copies no first prompt.
  auto fork = jobs.Fork(job->Id(), std::nullopt);
  // The same list as for an ordinary fork, less prompt/assembled. A version is recorded all the
  // same.
  EXPECT_EQ(Kinds(*jobs.Find(fork.Id)), (Strings{"job/created", "version/saved", "job/finished"}));
}

TEST_F(JobStoreTest, RunningJobRefusesWhatNeedsItIdle) {
  auto gated = std::make_shared<GatedRunner>();
  // Replaced before Make(), so that the orchestrator made below runs its jobs through the gated
  // runner.
  runners_[3] = gated;
  auto& jobs = Make();
  auto job = Submit({.Skill = "site", .Prompt = "a bakery"});
  // Waits until the run is really under way. Without it the refusals below would race with the
  // start of the job.
  ASSERT_TRUE(gated->WaitStarted(1));
  EXPECT_EQ(Refusal([&] { jobs.Followup(job->Id(), {.Message = "more"}); }),
            "job is still running");
  EXPECT_EQ(Refusal([&] { jobs.Delete(job->Id()); }), "stop this chat before deleting it");
  EXPECT_EQ(Refusal([&] { jobs.Fork(job->Id(), std::nullopt); }), "job is still running");
  EXPECT_EQ(Refusal([&] { jobs.SetModel(job->Id(), std::nullopt, std::nullopt, "codex"); }),
            "the agent can be switched when the current turn has finished");
  // A model change of a running job waits for the next turn.
  EXPECT_EQ(Refusal([&] { jobs.SetModel(job->Id(), "gpt-x", std::nullopt, "FAKE"); }), "");
  // The model is already changed in the spec while the turn runs. "FAKE" matches the current agent
  // regardless of case, so it is no switch and the stored name stays "fake".
  EXPECT_EQ(job->Spec()->Model, "gpt-x");
  EXPECT_EQ(job->Spec()->Runner, "fake");
  // The refused Delete must not have written the marker, or the job would be skipped at the next
  // load.
  EXPECT_FALSE(stdfs::exists(stdfs::path(job->Spec()->Workspace) / ".deleted"));
  // The run ends only after the gate opens; waiting for the task before this would block.
  gated->Release(4);
  AwaitTask(*job);

  // The first call deletes. The second finds no such job and returns false instead of refusing
  // with an exception.
  EXPECT_TRUE(jobs.Delete(job->Id()));
  EXPECT_FALSE(jobs.Find(job->Id()));
  EXPECT_FALSE(jobs.Delete(job->Id()));
  // The folder itself stays on disk. Deleting leaves a marker in it that holds a time with its UTC
  // offset, and that marker keeps the new orchestrator below from loading the job.
  auto marker = ReadText(Root() / job->Id() / ".deleted");
  EXPECT_TRUE(marker.ends_with("+00:00")) << marker;
  EXPECT_TRUE(job->Log().IsDisposed());
  EXPECT_EQ(Make().LoadExisting(), 0u);
}

TEST_F(JobStoreTest, SettingsSwitchTheAgentAndSurviveAReload) {
  auto& jobs = Make();
  auto job = Finished();
  // Model name, agent and effort are each refused with a message of their own. These calls come
  // first, so the accepted change below starts from untouched settings.
  EXPECT_EQ(Refusal([&] { jobs.SetModel(job->Id(), "bad model", std::nullopt, {}); }),
            "invalid model name");
  EXPECT_EQ(Refusal([&] { jobs.SetModel(job->Id(), {}, std::nullopt, "nobody"); }),
            "unknown agent 'nobody'");
  EXPECT_EQ(Refusal([&] { jobs.SetModel(job->Id(), {}, "enormous", {}); }),
            "this model does not advertise the selected reasoning effort; refresh the model list "
            "or choose the default effort");
  // Names are trimmed and the agent's name is lowered: " gpt-5 " is stored as "gpt-5" and " Codex
  // " as "codex".
  auto view = jobs.SetModel(job->Id(), " gpt-5 ", "", " Codex ");
  EXPECT_EQ(view.Runner, "codex");
  EXPECT_FALSE(view.SessionId);  // the next message starts a new session
  auto notices = Events<RunnerNotice>(*job);
  // Checked with ASSERT because size() - 2 on an unsigned size would wrap to a huge index if there
  // were fewer than two notices.
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices[notices.size() - 2].Text,
            "agent: codex (next message starts a new session on this workspace)");
  EXPECT_EQ(notices.back().Text, "model: gpt-5");
  // An empty string and an absent value differ: "" resets the model to the agent's default, while
  // {} leaves that setting as it is.
  jobs.SetModel(job->Id(), "", {}, {});
  EXPECT_EQ(Events<RunnerNotice>(*job).back().Text, "model: agent default");
  // Set once more so that the reload has to find a value other than the default, after a chain of
  // gpt-5, default, gpt-5.
  jobs.SetModel(job->Id(), "gpt-5", {}, {});
  jobs.Dispose();

  auto& reloaded = Make();
  EXPECT_EQ(reloaded.LoadExisting(), 1u);
  auto again = reloaded.Find(job->Id());
  ASSERT_TRUE(again);
  // The log's first event was written before the switch, so these values show that loading applies
  // the later settings on top of it and that the last one wins.
  EXPECT_EQ(again->Spec()->Runner, "codex");
  EXPECT_EQ(again->Spec()->Model, "gpt-5");
}

TEST_F(JobStoreTest, BriefChangesReplaceInputsOrLeaveThemAlone) {
  auto& jobs = Make();
  // The two names differ only in case and must stay two files, which needs a case-sensitive file
  // system. Each content names its file, so a mix-up would show.
  std::string upper = dir_.Write("local/A.png", "upper");
  std::string lower = dir_.Write("local/a.png", "lower");
  auto job =
      Finished({.Skill = "site", .Prompt = "a bakery", .Attachments = Strings{upper, lower}});
  const stdfs::path inputs = stdfs::path(job->Spec()->Workspace) / "inputs";
  auto brief = jobs.Brief(job->Id());
  ASSERT_TRUE(brief);
  // The brief lists bare file names, whereas the spec holds full paths below inputs/. A changed
  // brief has to use the bare names too.
  EXPECT_EQ(brief->Attachments, (Strings{"A.png", "a.png"}));
  EXPECT_FALSE(jobs.Brief("no-such-job"));

  // Dereferencing the unique_ptr gives an lvalue stream without a named variable. It lives until
  // the end of the statement, which is long enough for the upload to be read.
  auto token = jobs.SaveUpload("notes.txt", *std::make_unique<std::istringstream>("n"), 100);
  // The folder part is dropped, so this upload is stored as a.png and collides with the attachment
  // of that name.
  auto clash = jobs.SaveUpload("dir/a.png", *std::make_unique<std::istringstream>("c"), 100);
  struct Case {
    std::string Name;
    Strings Attachments;
    Strings Uploads;
    std::string Refusal;
  };
  // The unknown upload has 32 hexadecimal digits like a real token, so it is refused for not
  // existing rather than for its form.
  const std::vector<Case> refused = {
      {"unknown name", {"A.png", "b.png"}, {}, "unknown attachment"},
      {"names compare exactly", {"A.PNG"}, {}, "unknown attachment"},
      {"unknown upload", {}, {"0123456789abcdef0123456789abcdef"}, "unknown upload"},
      {"upload named like a kept file", {"a.png"}, {clash.Token}, "duplicate attachment: a.png"},
  };
  for (const auto& c : refused) {
    // Each case starts from a fresh copy of the job's brief, so nothing carries over from the case
    // before.
    JobBrief changed = *brief;
    changed.Attachments = c.Attachments;
    changed.Uploads = c.Uploads;
    EXPECT_EQ(Refusal([&] { jobs.Followup(job->Id(), {.Message = "go", .Brief = changed}); }),
              c.Refusal)
        << c.Name;
    // Read after every refusal: a brief has to be checked as a whole before inputs/ is touched, or
    // a refused change could lose a file.
    EXPECT_EQ(ReadText(inputs / "A.png"), "upper") << c.Name;
    EXPECT_EQ(ReadText(inputs / "a.png"), "lower") << c.Name;
  }
  JobBrief incomplete = *brief;
  incomplete.Options.reset();
  EXPECT_EQ(Refusal([&] { jobs.Followup(job->Id(), {.Message = "go", .Brief = incomplete}); }),
            "incomplete brief");
  // None of the five refusals above may have recorded a change, which lets the count below be
  // exactly 1.
  EXPECT_TRUE(Events<BriefChanged>(*job).empty());

  // Both spellings survive; a dropped file goes, an upload comes in, and a new session starts.
  JobBrief changed = *brief;
  changed.Prompt = "a bakery at night";
  changed.Attachments = Strings{"A.png", "a.png"};
  changed.Uploads = Strings{token.Token};
  jobs.Followup(job->Id(), {.Message = "use my notes", .Brief = changed});
  AwaitTask(*job);
  EXPECT_EQ(ListFiles(inputs), (Strings{"A.png", "a.png", "notes.txt"}));
  EXPECT_EQ(job->Spec()->Prompt, "a bakery at night");
  // The upload has become an ordinary attachment with a path in inputs/, next to the two files
  // that were kept.
  EXPECT_EQ(job->Spec()->Attachments,
            (Strings{(inputs / "A.png").string(), (inputs / "a.png").string(),
                     (inputs / "notes.txt").string()}));
  auto briefs = Events<BriefChanged>(*job);
  ASSERT_EQ(briefs.size(), 1u);
  // The recorded brief carries no upload tokens. From here on the file is known by its name in
  // inputs/.
  EXPECT_EQ(briefs[0].Brief->Uploads, Strings{});
  auto starts = Events<TurnStart>(*job);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1].SessionId, starts[0].SessionId);
  // Names starting with ".brief-" must not remain in the workspace once the inputs have been
  // exchanged.
  for (const auto& entry : stdfs::directory_iterator(job->Spec()->Workspace))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".brief-")) << entry.path();

  // notes.txt is now named as a kept attachment, so no token is needed, and the two pictures are
  // left out to have them removed.
  changed.Attachments = Strings{"notes.txt"};
  changed.Uploads = Strings{};
  // When the brief cannot be recorded (another program holds the log), inputs/ stays as it was.
  {
    const auto file = stdfs::path(job->Spec()->Workspace) / "session.jsonl";
    fs::UniqueFd other(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // flock belongs to the open file description, so a second open conflicts even within one
    // process and can play the other program. With LOCK_NB this also fails at once if the idle job
    // still held its log.
    ASSERT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_THROW(jobs.Followup(job->Id(), {.Message = "only the notes", .Brief = changed}),
                 JobRequestException);
    EXPECT_EQ(ListFiles(inputs), (Strings{"A.png", "a.png", "notes.txt"}));
    // The one event is from the accepted change above, and the spec still lists its three files:
    // log, spec and folder agree after the refusal.
    EXPECT_EQ(Events<BriefChanged>(*job).size(), 1u);
    EXPECT_EQ(job->Spec()->Attachments.size(), 3u);
  }
  // The very same request goes through now, because leaving the block closed the descriptor and
  // with it released the lock.
  jobs.Followup(job->Id(), {.Message = "only the notes", .Brief = changed});
  AwaitTask(*job);
  EXPECT_EQ(ListFiles(inputs), Strings{"notes.txt"});
  for (const auto& entry : stdfs::directory_iterator(job->Spec()->Workspace))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".brief-")) << entry.path();
}

TEST_F(JobStoreTest, DeleteKeepsToFoldersDirectlyInTheJobsRoot) {
  auto& jobs = Make();
  auto job = Finished();
  jobs.Dispose();
  const stdfs::path real = job->Spec()->Workspace;
  stdfs::create_directories(dir_ / "elsewhere");
  // The link leads to a genuine job folder, so the refusal has to come from its being a link and
  // not from what lies behind it.
  stdfs::create_directory_symlink(real, Root() / "linked");
  struct Case {
    std::string Name;
    stdfs::path Workspace;
  };
  const std::vector<Case> cases = {
      {"outside the root", dir_ / "elsewhere"},
      {"a link in the root", Root() / "linked"},
      {"below a job", real / "output"},
  };
  // The jobs are registered by hand because LoadExisting() sets the workspace to the folder where
  // a job was found, so it could not produce these paths.
  auto& store = Make();
  for (const auto& c : cases) {
    // Only the workspace differs between the cases; all of them open the same log, and the case's
    // name serves as the job's id.
    JobSpec spec = *job->Spec();
    spec.Workspace = c.Workspace.string();
    std::vector<std::string> problems;
    store.Register(std::make_shared<JobState>(
        c.Name, JobLog::Open(real / "session.jsonl", problems), spec, nullptr));
    EXPECT_EQ(Refusal([&] { store.Delete(c.Name); }), "invalid chat workspace") << c.Name;
    EXPECT_TRUE(store.Find(c.Name)) << c.Name;
    // exists() follows links, so for the linked case this also checks that no marker was written
    // into the real job's folder.
    EXPECT_FALSE(stdfs::exists(c.Workspace / ".deleted")) << c.Name;
  }
}

// Fills one jobs folder with a sound job and many kinds of damaged or unfinished ones, moves the
// folder, and checks which are loaded, which are reported and which are passed over in silence.
TEST_F(JobStoreTest, ReloadsGoodBrokenAndInterruptedJobs) {
  auto& jobs = Make();
  auto good = Finished();
  jobs.Dispose();
  const size_t goodEvents = good->Log().Snapshot().size();
  // The copied spec still names the good job's workspace under the old root, so the workspace
  // checks below prove that loading replaces the recorded path.
  JobSpec spec = *good->Spec();
  auto write = [&](const std::string& id, const std::string& text) {
    dir_.Write("jobs-root/" + id + "/session.jsonl", text);
  };
  spec.JobId = "20260101-000000-site-interrupted";
  // The log stops after the start of a turn, as if the program had died while the agent was
  // working.
  write(spec.JobId, LogLine(JobCreated{.Spec = spec, .Title = "t"}, 1) +
                        LogLine(PromptAssembled{.Text = "p"}, 2) + LogLine(TurnStart{}, 3));
  // Ended while waiting for a place, and after its preparation but before its first turn.
  spec.JobId = "20260101-000000-site-queued";
  write(spec.JobId, LogLine(JobCreated{.Spec = spec, .Title = "q"}, 1));
  spec.JobId = "20260101-000000-site-prepared";
  write(spec.JobId, LogLine(JobCreated{.Spec = spec, .Title = "s"}, 1) +
                        LogLine(WorkspaceReady{.Path = "w"}, 2) +
                        LogLine(PromptAssembled{.Text = "p"}, 3));
  // A version copy cut short is cleared away at start.
  dir_.Write("jobs-root/" + good->Id() + "/versions/" + std::string(VersionTemporaryPrefix) +
                 "2/index.html",
             "half");
  write("no-created", LogLine(PromptAssembled{.Text = "p"}, 1));
  // An empty log is neither loaded nor reported.
  write("cut-at-creation", "");
  // The first line is whole and the second is cut in the middle. The job is loaded from what can
  // be read, and the cut line is reported as well.
  write("torn", LogLine(JobCreated{.Spec = spec, .Title = "torn"}, 1) + "{\"kind\":\"turn/st");
  write("gone", LogLine(JobCreated{.Spec = spec}, 1));
  stdfs::create_directories(Root() / "linked-log");
  stdfs::create_symlink(Root() / "gone/session.jsonl", Root() / "linked-log/session.jsonl");
  // The marker alone hides this job, although its log is readable.
  dir_.Write("jobs-root/gone/.deleted", "2026-01-01T00:00:00.0000000+00:00");
  dir_.Write("jobs-root/no-log/output/index.html", "x");
  dir_.Write("jobs-root/.uploads/0123456789abcdef0123456789abcdef/a.txt", "a");

  // Moved as a whole: every job lives where it is found now.
  const stdfs::path moved = dir_ / "moved-root";
  stdfs::rename(Root(), moved);
  // Changed before Make(), so the new orchestrator looks in the moved folder. From here on Root()
  // gives the new place too.
  config_.JobsRoot = moved.string();
  auto& reloaded = Make();
  // The five are the good job, the interrupted, queued and prepared ones, and "torn", whose first
  // line was readable.
  EXPECT_EQ(reloaded.LoadExisting(), 5u);
  EXPECT_FALSE(
      stdfs::exists(moved / good->Id() / "versions" / (std::string(VersionTemporaryPrefix) + "2")));
  EXPECT_TRUE(stdfs::exists(moved / good->Id() / "versions/v1/index.html"));
  auto problems = reloaded.LoadProblems();
  // The problems come in the order of the folder names: linked-log, no-created, torn. The empty
  // log, the deleted job and the folder without a log add none.
  ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
  EXPECT_THAT(problems[0], HasSubstr((moved / "linked-log/session.jsonl").string() + ": "));
  EXPECT_THAT(problems[0], HasSubstr("symbolic link"));
  EXPECT_EQ(problems[1], (moved / "no-created/session.jsonl").string() + ": no job/created event");
  // The number after the path is the line in the log, here the second, which was cut off.
  EXPECT_THAT(problems[2], HasSubstr((moved / "torn/session.jsonl").string() + ":2: "));

  auto interrupted = reloaded.Find("20260101-000000-site-interrupted")->View();
  EXPECT_EQ(interrupted.Status, JobStatus::Failed);
  // The log has no end and no program holds it, so the job is shown as failed with this message
  // instead of as running.
  EXPECT_EQ(interrupted.Message, std::string(InterruptedMessage));
  EXPECT_EQ(interrupted.Workspace, (moved / "20260101-000000-site-interrupted").string());
  auto again = reloaded.Find(good->Id());
  EXPECT_EQ(again->View().Status, JobStatus::Completed);
  EXPECT_EQ(again->Spec()->Workspace, (moved / good->Id()).string());
  EXPECT_EQ(again->View().Workspace, (moved / good->Id()).string());
  // Loading a finished job adds nothing to its log.
  EXPECT_EQ(reloaded.Events(good->Id())->size(), goodEvents);
  EXPECT_FALSE(reloaded.Events("gone"));
  EXPECT_EQ(reloaded.LoadExisting(), 5u);  // registered ids are not loaded twice

  // Every job cut off comes back to life with a change request, the queued one as a first run.
  for (const std::string id : {"20260101-000000-site-interrupted", "20260101-000000-site-queued",
                               "20260101-000000-site-prepared"}) {
    auto job = reloaded.Find(id);
    EXPECT_EQ(job->View().Status, JobStatus::Failed) << id;
    EXPECT_EQ(job->View().Message, std::string(InterruptedMessage)) << id;
    reloaded.Followup(id, {.Message = "carry on"});
    AwaitTask(*job);
    EXPECT_EQ(job->View().Status, JobStatus::Completed) << id;
  }
}

// Many folders are read on several threads; what is loaded and what is reported stays in the
// folders' order, as when read one by one.
TEST_F(JobStoreTest, ManyJobsLoadInFolderOrder) {
  JobSpec spec{.Prompt = "p", .Runner = "fake"};
  std::vector<std::string> expectedProblems;
  for (int i = 0; i < 100; ++i) {
    // Adding 1000 and cutting the first digit pads with zeros: 7 becomes "1007" and then "007".
    // With equal widths the order by name is the order by number.
    const std::string id = "20260101-000000-site-" + std::to_string(1000 + i).substr(1);
    spec.JobId = id;
    std::string log = LogLine(JobCreated{.Spec = spec, .Title = id}, 1);
    // True for 3, 13 and so on up to 93, ten of the hundred, which leaves 90 to load. The expected
    // problems are collected in the same order as the folders.
    if (i % 10 == 3) {
      log = LogLine(PromptAssembled{.Text = "p"}, 1);
      expectedProblems.push_back((Root() / id / "session.jsonl").string() +
                                 ": no job/created event");
    }
    dir_.Write("jobs-root/" + id + "/session.jsonl", log);
  }
  auto& jobs = Make();
  EXPECT_EQ(jobs.LoadExisting(), 90u);
  EXPECT_EQ(jobs.LoadProblems(), expectedProblems);
  // Two neighbours: 042 has a sound log, while 043 is one of the ten without a job/created event.
  EXPECT_EQ(jobs.Find("20260101-000000-site-042")->View().Title, "20260101-000000-site-042");
  EXPECT_FALSE(jobs.Find("20260101-000000-site-043"));
}

TEST_F(JobStoreTest, IdleJobsHoldNoFileAndAnotherProgramsLockRefusesChanges) {
  auto& jobs = Make();
  auto job = Finished();
  // The log is let go when the task ends. The lock taken on the file further down depends on this.
  EXPECT_FALSE(job->Log().IsHeld());
  const auto events = jobs.Events(job->Id());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back()->Kind(), "job/finished");

  // A live stream of the idle job receives what is appended to it.
  auto live = job->Log().Subscribe(events->back()->Seq);
  // The stream was opened after the last event seen, so the first item it gives must be the one
  // this change appends.
  jobs.SetModel(job->Id(), "gpt-5", {}, {});
  // The wait has a limit so that a missing event fails the test instead of hanging it.
  auto next = live->NextFor(std::chrono::seconds(5));
  ASSERT_EQ(next.Status, ChannelReadStatus::Item);
  EXPECT_EQ((*next.Value)->Kind(), "job/settings");

  // Another program holding the file: changes are refused with the reason, nothing starts.
  const auto file = stdfs::path(job->Spec()->Workspace) / "session.jsonl";
  fs::UniqueFd other(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  for (const auto& attempt :
       std::vector<std::function<void()>>{[&] { jobs.Followup(job->Id(), {.Message = "more"}); },
                                          [&] { jobs.SetModel(job->Id(), "gpt-4", {}, {}); }}) {
    // Caught as std::exception because the two changes are refused at different points and need
    // not throw the same type; only the text is compared.
    try {
      attempt();
      ADD_FAILURE() << "changed under another program's lock";
    } catch (const std::exception& e) {
      // The change request is refused before anything is tried, the setting by the lock.
      EXPECT_THAT(e.what(), HasSubstr("another Wrenfold"));
    }
  }
  EXPECT_FALSE(job->Running());
  // Closing the descriptor releases the lock. The follow-up then gives version 2, so the refused
  // one left no version behind.
  other.Reset();
  jobs.Followup(job->Id(), {.Message = "more"});
  AwaitTask(*job);
  EXPECT_EQ(job->View().Versions, 2);
  EXPECT_FALSE(job->Log().IsHeld());
}

// A second program on the same jobs folder: the job it runs is shown as running there, and
// nothing here copies, restarts or deletes it until it has ended.
TEST_F(JobStoreTest, AJobAnotherProgramRunsIsRunningElsewhereAndRefused) {
  auto& first = Make();
  auto job = Finished();
  const std::string id = job->Id();
  // Kept so that the lines written by hand below continue the log's numbering without a gap.
  const int64_t last = job->Log().LastSeq();
  first.Dispose();

  // The other program took the job up again and holds its log.
  const auto file = Root() / id / "session.jsonl";
  // Opened for appending because this descriptor both holds the lock and writes the other
  // program's lines.
  fs::UniqueFd other(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  // A new prompt with no end after it makes the job unfinished. With the lock held that means
  // running elsewhere; without it the job would count as interrupted.
  ASSERT_TRUE(fs::WriteAll(other.Get(),
                           LogLine(PromptAssembled{.Text = "more", .IsFollowup = true}, last + 1)));

  auto& jobs = Make();
  // A held log can still be read, so the job is loaded and shown although it cannot be changed
  // here.
  ASSERT_EQ(jobs.LoadExisting(), 1u);
  auto view = jobs.Find(id)->View();
  EXPECT_EQ(view.Status, JobStatus::Running);
  EXPECT_EQ(view.Message, "running in another Wrenfold on this jobs folder");
  const std::string refused =
      "this chat is running in another Wrenfold on this jobs folder; wait until it has ended "
      "there";
  EXPECT_EQ(Refusal([&] { jobs.Fork(id, std::nullopt); }), refused);
  EXPECT_EQ(Refusal([&] { jobs.Followup(id, {.Message = "x"}); }), refused);
  EXPECT_EQ(Refusal([&] { jobs.Delete(id); }), refused);
  // Counts the folders that do not start with a dot; the comparison adds 1 or 0. A fork that was
  // refused too late would show up as a second one.
  size_t folders = 0;
  for (const auto& entry : stdfs::directory_iterator(Root()))
    folders += !entry.path().filename().string().starts_with(".");
  EXPECT_EQ(folders, 1u) << "no fork folder";
  EXPECT_FALSE(stdfs::exists(Root() / id / ".deleted"));
  // False because the run does not belong to this orchestrator, which therefore has nothing to
  // stop.
  EXPECT_FALSE(jobs.CancelAndWait(id));

  // Once it has ended there, its end shows here and the job is free again.
  ASSERT_TRUE(fs::WriteAll(
      other.Get(),
      LogLine(JobFinished{.Status = JobStatus::Completed, .Message = "done there"}, last + 2)));
  // Released only after the end was written. The other way round, the job would for a moment look
  // cut off instead of finished.
  other.Reset();
  // There is no second load: asking for the view again is enough to see the lines appended since.
  view = jobs.Find(id)->View();
  EXPECT_EQ(view.Status, JobStatus::Completed);
  EXPECT_EQ(view.Message, "done there");
  EXPECT_EQ(jobs.Fork(id, std::nullopt).Status, JobStatus::Completed);
  EXPECT_TRUE(jobs.Delete(id));
}

// A job folder that cannot be made whole (a full disk at its first line) leaves nothing behind.
TEST_F(JobStoreTest, AFailedCreationLeavesNoFolder) {
  auto& jobs = Make();
  // Made before the limit is set, so that there is a job to fork and one that must survive.
  auto source = Finished();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
  // returns an error that the code can handle.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  struct rlimit tiny = saved;
  tiny.rlim_cur = 8;  // every write of a regular file beyond 8 bytes fails with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // EXPECT and not ASSERT while the limit is in force: ASSERT would leave the test at once and
  // skip the lines that restore the limit and the signal handler.
  EXPECT_THROW(jobs.Submit({.Skill = "site", .Prompt = "a bakery"}, {}), JobLogIoException);
  EXPECT_ANY_THROW(jobs.Fork(source->Id(), std::nullopt));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(jobs.Jobs().size(), 1u);
  for (const auto& entry : stdfs::directory_iterator(Root())) {
    const std::string name = entry.path().filename().string();
    // Folders starting with a dot are no jobs and may exist; apart from them only the source may
    // be left.
    EXPECT_TRUE(name.starts_with(".") || name == source->Id()) << entry.path();
  }
  auto& reloaded = Make();
  EXPECT_EQ(reloaded.LoadExisting(), 1u);
  EXPECT_TRUE(reloaded.LoadProblems().empty());
}

// A ".deleted" the agent planted as a link is removed, not followed, and the job is deleted.
TEST_F(JobStoreTest, ALinkedDeletedMarkerIsReplaced) {
  auto& jobs = Make();
  auto job = Finished();
  const stdfs::path ws = job->Spec()->Workspace;
  const std::string outside = dir_.Write("outside.txt", "keep");
  stdfs::create_symlink(outside, ws / ".deleted");
  EXPECT_TRUE(jobs.Delete(job->Id()));
  // symlink_status looks at the entry itself and does not follow it, so a regular file here means
  // that the link was replaced. The next line shows that its target was not written.
  EXPECT_EQ(stdfs::symlink_status(ws / ".deleted").type(), stdfs::file_type::regular);
  EXPECT_EQ(ReadText(outside), "keep");
  EXPECT_FALSE(jobs.Find(job->Id()));
  EXPECT_EQ(Make().LoadExisting(), 0u);
}

TEST_F(JobStoreTest, JobFilesAreServedOnlyFromTheirFolders) {
  auto& jobs = Make();
  auto job = Finished();
  const stdfs::path ws = job->Spec()->Workspace;
  std::string outside = dir_.Write("secret.txt", "secret");
  // Links to a file outside, to the job's own log, to a servable file and to a whole folder
  // outside. Only the third may be followed, so where a link ends decides, not where it lies.
  stdfs::create_symlink(outside, ws / "output/link-out.txt");
  stdfs::create_symlink(ws / "session.jsonl", ws / "output/link-log.txt");
  stdfs::create_symlink(ws / "output/index.html", ws / "output/link-in.html");
  stdfs::create_symlink(dir_.Path(), ws / "output/escape");
  stdfs::create_directories(ws / "logs");
  WriteText(ws / "logs/run.txt", "log");
  struct Case {
    std::string Path;
    std::optional<std::string> Served;  // relative to the workspace
  };
  // A path that leaves the job's folder and comes back by its id is refused even though it ends at
  // a servable file. The last entry gives its length, 17 characters plus a zero byte and "x",
  // because a plain C string would end at the zero byte and repeat the first case.
  const std::vector<Case> cases = {
      {"output/index.html", "output/index.html"},
      {"versions/v1/index.html", "versions/v1/index.html"},
      {"logs/run.txt", "logs/run.txt"},
      {"output/./sub/../index.html", "output/index.html"},
      {"output/link-in.html", "output/index.html"},
      {"session.jsonl", std::nullopt},
      {"prompt.txt", std::nullopt},
      {"output/../session.jsonl", std::nullopt},
      {"../" + job->Id() + "/output/index.html", std::nullopt},
      {"../../secret.txt", std::nullopt},
      {outside, std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"output/link-out.txt", std::nullopt},
      {"output/link-log.txt", std::nullopt},
      {"output/escape/secret.txt", std::nullopt},
      {"output", std::nullopt},
      {"output/missing.png", std::nullopt},
      {"OUTPUT/index.html", std::nullopt},
      {"", std::nullopt},
      {std::string("output/index.html\0x", 19), std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = jobs.ResolveJobFile(job->Id(), c.Path);
    if (c.Served) {
      // canonical resolves links, so for link-in.html the expected answer is the path of
      // index.html itself and not that of the link.
      EXPECT_EQ(found, stdfs::canonical(ws / *c.Served)) << c.Path;
    } else {
      EXPECT_FALSE(found) << c.Path << " -> " << found.value_or("");
    }
  }
  EXPECT_FALSE(jobs.ResolveJobFile("no-such-job", "output/index.html"));
}

// A stream that fails after giving some bytes.
class BrokenBuffer : public std::streambuf {
 protected:
  // The first call offers all four bytes and returns the first without consuming it, as streambuf
  // expects. The next call comes when they are used up, and throws.
  int_type underflow() override {
    if (given_) throw std::ios_base::failure("connection lost");
    given_ = true;
    setg(data_, data_, data_ + 4);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[4] = {'a', 'b', 'c', 'd'};
  bool given_ = false;
};

// Joins the piece to itself the given number of times; zero gives an empty string. Whole pieces
// are added, so a multi-byte character is never split.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST_F(JobStoreTest, UploadsAreCleanedNamedAndLeaveNothingWhenRefused) {
  auto& jobs = Make();
  struct Case {
    std::string Sent;
    std::string Stored;
  };
  // Only the part after the last slash or backslash counts, characters such as ':' and line breaks
  // become '_', and a name that is blank, empty or starts with a dot becomes upload.bin. The long
  // name is cut between characters and keeps its ending: 83 * 3 + 4 = 253 bytes, while 84
  // characters would give 256, over the usual 255.
  const std::vector<Case> names = {
      {"photo.png", "photo.png"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\brief.txt", "brief.txt"},
      {"a:b*c?.png", "a_b_c_.png"},
      {".bashrc", "upload.bin"},
      {"  ", "upload.bin"},
      {"dir/", "upload.bin"},
      {"new\nline.txt", "new_line.txt"},
      // 100 Chinese characters are 300 bytes, more than a file name may hold.
      {Repeat("\xE6\xBC\xA2", 100) + ".png", Repeat("\xE6\xBC\xA2", 83) + ".png"},
  };
  for (const auto& c : names) {
    std::istringstream content("12345");
    // Five bytes with a limit of five: the limit itself is still allowed.
    auto info = jobs.SaveUpload(c.Sent, content, 5);
    EXPECT_EQ(info.FileName, c.Stored) << c.Sent;
    EXPECT_EQ(info.Bytes, 5);
    EXPECT_TRUE(IsUploadToken(info.Token));
    EXPECT_EQ(jobs.ResolveUpload(info.Token), jobs.UploadsDir() / info.Token / c.Stored);
    EXPECT_EQ(ReadText(*jobs.ResolveUpload(info.Token)), "12345");
    std::string upper = info.Token;
    for (auto& ch : upper)
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A token made only of digits has no upper-case form and would be found, so the check that
    // case matters is skipped for it.
    if (upper != info.Token) {
      EXPECT_FALSE(jobs.ResolveUpload(upper)) << upper;
    }
  }
  const auto before = ListFiles(jobs.UploadsDir()).size();
  // One byte more than 2 MB, the smallest size that must be refused.
  std::istringstream big(std::string(2 * 1048576 + 1, 'x'));
  EXPECT_EQ(Refusal([&] { jobs.SaveUpload("big.bin", big, 2 * 1048576); }),
            "file larger than 2 MB");
  BrokenBuffer broken;
  std::istream failing(&broken);
  // By default an istream swallows what its buffer throws and only sets badbit. With this mask it
  // passes the exception on, so the upload meets a real failure in the middle of reading.
  failing.exceptions(std::ios::badbit);
  EXPECT_THROW(jobs.SaveUpload("cut.bin", failing, 100), std::exception);
  EXPECT_EQ(ListFiles(jobs.UploadsDir()).size(), before);
  // Counts the entries of the uploads folder itself, one for each accepted upload, so an empty
  // folder left by a refused one would be noticed too.
  EXPECT_EQ(fs::SortedListing(jobs.UploadsDir()).size(), names.size());
}

TEST_F(JobStoreTest, APlantedUploadsLinkIsNeitherWrittenNorRead) {
  auto& jobs = Make();
  const stdfs::path outside = dir_.Path() / "outside";
  // Thirty-two letters 'a' have the form of a token, so the lookup below cannot fail merely
  // because the name is malformed.
  stdfs::create_directories(outside / std::string(32, 'a'));
  dir_.Write("outside/" + std::string(32, 'a') + "/secret.txt", "secret");
  // The folder has to go first, since a link cannot be created where something already exists.
  stdfs::remove_all(jobs.UploadsDir());
  stdfs::create_directory_symlink(outside, jobs.UploadsDir());
  std::istringstream content("payload");
  EXPECT_THROW(jobs.SaveUpload("notes.txt", content, 100), std::system_error);
  EXPECT_THROW(jobs.BeginUpload("notes.txt", 100), std::system_error);
  EXPECT_EQ(fs::SortedListing(outside).size(), 1u);  // nothing was made there
  EXPECT_FALSE(jobs.ResolveUpload(std::string(32, 'a')));
  // Nor is anything there taken for a stale upload and removed.
  const auto weekAgo = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  // Eight days is past the one-week age, so the folder would be removed if the cleanup followed
  // the link.
  stdfs::last_write_time(outside / std::string(32, 'a'), weekAgo);
  EXPECT_EQ(jobs.RemoveStaleUploads(), 0u);
  EXPECT_TRUE(stdfs::exists(outside / std::string(32, 'a') / "secret.txt"));
}

TEST_F(JobStoreTest, AnUploadInPiecesIsStoredOnCommitAndRemovedOtherwise) {
  auto& jobs = Make();
  auto writer = jobs.BeginUpload("clip.mp4", 6);
  // The pieces add up to 6 bytes, exactly the limit, and are joined in the order in which they
  // were appended.
  writer->Append("abc");
  writer->Append("def");
  const UploadInfo info = writer->Commit();
  EXPECT_EQ(info.Bytes, 6);
  EXPECT_EQ(ReadText(*jobs.ResolveUpload(info.Token)), "abcdef");
  const auto before = fs::SortedListing(jobs.UploadsDir()).size();
  {
    // Never committed: the writer is destroyed at the end of this block and has to take its
    // half-written file with it.
    auto dropped = jobs.BeginUpload("gone.bin", 100);
    dropped->Append("half");
  }
  auto over = jobs.BeginUpload("big.bin", 6);
  over->Append("abcdef");
  // The seventh byte is refused. The message gives the limit in whole megabytes, so 6 bytes appear
  // as 0 MB.
  EXPECT_EQ(Refusal([&] { over->Append("g"); }), "file larger than 0 MB");
  // Destroyed before the folder is counted, because the writer's removal of what it stored is part
  // of what is checked.
  over.reset();
  EXPECT_EQ(fs::SortedListing(jobs.UploadsDir()).size(), before);
}

TEST_F(JobStoreTest, WeekOldUnusedUploadsGoAtStart) {
  auto& jobs = Make();
  auto upload = [&](const std::string& name) {
    std::istringstream content(name);
    return jobs.SaveUpload(name, content, 100);
  };
  // Three uploads separate the two conditions for removal: one is old but used by a job, one is
  // old and unused, one is unused but new. Only the second may go.
  auto used = upload("used.txt");
  auto old = upload("old.txt");
  auto fresh = upload("fresh.txt");
  auto job = Finished({.Skill = "site", .Prompt = "a bakery", .Attachments = Strings{used.Token}});
  const auto weekAgo = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  // The time is set back after the job has run, so nothing the run does to the folder can make it
  // look new again.
  stdfs::last_write_time(jobs.UploadsDir() / used.Token, weekAgo);
  stdfs::last_write_time(jobs.UploadsDir() / old.Token, weekAgo);
  jobs.Dispose();

  auto& reloaded = Make();
  EXPECT_EQ(reloaded.LoadExisting(), 1u);
  EXPECT_TRUE(reloaded.ResolveUpload(used.Token));
  EXPECT_FALSE(reloaded.ResolveUpload(old.Token));
  EXPECT_TRUE(reloaded.ResolveUpload(fresh.Token));
}

TEST_F(JobStoreTest, ShutdownStopsRunningJobsAndClosesEveryLog) {
  auto gated = std::make_shared<GatedRunner>();
  runners_[3] = gated;
  auto& jobs = Make();
  auto running = Submit({.Skill = "site", .Prompt = "a bakery"});
  // The gate is never opened in this test, so the run can end only because Dispose() stops it.
  ASSERT_TRUE(gated->WaitStarted(1));
  jobs.Dispose();
  EXPECT_FALSE(running->Running());
  EXPECT_EQ(running->View().Status, JobStatus::Cancelled);
  // The end is written before the log is closed. Without that last event the job would look
  // interrupted at the next start.
  EXPECT_EQ(Kinds(*running).back(), "job/finished");
  EXPECT_TRUE(running->Log().IsDisposed());
  jobs.Dispose();  // once is enough
}

// A runner whose start fails with something that is not even an exception type.
class ThrowingRunner final : public IAgentRunner {
 public:
  // Uses the name of the fixture's usual agent, so jobs that ask for "fake" reach this runner.
  std::string_view Name() const override { return "fake"; }
  std::string_view DisplayName() const override { return "fake"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".agents/skills"}; }
  // Reported as installed so that the job gets as far as Start() instead of being turned away
  // earlier.
  RunnerProbe Probe(std::stop_token) const override { return {.Installed = true}; }
  std::unique_ptr<IAgentRun> Start(const AgentRunSpec&, std::stop_token) const override {
    // An int is not caught by a handler for std::exception, only by catch (...), so this reaches
    // the last line of error handling around a task.
    throw 42;  // NOLINT(hicpp-exception-baseclass): the point of the test
  }
};

TEST_F(JobStoreTest, ShutdownClosesEveryLogAlsoAfterATaskFailedOddly) {
  // The first orchestrator only leaves a finished job behind. The second one loads it, so that at
  // shutdown there is an idle log to close next to that of the failed job.
  auto& first = Make();
  auto idle = Finished();
  first.Dispose();
  runners_[3] = std::make_shared<ThrowingRunner>();
  auto& jobs = Make();
  ASSERT_EQ(jobs.LoadExisting(), 1u);
  auto failing = Submit({.Skill = "site", .Prompt = "a bakery"});
  AwaitTask(*failing);
  EXPECT_EQ(failing->View().Status, JobStatus::Failed);
  // A thrown int carries no text, so the job is given a general message.
  EXPECT_EQ(failing->View().Message, "unexpected error");
  EXPECT_FALSE(failing->Log().IsHeld());
  jobs.Dispose();
  EXPECT_TRUE(failing->Log().IsDisposed());
  // Jobs can still be looked up after Dispose(). The idle log must be closed as well, which shows
  // that the odd failure did not cut the shutdown short.
  EXPECT_TRUE(jobs.Find(idle->Id())->Log().IsDisposed());
}

}  // namespace
}  // namespace wf::testing
