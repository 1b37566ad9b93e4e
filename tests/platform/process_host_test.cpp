/*
 * Drives a real helper program through ProcessHost and checks a child's whole life: start,
 * environment, input, output lines, stop and clean-up. HelperSpec takes a list of words that the
 * helper carries out as steps, so a test scripts its child; ReadAll and Texts then collect what it
 * printed, per stream. Tests that stop a child at a known point first read a "ready" line, so that
 * its signal set-up is done before the stop arrives. Some tests count open descriptors or call
 * waitpid for any child, so they depend on earlier tests leaving no child of this program behind.
 */
#include "platform/process_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "base/text/text.h"
#include "platform/detached_start.h"
#include "process_test_util.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so the foreign
// child gets this program's environment.
extern char** environ;

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing::HelperSpec;
using testing::ReadAll;
using testing::Texts;

// A host whose children inherit the real environment (they need nothing special) with a private
// resolver, so the tests never see lists another test published.
class ProcessHostTest : public ::testing::Test {
 protected:
  // Declared before host_, which keeps its address: members are built in this order and destroyed
  // in reverse, so the resolver outlives the host.
  ExecutableResolver resolver_{EnvironmentSnapshot::Process()};
  ProcessHost host_{ProcessHostOptions{.Resolver = &resolver_, .DrainLimit = 300ms}};

  static std::vector<int> GrandchildPids(const std::vector<ProcessLine>& lines) {
    std::vector<int> pids;
    for (const auto& line : lines) {
      // "grandchild " is 11 characters long, so "grandchild 4711" gives 4711.
      if (line.Text.starts_with("grandchild ")) pids.push_back(std::stoi(line.Text.substr(11)));
    }
    return pids;
  }
};

TEST_F(ProcessHostTest, KeepsOrderPerStreamAndRaisesActivityPerLine) {
  // The helper writes 300 lines to each of its two streams, hence the limit of 600 on activity
  // below. Order is promised within a stream, not between them, so the two are compared apart.
  auto run = host_.Start(HelperSpec({"count", "300", "exit", "3"}));
  std::atomic<int> activity = 0;
  run->AddActivityHandler([&] {
    ++activity;
    throw std::runtime_error("a failing handler is ignored");
  });
  auto lines = ReadAll(*run);
  ASSERT_TRUE(run->Exited().WaitFor(10s));
  EXPECT_TRUE(run->Lines().IsCompleted());

  auto out = Texts(lines, false);
  auto err = Texts(lines, true);
  ASSERT_EQ(out.size(), 300u);
  ASSERT_EQ(err.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(out[i], "out " + std::to_string(i));
    EXPECT_EQ(err[i], "err " + std::to_string(i));
  }
  // Lines read before the handler was added raise nothing; none is raised twice.
  EXPECT_LE(activity.load(), 600);
  EXPECT_EQ(run->Exited().Get(), (ProcessExit{.ExitCode = 3, .Requested = StopRequest::None}));
}

TEST_F(ProcessHostTest, DeliversEveryKindOfLineEndAndTheUnterminatedLastLine) {
  // BOM, "a" CR LF, "b" CR, "c" LF, LF, an invalid byte, then "tail" without a terminator.
  auto run = host_.Start(HelperSpec({"raw", "EFBBBF610D0A620D630A0AFF0A7461696C"}));
  auto lines = ReadAll(*run);
  // CR LF ends one line and so does a lone CR, while the second LF after "c" gives an empty line.
  // The invalid byte FF turns into U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(Texts(lines, false),
            (std::vector<std::string>{"a", "b", "c", "", "\xEF\xBF\xBD", "tail"}));
  EXPECT_EQ(run->Exited().Get().ExitCode, 0);
}

TEST_F(ProcessHostTest, CapsLongLinesByTheRunsCapElseTheHosts) {
  // This spec sets no cap of its own, so the host's 1000 applies: of 5000 characters the first
  // 1000 are kept, the marker follows, and the rest is dropped up to the line end. "next" is
  // therefore the second line and not a remainder of the first.
  ProcessHost host(ProcessHostOptions{.Resolver = &resolver_, .MaxLineBytes = 1000});
  auto run = host.Start(HelperSpec({"big-line", "5000", "out", "next"}));
  auto lines = Texts(ReadAll(*run), false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(1000, 'x') + std::string(kLineTruncatedMarker));
  EXPECT_EQ(lines[1], "next");

  // A run may take far longer lines whole, and still cuts the one over its own cap.
  constexpr size_t kBig = 20 * 1024 * 1024;
  // The two lengths sit on either side of the limit: exactly kBig bytes pass whole, and one byte
  // more is cut back to kBig and marked.
  auto spec = HelperSpec({"big-line", std::to_string(kBig), "big-line", std::to_string(kBig + 1)});
  spec.MaxLineBytes = kBig;
  // The run is held by a temporary here. It lives to the end of the statement, which is after
  // ReadAll has collected the lines.
  lines = Texts(ReadAll(*host.Start(spec)), false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kBig, 'x'));
  EXPECT_EQ(lines[1], std::string(kBig, 'x') + std::string(kLineTruncatedMarker));
}

TEST_F(ProcessHostTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> Args;
    std::optional<int32_t> Code;
  };
  // A child ended by a signal has no exit code of its own, so it is reported the way shells do, as
  // 128 plus the signal number: 143 for SIGTERM (15), 137 for SIGKILL (9).
  for (const auto& c : std::vector<Case>{{{"exit", "0"}, 0},
                                         {{"exit", "255"}, 255},
                                         {{"kill-self", "15"}, 128 + SIGTERM},
                                         {{"kill-self", "9"}, 128 + SIGKILL}}) {
    auto run = host_.Start(HelperSpec(c.Args));
    ASSERT_TRUE(run->Exited().WaitFor(10s));
    EXPECT_EQ(run->Exited().Get().ExitCode, c.Code) << c.Args[0] << " " << c.Args[1];
  }
}

TEST_F(ProcessHostTest, GivesTheChildItsArgumentsFolderAndACleanStart) {
  testing::TempDir dir;
  auto spec = HelperSpec(
      {"cwd", "fds", "pdeathsig", "sigpipe", "ids", "args", "two words", "", "quote\"d", "$HOME"});
  // Prefix arguments go before the others, so the helper carries out "out prefix" first and that
  // line opens the expected output.
  spec.Command.PrefixArgs = {"out", "prefix"};
  spec.WorkDir = dir.Str();
  // A descriptor some library opened without close-on-exec still does not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  auto run = host_.Start(spec);
  ::close(leaky);
  auto out = Texts(ReadAll(*run), false);
  // The three ids the helper prints must all equal the pid that the run reports.
  std::string ids = "ids " + std::to_string(run->Pid()) + " " + std::to_string(run->Pid()) + " " +
                    std::to_string(run->Pid());
  // No shell stands between the host and the child, so the quote and "$HOME" arrive unchanged and
  // the empty argument still counts as one. SIGPIPE has to be set back to its default for the
  // child, because this program ignores it and an ignored signal stays ignored across exec. The
  // folder is compared in canonical form, since the temporary path may contain symbolic links.
  EXPECT_EQ(out,
            (std::vector<std::string>{"prefix", std::filesystem::canonical(dir.Path()).string(),
                                      "fds 0 1 2", "pdeathsig 9", "sigpipe default", ids,
                                      "arg:two words", "arg:", "arg:quote\"d", "arg:$HOME"}));
}

TEST_F(ProcessHostTest, RebuildsTheEnvironment) {
  testing::TempDir dir;
  // OPENAI_API_KEY, GH_TOKEN, KEYBOARD_LAYOUT and db_passwd are missing from the expected set, as
  // variables are withheld by their names. KEYBOARD_LAYOUT shows that a harmless variable goes too
  // when its name matches, and db_passwd that lower case makes no difference.
  auto environment =
      std::make_shared<const EnvironmentSnapshot>(std::vector<EnvironmentSnapshot::Variable>{
          {"PATH", "/usr/bin:/bin"},
          {"OPENAI_API_KEY", "k1"},
          {"GH_TOKEN", "k2"},
          {"KEYBOARD_LAYOUT", "k3"},
          {"db_passwd", "k4"},
          {"ANTHROPIC_API_KEY", "passes"},
          {"MY_CREDENTIAL", "k5"},
          {"KEEP", "kept"},
          {"REMOVED", "gone"},
          {"EMPTY_TOOL_VAR", ""},
          {"SET_TOOL_VAR", "mine"},
          {"TEMP", "/tmp"},
      });
  ExecutableResolver resolver(environment);
  resolver.SetShellDirs({"/shell"});
  resolver.SetExtraDirs({"/tools/a", ""});
  resolver.SetAgentDirs({"/agents"});
  // These are defaults, not overrides: they fill a variable that is unset or empty, so
  // EMPTY_TOOL_VAR becomes "filled" while SET_TOOL_VAR keeps "mine".
  resolver.SetExtraEnv(
      {{"EMPTY_TOOL_VAR", "filled"}, {"SET_TOOL_VAR", "tool"}, {"NEW_TOOL_VAR", "new"}});
  ProcessHost host(ProcessHostOptions{.Environment = environment, .Resolver = &resolver});

  auto spec = HelperSpec({"env-all"});
  // The run's own changes: a value adds or replaces, nullopt removes. MY_CREDENTIAL is both let
  // through and removed, and the removal wins.
  spec.Env = {{"ADDED", "yes"},
              {"REMOVED", std::nullopt},
              {"PATH", "/override"},
              {"MY_CREDENTIAL", std::nullopt}};
  // Names match here without regard to case, so the lower-case entry lets ANTHROPIC_API_KEY pass.
  spec.EnvPassthrough = {"anthropic_api_key", "MY_CREDENTIAL"};
  auto run = host.Start(spec);
  auto out = Texts(ReadAll(*run), false);
  std::set<std::string> got(out.begin(), out.end());
  // The run's marker, a value of its own.
  auto marker = std::ranges::find_if(got, [](const std::string& entry) {
    return entry.starts_with(std::string(ProcessHost::RunMarkerVariable) + "=");
  });
  // Must stop the test on failure, because the lines below read through the iterator and erase it,
  // which is undefined for end().
  ASSERT_NE(marker, got.end());
  EXPECT_GT(marker->size(), ProcessHost::RunMarkerVariable.size() + 1);
  // The marker's value cannot be known beforehand, so it is checked on its own and taken out
  // before the exact comparison.
  got.erase(marker);
  // PATH is built as shell folders, the base path, extra folders, agent folders. The base is the
  // run's "/override", which replaced "/usr/bin:/bin". The empty extra folder is skipped; in a
  // PATH, an empty entry would mean the current folder.
  EXPECT_EQ(got, (std::set<std::string>{"PATH=/shell:/override:/tools/a:/agents",
                                        "ANTHROPIC_API_KEY=passes", "KEEP=kept",
                                        "EMPTY_TOOL_VAR=filled", "SET_TOOL_VAR=mine",
                                        "NEW_TOOL_VAR=new", "TEMP=/tmp", "ADDED=yes"}));
}

TEST_F(ProcessHostTest, LeavesPathAloneWhenNoFoldersArePublished) {
  auto environment = std::make_shared<const EnvironmentSnapshot>(
      std::vector<EnvironmentSnapshot::Variable>{{"PATH", "/a:/b"}});
  ExecutableResolver resolver(environment);
  ProcessHost host(ProcessHostOptions{.Environment = environment, .Resolver = &resolver});
  // ChildEnvironment works out the variables without starting a child. The exact comparison also
  // shows that the run marker is not part of its result.
  EXPECT_EQ(host.ChildEnvironment(HelperSpec({})),
            (std::map<std::string, std::string>{{"PATH", "/a:/b"}}));
  // The same host sees a list published after it was built, because the lists are read at the time
  // of the call.
  resolver.SetAgentDirs({"/agents"});
  EXPECT_EQ(host.ChildEnvironment(HelperSpec({})).at("PATH"), "/a:/b:/agents");
}

TEST_F(ProcessHostTest, WritesStdinTextThenClosesInput) {
  struct Case {
    std::optional<std::string> Text;
    std::vector<std::string> Expected;
  };
  // A last line without a line feed still reaches the child as a line. Empty text is not the same
  // as no text: it closes the input at once, so the child sees only the end of input.
  for (const auto& c : std::vector<Case>{
           {"one\ntwo", {"in:one", "in:two", "stdin-eof"}},
           {"", {"stdin-eof"}},
       }) {
    auto spec = HelperSpec({"echo-stdin"});
    spec.StdinText = c.Text;
    auto run = host_.Start(spec);
    EXPECT_EQ(Texts(ReadAll(*run), false), c.Expected);
    EXPECT_FALSE(run->WriteLine("late"));  // input already closed
  }
}

TEST_F(ProcessHostTest, LargeStdinTextNeverBlocksTheStart) {
  // 4 MiB is far more than a pipe holds (64 KiB by default on Linux), so a Start that wrote the
  // text itself would block until the child had read nearly all of it.
  std::string text(4 * 1024 * 1024, 'z');
  // A child that reads everything gets all of it, written as it reads.
  auto spec = HelperSpec({"count-stdin"});
  spec.StdinText = text;
  auto reader = host_.Start(spec);
  EXPECT_EQ(Texts(ReadAll(*reader), false),
            std::vector<std::string>{"stdin-bytes " + std::to_string(text.size())});

  // A child that never reads: Start returns, and the stop ends it.
  spec = HelperSpec({"sleep", "60000"});
  spec.StdinText = text;
  auto sleeper = host_.Start(spec);
  // With no grace the stop goes on to the kill, which also has to release the write still pending
  // on the full pipe.
  sleeper->Stop(StopRequest::Cancel, 0ms).Wait();
  EXPECT_EQ(sleeper->Exited().Get(),
            (ProcessExit{.ExitCode = 128 + SIGKILL, .Requested = StopRequest::Cancel}));
}

TEST_F(ProcessHostTest, WriteLineServesConcurrentWritersWholeLines) {
  // The stop below sends SIGTERM as well as closing the input. Ignoring the signal lets the helper
  // echo everything and leave at the end of its input with code 0.
  auto run = host_.Start(HelperSpec({"ignore-term", "echo-stdin"}));
  std::vector<std::jthread> writers;
  std::atomic<int> written = 0;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        if (run->WriteLine("writer " + std::to_string(w) + " line " + std::to_string(i) +
                           std::string(2000, '.'))) {
          ++written;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the writers have finished before the counter is read.
  writers.clear();
  EXPECT_EQ(written.load(), 200);
  // Closing the input lets the child finish on its own within the grace.
  run->Stop(StopRequest::Cancel, 10s).Wait();
  // Around 400 KB was echoed before this first read. The run takes in output without waiting for a
  // reader; otherwise the child would have blocked on a full pipe and missed the grace.
  auto out = Texts(ReadAll(*run), false);
  // Four writers with 50 lines each make 200, and "stdin-eof" is the last. The order between
  // writers is open, so the loop checks just that the lines end whole.
  ASSERT_EQ(out.size(), 201u);
  for (int i = 0; i < 200; ++i)
    EXPECT_TRUE(out[i].ends_with(std::string(2000, '.'))) << out[i];
  EXPECT_EQ(run->Exited().Get(), (ProcessExit{.ExitCode = 0, .Requested = StopRequest::Cancel}));
  EXPECT_FALSE(run->WriteLine("after exit"));
}

TEST_F(ProcessHostTest, FirstStopRequestWinsAndGraceLetsTheChildFinish) {
  // The child finishes on the end of its input: the 10 s grace applies, and it keeps its code.
  auto run = host_.Start(HelperSpec({"ignore-term", "out", "ready", "echo-stdin", "exit", "5"}));
  ASSERT_EQ(run->Lines().ReadFor(10s).Value->Text, "ready");
  auto first = run->Stop(StopRequest::Timeout, 10s);
  // The later call changes neither the reason nor the grace, although it asks for 0 ms, and it
  // hands back the completion of the first. Code 5 instead of 137 shows that the child was not
  // killed.
  auto second = run->Stop(StopRequest::Cancel, 0ms);
  EXPECT_TRUE(first == second);
  ASSERT_TRUE(first.WaitFor(10s));
  EXPECT_EQ(run->Exited().Get(), (ProcessExit{.ExitCode = 5, .Requested = StopRequest::Timeout}));
  // A line is handed out once, so "ready", read above, does not come again.
  EXPECT_EQ(Texts(ReadAll(*run), false), std::vector<std::string>{"stdin-eof"});
}

TEST_F(ProcessHostTest, KillsAChildThatIgnoresTheStopAfterTheGrace) {
  for (auto grace : {0ms, 100ms}) {
    auto run = host_.Start(HelperSpec({"ignore-term", "out", "ready", "sleep", "60000"}));
    ASSERT_EQ(run->Lines().ReadFor(10s).Value->Text, "ready");
    // Taken before the stop, so the measured time cannot come out shorter than the grace unless
    // the kill came early.
    auto started = std::chrono::steady_clock::now();
    run->Stop(StopRequest::IdleTimeout, grace).Wait();
    EXPECT_GE(std::chrono::steady_clock::now() - started, grace);
    EXPECT_EQ(run->Exited().Get(),
              (ProcessExit{.ExitCode = 128 + SIGKILL, .Requested = StopRequest::IdleTimeout}));
  }
}

TEST_F(ProcessHostTest, StopSignalsTheGroupAtTheStartOfTheGrace) {
  // The "trap" step names a signal and an exit code: on that signal the helper prints "signal N"
  // and exits with the code, so the output shows which signal arrived.
  struct Case {
    int Signal;
    std::vector<std::string> Args;
    std::vector<std::string> Out;
    int32_t Code;
  };
  for (const auto& c : std::vector<Case>{
           {SIGTERM,
            {"trap", "15", "21", "out", "ready", "sleep", "60000"},
            {"ready", "signal 15"},
            21},
           {SIGINT,
            {"trap", "2", "22", "out", "ready", "sleep", "60000"},
            {"ready", "signal 2"},
            22},
           // Without a signal only the end of input and the kill remain.
           {0, {"trap", "15", "23", "out", "ready", "sleep", "60000"}, {"ready"}, 128 + SIGKILL},
       }) {
    auto spec = HelperSpec(c.Args);
    spec.StopSignal = c.Signal;
    auto run = host_.Start(spec);
    ASSERT_EQ(run->Lines().ReadFor(10s).Value->Text, "ready");
    // The wait of 20 s is shorter than the grace of 30 s, so passing proves that the signal went
    // out at the start of the grace and not at its end. Without a signal the child sits out the
    // grace and is killed, so that one is short.
    auto grace = c.Signal ? 30s : 100ms;
    ASSERT_TRUE(run->Stop(StopRequest::Cancel, grace).WaitFor(20s));
    auto out = Texts(ReadAll(*run), false);
    // "ready" was already taken from the stream above. Putting it back lets Out list everything
    // the child prints.
    out.insert(out.begin(), "ready");
    EXPECT_EQ(out, c.Out) << c.Signal;
    EXPECT_EQ(run->Exited().Get(),
              (ProcessExit{.ExitCode = c.Code, .Requested = StopRequest::Cancel}));
  }
}

TEST_F(ProcessHostTest, StopWithoutAReasonSignalsOnlyOnceOneComes) {
  auto run = host_.Start(HelperSpec({"trap", "15", "21", "out", "ready", "sleep", "60000"}));
  ASSERT_EQ(run->Lines().ReadFor(10s).Value->Text, "ready");
  auto done = run->Stop(StopRequest::None, 30s);
  EXPECT_FALSE(done.WaitFor(200ms));  // only the input was closed, which the child ignores
  // The completion from the first call also covers this one. Code 21 rather than 137 shows that
  // the child had time for its handler although this call asks for no grace.
  run->Stop(StopRequest::Timeout, 0ms);
  ASSERT_TRUE(done.WaitFor(20s));
  EXPECT_EQ(Texts(ReadAll(*run), false), std::vector<std::string>{"signal 15"});
  EXPECT_EQ(run->Exited().Get(), (ProcessExit{.ExitCode = 21, .Requested = StopRequest::Timeout}));
}

TEST_F(ProcessHostTest, StopAfterANaturalExitKeepsRequestedNone) {
  auto run = host_.Start(HelperSpec({"exit", "0"}));
  ASSERT_TRUE(run->Exited().WaitFor(10s));
  EXPECT_TRUE(run->Stop(StopRequest::Cancel, 5s).WaitFor(1s));
  // The exit result is fixed when the run ends and so keeps None, while the run itself still
  // records the later request.
  EXPECT_EQ(run->Exited().Get().Requested, StopRequest::None);
  EXPECT_EQ(run->Requested(), StopRequest::Cancel);
}

TEST_F(ProcessHostTest, StopEndsGrandchildrenInAndOutOfTheGroup) {
  // The four grandchildren differ in where they live (the child's group, a group of their own, a
  // session of their own) and in whether they keep the child's output open. One signal to the
  // child's group would miss the second and third.
  auto run = host_.Start(HelperSpec({"grandchild", "group",   "keep",  "60000",  //
                                     "grandchild", "pgid",    "keep",  "60000",  //
                                     "grandchild", "session", "close", "60000",  //
                                     "grandchild", "group",   "close", "60000",  //
                                     "out",        "ready",   "sleep", "60000"}));
  // The grandchildren print their ids themselves, so their lines may come after "ready".
  std::vector<ProcessLine> lines;
  // The loop also ends when no line comes for 10 s or the stream completes; the count after it
  // then fails the test.
  while (auto line = run->Lines().ReadFor(10s).Value) {
    lines.push_back(*line);
    auto out = Texts(lines, false);
    if (GrandchildPids(lines).size() == 4 && std::ranges::count(out, "ready") == 1) break;
  }
  auto pids = GrandchildPids(lines);
  ASSERT_EQ(pids.size(), 4u);
  run->Stop(StopRequest::Cancel, 0ms).Wait();
  EXPECT_EQ(run->Exited().Get().ExitCode, 128 + SIGKILL);
  for (int pid : pids)
    EXPECT_TRUE(testing::EventuallyGone(pid)) << pid;
}

TEST_F(ProcessHostTest, DisposeEndsABackgroundDescendantAfterANormalExit) {
  // The child exits at once; its grandchild lives on with its output closed, so the run is
  // reported exited while the grandchild still runs: in another group of the session, or in a
  // session of its own once its parent has gone (found because the program adopts orphans).
  for (std::string mode : {"pgid", "session"}) {
    auto run = host_.Start(HelperSpec({"grandchild", mode, "close", "60000", "exit", "0"}));
    auto lines = ReadAll(*run);
    ASSERT_TRUE(run->Exited().WaitFor(10s));
    auto pids = GrandchildPids(lines);
    ASSERT_EQ(pids.size(), 1u);
    // Shows that the grandchild outlived the normal exit, so that its end below can be put down to
    // Dispose.
    EXPECT_FALSE(testing::IsGone(pids[0]));
    run->Dispose();
    EXPECT_TRUE(testing::EventuallyGone(pids[0])) << mode;
    EXPECT_EQ(run->Exited().Get(), (ProcessExit{.ExitCode = 0, .Requested = StopRequest::None}));
  }
  // With WNOHANG, waitpid gives 0 while a child still runs, the pid for one waiting to be reaped,
  // and -1 when there are no children at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the adopted ones were reaped too
}

TEST_F(ProcessHostTest, OutputHeldByADescendantDelaysTheExitUntilTheStop) {
  auto run = host_.Start(HelperSpec({"grandchild", "group", "keep", "60000", "exit", "0"}));
  EXPECT_FALSE(run->Exited().WaitFor(200ms));  // the grandchild still holds the output open
  run->Stop(StopRequest::Timeout, 0ms).Wait();
  // The child ended by itself, hence code 0, but the run was not yet reported as exited when the
  // stop came, hence Timeout. Compare the stop after a natural exit, which keeps None.
  EXPECT_EQ(run->Exited().Get(), (ProcessExit{.ExitCode = 0, .Requested = StopRequest::Timeout}));
  auto pids = GrandchildPids(ReadAll(*run));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(testing::EventuallyGone(pids[0]));
}

TEST_F(ProcessHostTest, StopNeverWaitsForeverOnAnEscapedHolderOfTheOutput) {
  // A grandchild in its own session whose parent already exited cannot be found; it keeps the
  // output open, and the stop still ends after the drain limit.
  auto run = host_.Start(HelperSpec({"grandchild", "session", "keep", "60000", "exit", "0"}));
  std::optional<int> escaped;
  // The first line is the grandchild's own "grandchild <pid>", as nothing else in this run prints.
  if (auto line = run->Lines().ReadFor(10s).Value) escaped = std::stoi(line->Text.substr(11));
  ASSERT_TRUE(escaped);
  // Gives the child time to exit, so that the grandchild has lost its parent before the stop
  // begins.
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run->Stop(StopRequest::Cancel, 0ms).WaitFor(10s));
  // The grandchild sleeps for 60 s, so ending in under 5 s shows that the stop did not wait for
  // the output to close by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(run->Lines().IsCompleted());
  // It was adopted by the program and holds the run's pipe, so the stop found and ended it.
  EXPECT_TRUE(testing::EventuallyGone(*escaped));
  EXPECT_EQ(run->Exited().Get(), (ProcessExit{.ExitCode = 0, .Requested = StopRequest::Cancel}));
}

TEST_F(ProcessHostTest, AnExitedContinuationMayDropTheLastReference) {
  // Repeated because the child may end before or after the handler is added, and the last
  // reference has to be droppable in both orders.
  for (int i = 0; i < 20; ++i) {
    Completion<void> done;
    auto run = host_.Start(HelperSpec({"out", "x", "exit", "0"}));
    // Taken first, because run is moved from on the next line.
    auto exited = run->Exited();
    auto* holder = new std::shared_ptr<ProcessRun>(std::move(run));
    // The copy of done in the handler shares its state with the one outside. It is settled after
    // the delete, so a disposal that hangs inside the handler shows up as a timeout below.
    exited.OnSettled([holder, done] {
      delete holder;  // disposes the run here
      done.TrySet();
    });
    ASSERT_TRUE(done.WaitFor(10s));
  }
}

TEST_F(ProcessHostTest, DisposeCutsTheGraceOfAStopShort) {
  auto run = host_.Start(HelperSpec({"ignore-term", "out", "ready", "sleep", "60000"}));
  ASSERT_EQ(run->Lines().ReadFor(10s).Value->Text, "ready");
  auto stop = run->Stop(StopRequest::Timeout, 60s);
  auto started = std::chrono::steady_clock::now();
  run->Dispose();
  // Half of the 60 s grace is the limit: Dispose has to end the wait and kill at once, while the
  // reason of the stop already under way stays. That stop is settled by the time Dispose returns,
  // so nothing waits for it here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(stop.IsSettled());
  EXPECT_EQ(run->Exited().Get(),
            (ProcessExit{.ExitCode = 128 + SIGKILL, .Requested = StopRequest::Timeout}));
}

TEST_F(ProcessHostTest, ANormalProgramExitEndsEveryTreeItStarted) {
  // The statement runs in a fresh copy of this test program, started by this one.
  auto pidFile = [](int parent) {
    // The copy passes its parent's pid and this test passes its own. These are the same number, so
    // both sides arrive at the same file.
    return std::filesystem::temp_directory_path() / ("wf-exit-test-" + std::to_string(parent));
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Kept reachable (a leak checker would fail the exit) and never disposed.
        static auto* resolver = new ExecutableResolver(EnvironmentSnapshot::Process());
        static auto* host = new ProcessHost(ProcessHostOptions{.Resolver = resolver});
        static auto* run = new std::shared_ptr<ProcessRun>(
            host->Start(HelperSpec({"grandchild", "session", "close", "60000", "sleep", "60000"})));
        auto line = (*run)->Lines().ReadFor(10s);
        std::ofstream(pidFile(::getppid()))
            << (*run)->Pid() << " " << line.Value->Text.substr(11) << "\n";
        std::exit(0);  // the run is never disposed
      },
      // Any normal exit: a thread checker reports the never-joined reader with a code of its own.
      [](int status) { return WIFEXITED(status); }, "");
  // Both stay 0 or become 0 when the file is missing or unreadable, and the assertions below then
  // stop the test before a pid of 0 is used.
  int child = 0, grandchild = 0;
  std::ifstream(pidFile(::getpid())) >> child >> grandchild;
  std::filesystem::remove(pidFile(::getpid()));
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::EventuallyGone(child));
  EXPECT_TRUE(testing::EventuallyGone(grandchild));
}

// A child of the program that no run started (the window's web helpers, an opened browser).
pid_t StartForeignChild() {
  std::string helper = testing::HelperPath();
  std::vector<std::string> args = {helper, "sleep", "60000"};
  // posix_spawn wants writable strings and a null pointer at the end. The entries point into args,
  // which must not change or go away before the call.
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and 0 on success. The -1 given for a failure is
  // caught by the caller's check for a positive pid.
  return ::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid
                                                                                          : -1;
}

TEST_F(ProcessHostTest, AChildOfTheProgramThatNoRunStartedSurvivesEveryEnd) {
  pid_t foreign = StartForeignChild();
  ASSERT_GT(foreign, 0);
  // Every way a run ends: a normal exit and disposal, a daemon left behind, a stop with and
  // without grace, a disposal of a running child, and the end of every run at once.
  for (auto args : std::vector<std::vector<std::string>>{
           {"exit", "0"},
           {"grandchild", "session", "close", "60000", "exit", "0"},
           {"grandchild", "pgid", "keep", "60000", "sleep", "60000"}}) {
    auto run = host_.Start(HelperSpec(args));
    // The first case is stopped after it has ended and the other two without waiting for an end,
    // so the stop and the disposal meet both states.
    if (args[0] == "exit") {
      ASSERT_TRUE(run->Exited().WaitFor(10s));
    }
    run->Stop(StopRequest::Cancel, 100ms).Wait();
    run->Dispose();
  }
  auto alone = host_.Start(HelperSpec({"sleep", "60000"}));
  // Called on the class and not on host_: it ends the program's runs without a Stop on each, which
  // is why "alone" exits here.
  ProcessHost::EndEveryRun();
  ASSERT_TRUE(alone->Exited().WaitFor(10s));
  alone->Dispose();
  // Checked before the clean-up, which kills and reaps the child so that later tests that look for
  // leftover children find none.
  EXPECT_FALSE(testing::IsGone(foreign));
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
}

// What a killed program's run left is ended by the next start, found by the run's marker; the runs
// of a program that still runs are left alone.
TEST_F(ProcessHostTest, RecordsOfAProgramThatNoLongerRunsEndWhatTheirRunsLeft) {
  testing::TempDir dir;
  // Pids and start times are meaningful within one boot only, so a record names the boot it was
  // written in.
  std::string boot = testing::ReadText("/proc/sys/kernel/random/boot_id");
  boot.pop_back();  // the line feed
  // A pid that names no process any more: a child that ended and was reaped.
  pid_t gone = ::fork();
  // _exit skips the exit handlers copied from this program, which would otherwise act on its runs
  // from within the forked child.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto startOf = [](pid_t pid) {
    std::string stat = testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or ")", so the split
    // starts two characters after the last ")". The first piece is then field 3 of the line, and
    // fields[19] is field 22, the start time. Pid and start time together tell a process from a
    // later one with the same pid.
    auto fields = text::Split(std::string_view(stat).substr(stat.rfind(')') + 2), ' ');
    return std::string(fields[19]);
  };
  struct Case {
    std::string Name;
    std::string ProgramLine;
    bool Ended;
  };
  // "dead" names the reaped pid, "running" this program's parent with its true start time, so the
  // two records differ in whether their program is alive.
  std::vector<Case> cases = {
      {"dead", std::to_string(gone) + " 1", true},
      {"running", std::to_string(::getppid()) + " " + startOf(::getppid()), false},
  };
  std::vector<pid_t> leftovers;
  for (const auto& c : cases) {
    std::string marker = "test-" + c.Name + "-" + std::to_string(::getpid());
    // Started outside this program, ignoring SIGTERM, carrying the marker; its leader id is one
    // no process holds.
    std::string pidFile = dir.Str() + "/" + c.Name + ".pid";
    auto env = EnvironmentSnapshot::Process()->With(ProcessHost::RunMarkerVariable, marker);
    // An ignored signal stays ignored across exec and the pid stays the same, so the file holds
    // the pid of the final sleep, which SIGTERM does not end.
    StartDetached({.Command = {.FileName = "/bin/sh"},
                   .Args = {"-c", "trap '' TERM; echo $$ > " + pidFile + "; exec /bin/sleep 60"},
                   .WaitForEnd = false},
                  env);
    // Waits up to 5 s (500 times 10 ms) for the shell to write its pid; the call above does not
    // wait for it.
    for (int i = 0; i < 500 && testing::ReadText(pidFile).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    leftovers.push_back(std::stoi(testing::ReadText(pidFile)));
    // The record has five lines: format, boot id, the program's pid and start time, the leader's
    // pid and start time, and the marker. The leader is given as the reaped pid, so the marker in
    // the environment is the one way to the leftover.
    dir.Write("runs/" + marker + ".run", "wrenfold-run 1\n" + boot + "\n" + c.ProgramLine + "\n" +
                                             std::to_string(gone) + " 0\n" + marker + "\n");
  }
  ProcessHost::RecordRunsIn(dir / "runs");
  for (size_t i = 0; i < cases.size(); ++i) {
    // The process that should end gets 5 s to do so. The other needs to be seen alive just a
    // little later, so 300 ms will do.
    EXPECT_EQ(testing::EventuallyGone(leftovers[i], cases[i].Ended ? 5s : 300ms), cases[i].Ended)
        << cases[i].Name;
    std::string record = "test-" + cases[i].Name + "-" + std::to_string(::getpid()) + ".run";
    // A record goes once its run has been dealt with, and stays while its program is running.
    EXPECT_EQ(std::filesystem::exists(dir / "runs" / record), !cases[i].Ended) << cases[i].Name;
    ::kill(leftovers[i], SIGKILL);
  }
}

TEST_F(ProcessHostTest, DisposeReapsTheChildAndClosesEveryDescriptor) {
  int before = testing::CountOpenFds();
  int pid = 0;
  {
    auto spec = HelperSpec({"sleep", "60000"});
    auto run = host_.Start(spec);
    pid = run->Pid();
    EXPECT_GT(testing::CountOpenFds(), before);
  }  // destruction disposes
  // waitpid fails with ECHILD once the child has been reaped; a child that was killed but left as
  // a zombie would return its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(testing::IsGone(pid));
  EXPECT_EQ(testing::CountOpenFds(), before);
}

TEST_F(ProcessHostTest, StartFailuresThrowTheSystemErrorAndLeaveNothingBehind) {
  testing::TempDir dir;
  // Readable but not executable, which makes the start fail with EACCES instead of ENOENT.
  auto plain = dir.Write("plain", "#!/bin/sh\n", std::filesystem::perms::owner_read);
  int before = testing::CountOpenFds();
  struct Case {
    ProcessSpec Spec;
    int Error;
  };
  auto missingDir = HelperSpec({});
  missingDir.WorkDir = dir.Str() + "/missing";
  // A missing folder gives the same ENOENT as a missing program. The last case passes the length
  // 10 so that the string keeps its NUL; as a C string the argument would end after "nul", so the
  // start is refused with EINVAL.
  for (const auto& c : std::vector<Case>{
           {ProcessSpec{.Command = {.FileName = dir.Str() + "/nothing"}}, ENOENT},
           {ProcessSpec{.Command = {.FileName = plain}}, EACCES},
           {missingDir, ENOENT},
           {HelperSpec({std::string("nul\0inside", 10)}), EINVAL},
       }) {
    try {
      host_.Start(c.Spec);
      ADD_FAILURE() << c.Spec.Command.FileName << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.Error) << e.what();
      // The message uses the display name when there is one and the file name otherwise.
      auto name = c.Spec.Command.Display.empty() ? c.Spec.Command.FileName : c.Spec.Command.Display;
      EXPECT_TRUE(std::string(e.what()).starts_with("failed to start '" + name + "'")) << e.what();
    }
  }
  EXPECT_EQ(testing::CountOpenFds(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
}

TEST_F(ProcessHostTest, TheProgramIgnoresSignalsThatWritesRaise) {
  // A closed pipe or the file-size limit fails the write instead of ending the program.
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    // Passing null as the new action makes sigaction report the current one without changing it.
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN) << sig;
  }
}

TEST_F(ProcessHostTest, ListsPublishedWhileChildrenStartAreSeenWhole) {
  std::atomic<bool> done = false;
  // Published before the other threads start, so that a child started ahead of the publisher's
  // first round already gets a shell folder and a TOOL_TAG.
  resolver_.SetShellDirs({"/shell/first"});
  resolver_.SetExtraEnv({{"TOOL_TAG", "first"}});
  std::jthread publisher([&] {
    for (int i = 0; !done; ++i) {
      auto tag = std::to_string(i);
      resolver_.SetExtraDirs({"/extra/" + tag});
      resolver_.SetAgentDirs({"/agents/" + tag});
      resolver_.SetShellDirs({"/shell/" + tag});
      resolver_.SetExtraEnv({{"TOOL_TAG", tag}});
    }
  });
  std::vector<std::jthread> starters;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto run = host_.Start(HelperSpec({"env", "PATH", "env", "TOOL_TAG"}));
        auto out = Texts(ReadAll(*run), false);
        // Only the form is checked, not the number: the lists are published one after another, so
        // PATH and TOOL_TAG may come from different rounds.
        if (out.size() == 2 && out[0].starts_with("PATH=/shell/") &&
            out[1].starts_with("TOOL_TAG=")) {
          ++good;
        }
        run->AddActivityHandler([] {});
      }
    });
  }
  // The starters are joined first, so publishing goes on for as long as children start. Then done
  // must be set, or the publisher's destructor would wait forever for its loop.
  starters.clear();
  done = true;
  EXPECT_EQ(good.load(), 40);
}

TEST_F(ProcessHostTest, StressManyShortChildrenAtOnce) {
  int before = testing::CountOpenFds();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> good = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Holds a thread's 25 runs until it ends, so up to 200 are open at once and their
        // descriptors must not leak into each other's children.
        std::vector<std::shared_ptr<ProcessRun>> runs;
        for (int i = 0; i < kPerThread; ++i) {
          // The number differs for every run, as i stays below 100: thread 3 at i = 7 prints 307.
          // A line that reached the wrong run would be noticed.
          auto spec = HelperSpec({"out", std::to_string(t * 100 + i), "err", "e", "exit", "7"});
          spec.StdinText = "";
          runs.push_back(host_.Start(spec));
        }
        for (int i = 0; i < kPerThread; ++i) {
          auto lines = ReadAll(*runs[i]);
          if (runs[i]->Exited().WaitFor(20s) && runs[i]->Exited().Get().ExitCode == 7 &&
              Texts(lines, false) == std::vector<std::string>{std::to_string(t * 100 + i)} &&
              Texts(lines, true) == std::vector<std::string>{"e"}) {
            ++good;
          }
        }
      });
    }
  }
  // The block above has joined the threads and with them destroyed the runs, so the descriptor
  // count and the check for children see the state after every disposal.
  EXPECT_EQ(good.load(), kThreads * kPerThread);
  EXPECT_EQ(testing::CountOpenFds(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace wf
