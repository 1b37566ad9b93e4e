#include "platform/detached_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "base/text/text.h"
#include "process_test_util.h"

namespace wf {
namespace {

// The program runs in a session of its own and is not this program's child; the input reaches
// it, and a start that waits returns only after it has ended.
TEST(DetachedStart, StartsOutsideThisProgramAndWaitsWhenAsked) {
  testing::TempDir dir;
  const std::string ids = dir.Str() + "/ids";
  const std::string input = dir.Str() + "/input";
  std::string script = "read pid comm state ppid pgrp sid rest < /proc/$$/stat; /bin/cat > " +
                       input + "; /bin/sleep 0.2; echo \"$pid $ppid $sid\" > " + ids;
  StartDetached({.Command = {.FileName = "/bin/sh"},
                 .Args = {"-c", script},
                 .Input = "hello\n",
                 .WaitForEnd = true},
                *EnvironmentSnapshot::Process());
  const std::string written = testing::ReadText(ids);
  auto parts = text::Split(text::Trim(written), ' ');
  ASSERT_EQ(parts.size(), 3u) << written;
  EXPECT_NE(parts[1], std::to_string(::getpid()));
  EXPECT_NE(parts[2], std::to_string(::getsid(0)));  // a session of its own
  EXPECT_EQ(testing::ReadText(input), "hello\n");
}

TEST(DetachedStart, AProgramThatCannotStartThrows) {
  testing::TempDir dir;
  EXPECT_THROW(StartDetached({.Command = {.FileName = dir.Str() + "/missing"}},
                             *EnvironmentSnapshot::Process()),
               std::system_error);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

}  // namespace
}  // namespace wf
