#include "base/async/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/async/completion.h"
#include "base/async/stop.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, FiresOnceAfterDelayAndRearmingMovesIt) {
  std::atomic<int> fired = 0;
  Completion<void> firedOnce;
  Timer timer([&] {
    ++fired;
    firedOnce.TrySet();
  });
  EXPECT_FALSE(timer.IsArmed());
  timer.Arm(1h);
  timer.Arm(10ms);  // re-arming replaces the far moment
  EXPECT_TRUE(firedOnce.WaitFor(10s));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.IsArmed());

  timer.Arm(20ms);
  timer.Cancel();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired, 1);
}

TEST(StopHelpersTest, SleepLinkAndDeadline) {
  std::stop_source parent;
  LinkedStopSource linked{parent.get_token()};
  EXPECT_FALSE(linked.StopRequested());
  EXPECT_TRUE(SleepFor(1ms, linked.Token()));
  parent.request_stop();
  EXPECT_TRUE(linked.StopRequested());
  EXPECT_FALSE(SleepFor(1h, linked.Token()));

  std::stop_source already;
  already.request_stop();
  LinkedStopSource late;
  late.Link(already.get_token());
  EXPECT_TRUE(late.StopRequested());

  EXPECT_TRUE(Deadline::Never().IsNever());
  EXPECT_FALSE(Deadline::Never().Expired());
  EXPECT_TRUE(Deadline::After(-1ms).Expired());
  EXPECT_EQ(Deadline::After(-1ms).Remaining(), Deadline::Clock::duration::zero());
  EXPECT_GT(Deadline::After(1h).Remaining(), 59min);
}

}  // namespace
}  // namespace wf
