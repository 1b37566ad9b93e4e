#include "app/interrupt_watcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/process_test_util.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

TEST(InterruptWatcher, FirstInterruptRunsTheActionOnceThenEnds) {
  EXPECT_TRUE(InterruptWatcher::OnInterrupt());  // nothing followed: end at once
  std::atomic<int> ran = 0;
  InterruptWatcher::SetFirstInterrupt([&] { ++ran; });
  EXPECT_FALSE(InterruptWatcher::OnInterrupt());
  EXPECT_TRUE(InterruptWatcher::OnInterrupt());
  EXPECT_EQ(ran, 1);
  InterruptWatcher::ClearFirstInterrupt();
  EXPECT_TRUE(InterruptWatcher::OnInterrupt());
}

TEST(InterruptWatcher, TerminationRunsTheActionOnlyWhenAskedFor) {
  std::atomic<int> ran = 0;
  InterruptWatcher::SetFirstInterrupt([&] { ++ran; });
  EXPECT_TRUE(InterruptWatcher::OnTerminate());  // a followed job: SIGTERM still ends at once
  EXPECT_EQ(ran, 0);
  InterruptWatcher::SetFirstInterrupt([&] { ++ran; }, InterruptSignals::InterruptAndTerminate);
  EXPECT_FALSE(InterruptWatcher::OnTerminate());  // the window: closed, then the normal end
  EXPECT_TRUE(InterruptWatcher::OnInterrupt());
  EXPECT_EQ(ran, 1);
  InterruptWatcher::ClearFirstInterrupt();
  EXPECT_TRUE(InterruptWatcher::OnTerminate());
}

// What a second Ctrl+C does before exiting: the agent (a child in a session of its own) and what
// it started are killed, also a descendant that made a session of its own.
TEST(InterruptWatcher, KillRunTreesEndsRunsAndTheirDescendants) {
  ExecutableResolver resolver{EnvironmentSnapshot::Process()};
  ProcessHost host{ProcessHostOptions{.Resolver = &resolver}};
  auto run = host.Start(testing::HelperSpec(
      {"grandchild", "session", "close", "60000", "out", "ready", "sleep", "60000"}));
  std::vector<int> pids = {run->Pid()};
  bool ready = false;
  while (auto line = run->Lines().ReadFor(10s).Value) {
    if (line->Text.starts_with("grandchild ")) pids.push_back(std::stoi(line->Text.substr(11)));
    ready = ready || line->Text == "ready";
    if (ready && pids.size() == 2) break;
  }
  ASSERT_EQ(pids.size(), 2u);
  InterruptWatcher::KillRunTrees();
  for (int pid : pids)
    EXPECT_TRUE(testing::EventuallyGone(pid)) << pid;
}

}  // namespace
}  // namespace wf
