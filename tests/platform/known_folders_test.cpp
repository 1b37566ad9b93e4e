/*
 * Checks how a set of environment variables turns into the program's standard folders, and how the
 * snapshot that holds those variables stores and finds them. The variables are passed in as fixed
 * lists, so the results do not depend on the machine, except for the account lookup without HOME
 * and the process-wide snapshot at the end.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace wf {
namespace {

TEST(KnownFoldersTest, FollowsTheXdgRules) {
  // HOME and XDG_DATA_HOME end in a slash here and the expected folders do not: "/data/" becomes
  // "/data", then "/data/Wrenfold" with a single slash.
  EnvironmentSnapshot env({{"HOME", "/home/u/"},
                           {"XDG_CONFIG_HOME", "/cfg"},
                           {"XDG_DATA_HOME", "/data/"},
                           {"TMPDIR", "/var/tmp"},
                           {"XDG_RUNTIME_DIR", "/run/user/1"}});
  EXPECT_EQ(KnownFolders::FromEnvironment(env), (KnownFolders{.ConfigHome = "/cfg",
                                                              .DataHome = "/data",
                                                              .RoamingDir = "/cfg/Wrenfold",
                                                              .LocalDir = "/data/Wrenfold",
                                                              .Profile = "/home/u",
                                                              .Temp = "/var/tmp",
                                                              .RuntimeDir = "/run/user/1"}));

  // Unset, empty and relative values fall back to the defaults.
  EnvironmentSnapshot defaults({{"HOME", "/home/u"},
                                {"XDG_CONFIG_HOME", "relative"},
                                {"XDG_DATA_HOME", ""},
                                {"XDG_RUNTIME_DIR", "run"}});
  EXPECT_EQ(KnownFolders::FromEnvironment(defaults),
            (KnownFolders{.ConfigHome = "/home/u/.config",
                          .DataHome = "/home/u/.local/share",
                          .RoamingDir = "/home/u/.config/Wrenfold",
                          .LocalDir = "/home/u/.local/share/Wrenfold",
                          .Profile = "/home/u",
                          .Temp = "/tmp",
                          .RuntimeDir = std::nullopt}));

  // Without HOME the account entry answers, still an absolute folder.
  auto noHome = KnownFolders::FromEnvironment(EnvironmentSnapshot());
  // Must stop the test on failure, because front() on an empty string is undefined.
  ASSERT_FALSE(noHome.Profile.empty());
  EXPECT_EQ(noHome.Profile.front(), '/');
}

TEST(EnvironmentSnapshotTest, KeepsTheFirstOfADuplicateAndComparesNamesExactly) {
  // Five pairs leave three variables: the second A loses to the first, and the empty name is
  // dropped. E stays with its empty value, which GetNonEmpty reports as unset.
  EnvironmentSnapshot env({{"A", "1"}, {"A", "2"}, {"a", "3"}, {"", "x"}, {"E", ""}});
  EXPECT_EQ(env.Get("A"), "1");
  EXPECT_EQ(env.Get("a"), "3");
  EXPECT_EQ(env.Get("E"), "");
  EXPECT_EQ(env.GetNonEmpty("E"), std::nullopt);
  EXPECT_EQ(env.All().size(), 3u);
  EXPECT_EQ(env.With("A", "9").Get("A"), "9");
  EXPECT_EQ(env.With("A", std::nullopt).Get("A"), std::nullopt);
  EXPECT_EQ(env.With("N", "new").Get("N"), "new");

  auto process = EnvironmentSnapshot::Process();
  // Both sides are pointers, so this compares identity, not contents.
  EXPECT_EQ(process, EnvironmentSnapshot::Process());  // taken once
  EXPECT_TRUE(process->Get("PATH").has_value());
}

}  // namespace
}  // namespace wf
