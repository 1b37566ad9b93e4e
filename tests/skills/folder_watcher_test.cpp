#include "skills/folder_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "skill_test_files.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

class ChangeLog {
 public:
  void Add(const FolderChange& change) {
    {
      std::lock_guard lock(mu_);
      changes_.push_back(change);
    }
    cv_.notify_all();
  }
  // Waits until a change equal to wanted arrives; true when it did.
  bool WaitFor(const FolderChange& wanted) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] {
      return std::find(changes_.begin(), changes_.end(), wanted) != changes_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FolderChange> changes_;
};

FolderChange Change(FolderChangeKind kind, std::string path, std::string oldPath = {}) {
  return FolderChange{.Kind = kind, .Path = std::move(path), .OldPath = std::move(oldPath)};
}

TEST(FolderWatcherTest, FollowsTheTreeAsItChanges) {
  TempDir root, outside;
  WriteText(root / "d/inner/file.txt", "x");
  ChangeLog log;
  const auto watcher = WatchFolderTree(root.Path(), [&](const FolderChange& c) { log.Add(c); });
  EXPECT_EQ(watcher->WatchedFolders(), 3u);

  WriteText(root / "d/inner/file.txt", "changed");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Changed, "d/inner/file.txt")));

  WriteText(root / "new.txt", "x");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Created, "new.txt")));

  stdfs::rename(root / "new.txt", root / "d/moved.txt");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Renamed, "d/moved.txt", "new.txt")));

  // A renamed folder keeps its watches under the new name.
  stdfs::rename(root / "d", root / "e");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Renamed, "e", "d")));
  WriteText(root / "e/inner/file.txt", "again");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Changed, "e/inner/file.txt")));

  // A folder moved in is watched, with what it already holds reported.
  WriteText(outside / "pack/deep/SKILL.md", "x");
  stdfs::rename(outside / "pack", root / "pack");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Created, "pack")));
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Created, "pack/deep/SKILL.md")));
  WriteText(root / "pack/deep/SKILL.md", "y");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Changed, "pack/deep/SKILL.md")));

  // A folder moved out is gone, with its watches.
  stdfs::rename(root / "pack", outside / "pack");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Deleted, "pack")));
  stdfs::remove(root / "e/moved.txt");
  EXPECT_TRUE(log.WaitFor(Change(FolderChangeKind::Deleted, "e/moved.txt")));
  EXPECT_EQ(watcher->WatchedFolders(), 3u);
}

TEST(FolderWatcherTest, LinksAreNotFollowed) {
  TempDir root, outside;
  WriteText(outside / "sub/file.txt", "x");
  stdfs::create_directory_symlink(outside.Path(), root / "link");
  ChangeLog log;
  const auto watcher = WatchFolderTree(root.Path(), [&](const FolderChange& c) { log.Add(c); });
  EXPECT_EQ(watcher->WatchedFolders(), 1u);
}

TEST(FolderWatcherTest, MissingRootThrows) {
  TempDir root;
  EXPECT_THROW(WatchFolderTree(root / "none", [](const FolderChange&) {}), std::system_error);
}

}  // namespace
}  // namespace wf
