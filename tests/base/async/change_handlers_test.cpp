#include "base/async/change_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace wf {
namespace {

using Mode = ChangeHandlers::Mode;

TEST(ChangeHandlersTest, EveryHandlerRunsUntilUnsubscribedAndAThrowStopsNone) {
  ChangeHandlers changed;
  std::string calls;
  const int a = changed.Subscribe([&] { calls += "a"; });
  changed.Subscribe([&] {
    calls += "t";
    throw std::runtime_error("a handler's own failure");
  });
  changed.Subscribe([&] { calls += "c"; });
  EXPECT_NO_THROW(changed.Raise());
  EXPECT_EQ(calls, "atc");

  changed.Unsubscribe(a);
  changed.Unsubscribe(12345);  // unknown: ignored
  changed.Raise(Mode::Throttled);
  EXPECT_EQ(calls, "atctc") << "no throttle: every raise goes through";
  changed.RaiseTimes(2);
  EXPECT_EQ(calls, "atctctctc") << "each of the batch's raises calls every handler";
}

TEST(ChangeHandlersTest, AHandlerMayUnsubscribeItselfWhileCalled) {
  ChangeHandlers changed;
  int calls = 0;
  int handle = 0;
  handle = changed.Subscribe([&] {
    ++calls;
    changed.Unsubscribe(handle);
  });
  changed.Raise();
  changed.Raise();
  EXPECT_EQ(calls, 1);
}

TEST(ChangeHandlersTest, ThrottledRaisesWithinTheIntervalAreDroppedForcedOnesAreNot) {
  ChangeHandlers changed(std::chrono::hours(1));
  int calls = 0;
  changed.Subscribe([&] { ++calls; });
  changed.Raise(Mode::Throttled);  // the first one passes: nothing was raised before
  changed.Raise(Mode::Throttled);
  EXPECT_EQ(calls, 1);
  changed.Raise(Mode::Force);
  changed.Raise(Mode::Force);
  EXPECT_EQ(calls, 3);
  changed.Raise(Mode::Throttled);  // a forced raise counts as the last one
  EXPECT_EQ(calls, 3);
}

TEST(ChangeHandlersTest, HandlersWithArgumentsGetTheRaisedValuesInSubscriptionOrder) {
  BasicChangeHandlers<const std::string&> changed;
  std::string calls;
  changed.Subscribe([&](const std::string& id) { calls += "a:" + id + " "; });
  changed.Subscribe([&](const std::string&) { throw std::runtime_error("its own failure"); });
  changed.Subscribe([&](const std::string& id) { calls += "b:" + id + " "; });
  changed.Raise(std::string("job-1"));
  EXPECT_EQ(calls, "a:job-1 b:job-1 ");
}

}  // namespace
}  // namespace wf
