#include "jobs/installers/updater_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jobs/config/update_records.h"
#include "updater_test_support.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The snapshot stands in for the process environment, so a test can set WRENFOLD_NO_AUTOUPDATE
// without touching its own process.
std::shared_ptr<const EnvironmentSnapshot> Env(std::vector<EnvironmentSnapshot::Variable> vars) {
  return std::make_shared<EnvironmentSnapshot>(std::move(vars));
}

// A forked child that sleeps, then exits.
pid_t SleepingChild(int ms) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no exit handlers and flushes no output buffers
  // inherited from the test process.
  if (pid == 0) {
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::_exit(0);
  }
  // The caller has to collect the child: until waitpid does, an ended child stays behind as a
  // zombie, which Reaped depends on.
  return pid;
}

// With WNOHANG waitpid returns at once: the pid if the child has ended, 0 while it runs, -1 if it
// was already collected. True therefore also means that nobody collected the child before this
// call, and a second call for the same child answers false.
bool Reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

class UpdateApplyTest : public ::testing::Test {
 protected:
  // Both folders exist before any test body runs. The blocker table needs this for base, because
  // its first row expects the write test there to succeed.
  UpdateApplyTest() {
    stdfs::create_directories(base);
    stdfs::create_directories(paths.UpdatesRoot);
  }

  // A staged update of `version` with the given files, described by ready.json.
  stdfs::path Stage(const std::string& version,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    // The payload sits one level below the version folder, so deleting that folder removes the
    // payload with it. With an empty file list the caller fills the returned folder itself.
    const stdfs::path dir = paths.UpdatesRoot / version / "files";
    for (const auto& [name, content] : files)
      testing::WriteText(dir / name, content);
    // ready.json comes after the files it points to. Notes and Url are fillers that no test here
    // compares.
    ReadyFile::Write(paths.UpdatesRoot,
                     {.Version = version, .Notes = "n", .Url = "u", .Dir = dir.string()});
    return dir;
  }

  // A host that nothing blocks: no variables set and an executable named wrenfold inside base. The
  // path is only claimed; it is not where the test binary runs from.
  UpdateHostInfo Host() const {
    return {.Environment = Env({}), .ExecutablePath = base / "wrenfold"};
  }

  // The order of these members matters: base is computed from dir and paths from both, and members
  // are initialised in the order of their declaration.
  testing::TempDir dir;
  stdfs::path base = dir / "app";
  InstallPaths paths{.BaseFolder = base, .UpdatesRoot = dir / "updates"};
};

// The first row is free to update and the others change what their label names. No executable in
// the table exists on disk, so the answer rests on the path: its file name must equal "wrenfold"
// exactly, and an empty path fails the same comparison.
TEST_F(UpdateApplyTest, BlockerNamesWhatStandsInTheWay) {
  const stdfs::path exe = base / "wrenfold";
  struct Case {
    std::string Name;
    // This member hides the Env helper only inside Case; Env(c.Env) in the loop still calls the
    // helper.
    std::vector<EnvironmentSnapshot::Variable> Env;
    stdfs::path Exe;
    stdfs::path Base;
    std::optional<std::string> Expected;
  } cases[] = {
      {"runs", {}, exe, base, std::nullopt},
      {"switched off",
       {{"WRENFOLD_NO_AUTOUPDATE", "1"}},
       exe,
       base,
       "disabled by WRENFOLD_NO_AUTOUPDATE"},
      {"only 1 switches off", {{"WRENFOLD_NO_AUTOUPDATE", "true"}}, exe, base, std::nullopt},
      {"other name", {}, base / "wrenfold-old", base, "not running from wrenfold"},
      {"names compare exactly", {}, base / "Wrenfold", base, "not running from wrenfold"},
      {"no executable path", {}, stdfs::path(), base, "not running from wrenfold"},
      {"build tree", {}, dir / "build/sub/wrenfold", dir / "build/sub", "development build"},
      {"not writable",
       {},
       dir / "missing/wrenfold",
       dir / "missing",
       "cannot write to " + (dir / "missing").string() +
           ": move Wrenfold to a folder you own (e.g. Documents)"},
  };
  // The cache file lies in build while the row's base is build/sub, so the row passes only if the
  // check looks in parent folders too. An empty file is enough.
  testing::WriteText(dir / "build/CMakeCache.txt", "");
  // The folder has to exist, or the row could be answered by a failed write test instead of by the
  // build tree.
  stdfs::create_directories(dir / "build/sub");
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateBlocker(c.Base, {.Environment = Env(c.Env), .ExecutablePath = c.Exe}),
              c.Expected)
        << c.Name;
  }
  EXPECT_THAT(testing::Tree(base), IsEmpty()) << "the write test leaves nothing behind";
  // A default-constructed iterator is the end iterator, so equality means that base has no entry
  // of any kind, folders included.
  EXPECT_EQ(stdfs::directory_iterator(base), stdfs::directory_iterator());
}

// Earlier markers go, together with the value behind each, and one new pair is appended at the
// end. In the first row "--after-update 1234" leaves the middle, "--port 8080" keeps its place and
// "--after-update 77" follows. A marker that comes last without a value still ends up as a single
// pair, so repeated restarts do not pile up markers.
TEST_F(UpdateApplyTest, RestartArgumentsCarryOneMarkerWithThisProcess) {
  struct Case {
    std::vector<std::string> In;
    std::vector<std::string> Out;
  } cases[] = {
      {{"serve", "--after-update", "1234", "--port", "8080"},
       {"serve", "--port", "8080", "--after-update", "77"}},
      {{}, {"--after-update", "77"}},
      {{"app", "--after-update"}, {"app", "--after-update", "77"}},
      {{"--after-update", "1", "--after-update", "2", "serve"}, {"serve", "--after-update", "77"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RestartArguments(c.In, 77), c.Out);
}

// Follows one update through swap and cleanup. A file with a predecessor leaves it behind as
// name.old; lib/b.txt has none and gets no backup. The stale wrenfold.old gives way to the new
// backup, while notes.old must survive: cleanup may not go by the suffix alone.
TEST_F(UpdateApplyTest, SwapReplacesAndAddsFilesAndCleanupDeletesOnlyItsOwnBackups) {
  testing::WriteText(base / "wrenfold", "old program");
  testing::WriteText(base / "wrenfold.old", "stale backup");
  testing::WriteText(base / "lib/a.txt", "old a");
  testing::WriteText(base / "keep.txt", "not in the update");
  testing::WriteText(base / "notes.old", "someone else's");
  const stdfs::path staged =
      Stage("2.0.0", {{"wrenfold", "new program"}, {"lib/a.txt", "new a"}, {"lib/b.txt", "new b"}});
  // The mode is set by hand so that the check after the swap can tell whether the execute bit
  // travelled with the program.
  stdfs::permissions(staged / "wrenfold", stdfs::perms(0755));

  ASSERT_EQ(SwapFiles(staged, paths), std::nullopt);
  EXPECT_THAT(testing::Tree(base),
              ElementsAre("keep.txt=not in the update", "lib/a.txt.old=old a", "lib/a.txt=new a",
                          "lib/b.txt=new b", "notes.old=someone else's", "wrenfold.old=old program",
                          "wrenfold=new program"));
  EXPECT_EQ(stdfs::status(base / "wrenfold").permissions() & stdfs::perms::owner_exec,
            stdfs::perms::owner_exec);
  // The journal outlives a successful swap, because CleanOldFiles still needs to learn from it
  // which backups are the updater's own.
  EXPECT_TRUE(stdfs::exists(paths.Journal()));

  CleanOldFiles(paths);
  EXPECT_THAT(testing::Tree(base),
              ElementsAre("keep.txt=not in the update", "lib/a.txt=new a", "lib/b.txt=new b",
                          "notes.old=someone else's", "wrenfold=new program"));
  EXPECT_FALSE(stdfs::exists(paths.Journal()));
}

TEST_F(UpdateApplyTest, ABackupNameThatCannotBeFreedGetsAUniqueName) {
  testing::WriteText(base / "wrenfold", "old program");
  // A folder with a file in it can neither be overwritten by renaming a file onto it nor be
  // deleted by a plain remove, so the usual backup name stays taken.
  testing::WriteText(base / "wrenfold.old/inside.txt", "a folder in the way");
  const stdfs::path staged = Stage("2.0.0", {{"wrenfold", "new program"}});

  ASSERT_EQ(SwapFiles(staged, paths), std::nullopt);
  std::vector<std::string> backups;
  for (const auto& entry : stdfs::directory_iterator(base)) {
    const std::string name = entry.path().filename().string();
    // The dot in the prefix leaves out the program itself; the second test leaves out the folder
    // in the way. What remains is the backup with 32 hex digits in its name.
    if (name.starts_with("wrenfold.") && name != "wrenfold.old") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(backups[0], ::testing::MatchesRegex("wrenfold\\.[0-9a-f]{32}\\.old"));
  EXPECT_EQ(testing::ReadText(base / backups[0]), "old program");

  // The random name can be found again only through the journal, and the folder called
  // wrenfold.old is not in it.
  CleanOldFiles(paths);
  EXPECT_THAT(testing::Tree(base),
              ElementsAre("wrenfold.old/inside.txt=a folder in the way", "wrenfold=new program"));
}

TEST_F(UpdateApplyTest, AJournalNamingFilesElsewhereIsIgnored) {
  testing::WriteText(dir / "outside.old", "not the updater's");
  testing::WriteText(base / "wrenfold", "program");
  // The first journal would have cleanup delete a file outside base, the second would have an undo
  // move that file over the program, and the third cannot be parsed. Each is dropped as a whole
  // and no file it names is touched.
  for (const std::string& journal :
       {R"({"base":")" + base.string() +
            R"(","state":"done","replaced":[],"added":[],"leftover":[")" +
            (dir / "outside.old").string() + R"("]})",
        R"({"base":")" + base.string() + R"(","state":"swapping","replaced":[{"target":")" +
            (base / "wrenfold").string() + R"(","backup":")" + (dir / "outside.old").string() +
            R"("}],"added":[],"leftover":[]})",
        std::string("{not json")}) {
    // Written anew in each round, since the previous CleanOldFiles has removed the journal.
    testing::WriteText(paths.Journal(), journal);
    CleanOldFiles(paths);
    EXPECT_FALSE(stdfs::exists(paths.Journal())) << journal;
    EXPECT_EQ(testing::ReadText(dir / "outside.old"), "not the updater's") << journal;
    EXPECT_EQ(testing::ReadText(base / "wrenfold"), "program") << journal;
  }
}

// The staged file c meets a non-empty folder of that name, and the swap fails there. With files
// taken in name order, as the cut-off test below also needs, a.txt and b.txt are already replaced
// and aa-added.txt is already added by then, so the rollback has both kinds of change to revert.
TEST_F(UpdateApplyTest, SwapThatFailsHalfwayPutsEverythingBack) {
  testing::WriteText(base / "a.txt", "old a");
  testing::WriteText(base / "b.txt", "old b");
  testing::WriteText(base / "c/inside.txt", "a folder where the update has a file");
  testing::WriteText(base / "wrenfold", "old program");
  const std::vector<std::string> before = testing::Tree(base);
  const stdfs::path staged = Stage("2.0.0", {{"a.txt", "new a"},
                                             {"aa-added.txt", "added"},
                                             {"b.txt", "new b"},
                                             {"c", "file over a folder"},
                                             {"wrenfold", "new program"}});

  const auto failure = SwapFiles(staged, paths);
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, StartsWith("could not replace the app files: "));
  // Equality with the earlier tree covers three things at once: old contents are back, the added
  // file is gone and no backup remains.
  EXPECT_EQ(testing::Tree(base), before);
  // A swap that has rolled itself back leaves nothing for the next start to undo.
  EXPECT_FALSE(stdfs::exists(paths.Journal()));
}

// The staging lacks the program, wrenfold. That is noticed before the first file moves and before
// a journal is written, so there is nothing to roll back.
TEST_F(UpdateApplyTest, IncompleteStagedUpdateTouchesNothing) {
  testing::WriteText(base / "a.txt", "old a");
  const stdfs::path staged = Stage("2.0.0", {{"a.txt", "new a"}});
  EXPECT_EQ(SwapFiles(staged, paths), "staged update is incomplete");
  EXPECT_THAT(testing::Tree(base), ElementsAre("a.txt=old a"));
  EXPECT_FALSE(stdfs::exists(paths.Journal()));
}

TEST_F(UpdateApplyTest, SwapCutOffByTheProcessDyingIsUndoneAtTheNextStart) {
  testing::WriteText(base / "a.txt", "old a");
  testing::WriteText(base / "b.txt", "old b");
  testing::WriteText(base / "wrenfold", "old program");
  const stdfs::path staged = Stage(
      "2.0.0",
      {{"a.txt", "new a"}, {"an-added.txt", "added"}, {"b.txt", "new b"}, {"wrenfold", "new"}});

  // The swap runs in a child that dies as it reaches b.txt: a.txt and the added file are in place.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The callback runs before its target is touched, which is why b.txt is still old and without
    // a backup below. _exit skips destructors, so the swap gets no chance to roll back on its own,
    // as in a real crash.
    SwapFiles(staged, paths, [](const stdfs::path& target) {
      if (target.filename() == "b.txt") ::_exit(3);
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Code 3 comes only from the callback. A swap that ran to its end would exit with 0 and leave
  // nothing half done to test.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  ASSERT_THAT(testing::Tree(base),
              ElementsAre("a.txt.old=old a", "a.txt=new a", "an-added.txt=added", "b.txt=old b",
                          "wrenfold=old program"));

  // The next start undoes it, then installs the staged update afresh (blocked here, so only the
  // undo runs: the running name is not the program's).
  EXPECT_FALSE(
      RunUpdateStartup({.CurrentVersion = "1.0.0",
                        .Paths = paths,
                        .Host = {.Environment = Env({}), .ExecutablePath = dir / "other"}}));
  // an-added.txt has no backup to restore. The undo can delete it only because the journal lists
  // added files apart from replaced ones.
  EXPECT_THAT(testing::Tree(base),
              ElementsAre("a.txt=old a", "b.txt=old b", "wrenfold=old program"));
  EXPECT_FALSE(stdfs::exists(paths.Journal()));
  EXPECT_TRUE(ReadyFile::Read(paths.UpdatesRoot)) << "the staged update stays for a later start";
}

TEST_F(UpdateApplyTest, WaitsForAProcessToEndWithinTheLimit) {
  // Once this child ends it is a zombie until the test collects it, and its pid still exists. The
  // wait must count that state as ended and must not collect the child itself, or Reaped would
  // answer false.
  const pid_t quick = SleepingChild(200);
  EXPECT_TRUE(WaitForProcessExit(quick, std::chrono::seconds(10)));
  EXPECT_TRUE(Reaped(quick)) << "it had ended when the wait returned";

  const pid_t slow = SleepingChild(30'000);
  // The limit is far shorter than the child's 30 seconds, so false here means that time ran out
  // while the process was still alive.
  EXPECT_FALSE(WaitForProcessExit(slow, std::chrono::milliseconds(100)));
  EXPECT_FALSE(Reaped(slow));
  ::kill(slow, SIGKILL);
  ::waitpid(slow, nullptr, 0);

  // The child has been killed and collected, so its pid no longer names it; waiting for a missing
  // process succeeds.
  EXPECT_TRUE(WaitForProcessExit(slow, std::chrono::seconds(10))) << "a process that is gone";
}

TEST_F(UpdateApplyTest, StartupWaitsForTheOldProcessCleansUpAndInstallsTheStagedUpdate) {
  // The state the previous process left: a finished swap whose backups wait for deletion, and a
  // newer update staged after it.
  testing::WriteText(base / "lib/a.txt", "a 1");
  testing::WriteText(base / "wrenfold", "program 1");
  testing::WriteText(base / "unrelated.old", "kept");
  // Leaves .old backups of both files and a journal of the finished swap, which the hook must
  // clear away before it installs 2.0.0.
  ASSERT_EQ(SwapFiles(Stage("1.5.0", {{"wrenfold", "program 1.5"}, {"lib/a.txt", "a 1.5"}}), paths),
            std::nullopt);
  // Drops the staging of 1.5.0, which is already installed, but keeps the journal and the backups.
  ClearStagedUpdate(paths.UpdatesRoot);
  const stdfs::path staged = Stage("2.0.0", {{"lib/a.txt", "a 2"}});
  stdfs::copy_file(testing::StandInProgram(), staged / "wrenfold");
  testing::WriteText(base / "stand-in.txt", "confirm " + paths.UpdatesRoot.string() + " 2.0.0");

  const pid_t old = SleepingChild(200);
  const bool restarted = RunUpdateStartup(
      {.CurrentVersion = "1.5.0",
       .Paths = paths,
       .Arguments = {"serve", "--after-update", std::to_string(old), "--port", "9"},
       .Flag = [&](std::string_view name) -> std::optional<std::string> {
         // The blanks around the number check that the hook still reads it as a pid.
         if (name == "after-update") return " " + std::to_string(old) + " ";
         return std::nullopt;
       },
       .Host = Host()});
  EXPECT_TRUE(Reaped(old)) << "the hook waited for the old process";
  ASSERT_TRUE(restarted);

  const auto start = testing::WaitForStart(base);
  ASSERT_TRUE(start);
  // The marker with the old pid is replaced by one with this process's pid, since this is now the
  // process that the new copy has to wait for.
  EXPECT_THAT(start->Args,
              ElementsAre("serve", "--port", "9", "--after-update", std::to_string(::getpid())));
  EXPECT_EQ(start->Cwd, base.string());
  // A process whose session id equals its pid leads its own session, so it does not depend on the
  // terminal session of the process that started it.
  EXPECT_EQ(start->Sid, start->Pid) << "a session of its own";
  // Zero means that the kernel sends the new copy no signal when its parent ends, which it must
  // outlive.
  EXPECT_EQ(start->ParentDeathSignal, 0);
  EXPECT_EQ(start->Stdin, "/dev/null");

  stdfs::remove(base / "started.json");
  stdfs::remove(base / "stand-in.txt");
  // The new copy claimed its trial: the update stays and every backup of the swaps is gone.
  EXPECT_EQ(testing::ReadText(base / "lib/a.txt"), "a 2");
  EXPECT_EQ(testing::ReadText(base / "unrelated.old"), "kept");
  EXPECT_THAT(testing::Tree(base),
              ElementsAre("lib/a.txt=a 2", "unrelated.old=kept",
                          "wrenfold=" + testing::ReadText(testing::StandInProgram())));
  // Nothing is left for a later start to act on: no staged update, no open trial, no journal and
  // no undo record.
  EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "ready.json"));
  EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "2.0.0"));
  EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "trial.json"));
  EXPECT_FALSE(stdfs::exists(paths.Journal()));
  EXPECT_EQ(ReadUndone(paths.UpdatesRoot), std::nullopt);
}

// The new copy must show that it runs by claiming its trial; one that cannot be started, that
// ends at once or that never claims it is undone: the old files come back, the hook answers false
// (this process goes on as the old program) and undone.json says why.
TEST_F(UpdateApplyTest, ANewCopyThatCannotRunIsUndoneAndTheOldProgramGoesOn) {
  struct Case {
    const char* Name;
    mode_t Mode;
    std::string Behaviour;              // stand-in.txt; empty: none
    std::optional<std::string> Reason;  // nullopt: the update stays
  };
  const std::string program = testing::ReadText(testing::StandInProgram());
  // In the third row the missing execute bit makes the start itself fail, so no behaviour is
  // needed. In the last row the program runs, but its claim names 9.9.9 while the trial is for
  // 2.0.0; it exits with 3 and that code reaches the reason.
  const std::vector<Case> cases = {
      {"claims its trial", 0755, "confirm " + paths.UpdatesRoot.string() + " 2.0.0", std::nullopt},
      {"exits at once", 0755, "exit 127", "the new version ended at once (exit code 127)"},
      {"not executable", 0644, "", "the new version could not be started: Permission denied"},
      {"claims another version's trial", 0755, "confirm " + paths.UpdatesRoot.string() + " 9.9.9",
       "the new version ended at once (exit code 3)"},
  };
  for (const Case& c : cases) {
    // Each case starts from empty folders; otherwise the undone.json or the installed files of one
    // case would show up in the next.
    stdfs::remove_all(base);
    stdfs::remove_all(paths.UpdatesRoot);
    testing::WriteText(base / "wrenfold", "program 1");
    testing::WriteText(base / "lib/a.txt", "a 1");
    const stdfs::path staged = Stage("2.0.0", {{"lib/a.txt", "a 2"}, {"lib/new.txt", "new"}});
    stdfs::copy_file(testing::StandInProgram(), staged / "wrenfold");
    stdfs::permissions(staged / "wrenfold", static_cast<stdfs::perms>(c.Mode));
    if (!c.Behaviour.empty()) testing::WriteText(base / "stand-in.txt", c.Behaviour);

    const bool handedOver = RunUpdateStartup(
        {.CurrentVersion = "1.0.0", .Paths = paths, .Arguments = {"serve"}, .Host = Host()});
    EXPECT_EQ(handedOver, !c.Reason) << c.Name;
    // remove only returns false for a missing file, so this also suits the case whose program
    // never started.
    stdfs::remove(base / "started.json");
    stdfs::remove(base / "stand-in.txt");
    EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "trial.json")) << c.Name;
    // The staged update goes after an undo as well, or the next start would install the same
    // failing version again.
    EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "ready.json")) << c.Name;
    if (!c.Reason) {
      EXPECT_THAT(testing::Tree(base),
                  ElementsAre("lib/a.txt=a 2", "lib/new.txt=new", "wrenfold=" + program))
          << c.Name;
      EXPECT_EQ(ReadUndone(paths.UpdatesRoot), std::nullopt) << c.Name;
      continue;
    }
    // lib/new.txt came with the update and is gone again, and both replaced files have their old
    // contents.
    EXPECT_THAT(testing::Tree(base), ElementsAre("lib/a.txt=a 1", "wrenfold=program 1")) << c.Name;
    EXPECT_EQ(ReadUndone(paths.UpdatesRoot),
              (UpdateUndone{.Version = "2.0.0", .Reason = *c.Reason}))
        << c.Name;
    EXPECT_FALSE(stdfs::exists(paths.Journal())) << c.Name;
  }
}

TEST_F(UpdateApplyTest, ANewCopyThatNeverClaimsItsTrialIsEndedAndUndone) {
  testing::WriteText(base / "wrenfold", "program 1");
  const stdfs::path staged = Stage("2.0.0", {});
  // A program that starts and then hangs, as one whose server never comes up.
  testing::WriteText(staged / "wrenfold", "#!/bin/sh\ntouch started\nexec sleep 600\n");
  // Without the execute bit the start would fail, which is a different case. The script's exec
  // keeps sleep in the shell's own process, so ending that one pid ends the whole program.
  stdfs::permissions(staged / "wrenfold", stdfs::perms::owner_all);
  EXPECT_FALSE(RunUpdateStartup({.CurrentVersion = "1.0.0",
                                 .Paths = paths,
                                 .Arguments = {"serve"},
                                 .Host = Host(),
                                 .TrialLimit = std::chrono::milliseconds(500)}));
  // The script touches a relative path, so finding the file here shows both that it ran and that
  // its working folder was the app folder.
  ASSERT_TRUE(stdfs::exists(base / "started"));
  stdfs::remove(base / "started");
  EXPECT_THAT(testing::Tree(base), ElementsAre("wrenfold=program 1"));
  // The limit of 500 ms is reported in whole seconds, as 1 and not as 0.
  EXPECT_EQ(ReadUndone(paths.UpdatesRoot)->Reason, "the new version did not start within 1 s");
}

// The staged version equals the running one, so it is deleted instead of installed. The first
// round does the clearing; the second finds nothing staged. Neither flag text names a process to
// wait for, and the hook carries on regardless.
TEST_F(UpdateApplyTest, StartupClearsAStagedUpdateThatIsNotNewer) {
  testing::WriteText(base / "wrenfold", "program");
  Stage("1.0.0", {{"wrenfold", "same"}});
  for (const char* flag : {"not a number", "0"}) {
    EXPECT_FALSE(RunUpdateStartup(
        {.CurrentVersion = "1.0.0",
         .Paths = paths,
         .Flag = [&](std::string_view) { return std::optional<std::string>(flag); },
         .Host = Host()}));
  }
  EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "ready.json"));
  EXPECT_FALSE(stdfs::exists(paths.UpdatesRoot / "1.0.0"));
  EXPECT_THAT(testing::Tree(base), ElementsAre("wrenfold=program"));
}

}  // namespace
}  // namespace wf
