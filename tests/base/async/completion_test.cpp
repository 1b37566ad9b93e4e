#include "base/async/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace wf {
namespace {

using namespace std::chrono_literals;

TEST(CompletionTest, FirstResultWinsAndIsReadManyTimes) {
  Completion<std::string> completion;
  EXPECT_FALSE(completion.IsSettled());
  EXPECT_EQ(completion.TryGet(), std::nullopt);
  EXPECT_FALSE(completion.WaitFor(5ms));

  Completion<std::string> copy = completion;
  std::jthread setter([copy] {
    std::this_thread::sleep_for(10ms);
    copy.TrySet("first");
  });
  EXPECT_TRUE(completion.Wait());
  EXPECT_FALSE(completion.TrySet("second"));
  EXPECT_FALSE(completion.TrySetException(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_EQ(completion.Get(), "first");
  EXPECT_EQ(completion.TryGet(), "first");
  EXPECT_EQ(copy.Get(), "first");
}

TEST(CompletionTest, ExceptionIsRethrownOnEveryRead) {
  Completion<int> completion;
  EXPECT_TRUE(completion.TrySetException(std::make_exception_ptr(std::logic_error("bad"))));
  EXPECT_FALSE(completion.TrySet(1));
  EXPECT_THROW(completion.Get(), std::logic_error);
  EXPECT_THROW(completion.TryGet(), std::logic_error);
  EXPECT_TRUE(completion.Exception());

  Completion<void> done;
  EXPECT_TRUE(done.TrySetException(std::make_exception_ptr(std::logic_error("bad"))));
  EXPECT_THROW(done.Get(), std::logic_error);
}

TEST(CompletionTest, WaitReturnsFalseWhenStopped) {
  Completion<void> completion;
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    source.request_stop();
  });
  EXPECT_FALSE(completion.Wait(source.get_token()));
  EXPECT_FALSE(completion.WaitFor(60s, source.get_token()));
  EXPECT_TRUE(completion.TrySet());
  EXPECT_TRUE(completion.WaitFor(0s));
}

TEST(CompletionTest, CallbacksRunOnceWhetherRegisteredBeforeOrAfter) {
  Completion<int> completion;
  std::atomic<int> calls = 0;
  completion.OnSettled([&] { ++calls; });
  completion.TrySet(3);
  completion.TrySet(4);
  completion.OnSettled([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace wf
