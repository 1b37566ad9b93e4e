#include "base/async/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf {
namespace {

TEST(SnapshotTest, AReaderKeepsTheValueItTookWhileAWriterReplacesIt) {
  Snapshot<std::vector<std::string>> list;
  EXPECT_TRUE(list.Get()->empty()) << "a default-made value until set";

  list.Set({"a", "b"});
  const auto taken = list.Get();
  list.Set({"c"});
  EXPECT_EQ(*taken, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*list.Get(), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace wf
