#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace wf {
namespace {

TEST(UndoOnFailureTest, UndoesOnlyWhenTheScopeIsLeftByAnException) {
  std::string undone;
  {
    UndoOnFailure undo([&] { undone += "normal "; });
  }
  EXPECT_EQ(undone, "");

  try {
    UndoOnFailure undo([&] { undone += "thrown "; });
    throw std::runtime_error("the write failed");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the write failed") << "the exception goes on unchanged";
  }
  EXPECT_EQ(undone, "thrown ");
}

TEST(UndoOnFailureTest, AScopeEndingNormallyInsideACatchBlockIsNoFailure) {
  // While a handler runs, the exception it caught is no longer uncaught: a guard made and ended
  // there must stay quiet.
  std::string undone;
  try {
    throw std::runtime_error("earlier");
  } catch (...) {
    UndoOnFailure undo([&] { undone += "wrong "; });
  }
  EXPECT_EQ(undone, "");
}

}  // namespace
}  // namespace wf
