#include "jobs/config/update_records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "jobs/config/config_test_util.h"

namespace wf {
namespace {

using testing::TempDir;
using testing::WriteText;

std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

TEST(UpdateRecordsTest, StatusReadKeepsReadyAsWritten) {
  auto status = JobsJson::Read<UpdateStatus>("{\"state\": \"idle\", \"ready\": true}");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "idle");
  EXPECT_TRUE(status->Ready);
  EXPECT_EQ(status->Current, "");
  EXPECT_EQ(status->CheckedAt, std::nullopt);
}

TEST(UpdateRecordsTest, ReadyFileRoundTripLeavesNoTemporaryFile) {
  TempDir dir;
  const auto updates = dir / "updates";
  const UpdateReady ready{.Version = "1.5.0",
                          .Notes = "Fixes",
                          .Url = "https://example.com/r",
                          .Dir = (updates / "1.5.0" / "files").string()};
  ReadyFile::Write(updates, ready);
  EXPECT_EQ(Names(updates), std::set<std::string>{"ready.json"});
  EXPECT_EQ(ReadyFile::Read(updates), ready);

  // Writing again replaces the file.
  UpdateReady newer = ready;
  newer.Version = "1.6.0";
  newer.Dir = (updates / "1.6.0" / "files").string();
  ReadyFile::Write(updates, newer);
  EXPECT_EQ(ReadyFile::Read(updates), newer);
  EXPECT_EQ(Names(updates), std::set<std::string>{"ready.json"});
}

TEST(UpdateRecordsTest, NoStagedUpdateForUnusableFiles) {
  TempDir dir;
  const auto updates = dir / "updates";
  EXPECT_EQ(ReadyFile::Read(updates), std::nullopt);  // no folder, no file

  const std::string inside = (updates / "1.5.0" / "files").string();
  const std::vector<std::string> texts = {
      "null",
      "",
      "// staged\n{\"version\": \"1.5.0\", \"dir\": \"" + inside + "\"}",
      "{\"version\": \"1.5.0\", \"dir\": \"" + inside + "\",}",
      "{\"version\": 5}",
      // Only a version: the record reads, but names no usable folder.
      "{\"version\": \"1.5.0\"}",
      // Folders outside the updates folder, or the updates folder itself, are never used.
      "{\"version\": \"1.5.0\", \"dir\": \"/usr/bin\"}",
      "{\"version\": \"1.5.0\", \"dir\": \"" + (updates / "files").string() + "\"}",
      "{\"version\": \"1.5.0\", \"dir\": \"" + (updates / ".." / "x" / "files").string() + "\"}",
      "{\"version\": \"1.5.0\", \"dir\": \"relative/1.5.0/files\"}",
  };
  for (const auto& text : texts) {
    WriteText(updates / "ready.json", text);
    EXPECT_EQ(ReadyFile::Read(updates), std::nullopt) << text;
  }

  auto onlyVersion = JobsJson::Read<UpdateReady>("{\"version\": \"1.5.0\"}");
  ASSERT_TRUE(onlyVersion);
  EXPECT_EQ(*onlyVersion, (UpdateReady{.Version = "1.5.0", .Notes = "", .Url = "", .Dir = ""}));
}

TEST(UpdateRecordsTest, AVersionFolderThatLinksOutsideIsNotUsed) {
  TempDir dir;
  const auto updates = dir / "updates";
  std::filesystem::create_directories(updates);
  std::filesystem::create_directories(dir / "elsewhere" / "files");
  WriteText(dir / "elsewhere" / "files" / "keep.txt", "keep");
  std::filesystem::create_directory_symlink(dir / "elsewhere", updates / "1.5.0");

  const UpdateReady ready{.Version = "1.5.0", .Dir = (updates / "1.5.0" / "files").string()};
  ReadyFile::Write(updates, ready);
  EXPECT_EQ(ReadyFile::Read(updates), std::nullopt);

  ReadyFile::Clear(updates, ready);
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "files" / "keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(updates / "ready.json"));
}

TEST(UpdateRecordsTest, ClearRemovesTheVersionFolderThenTheFile) {
  TempDir dir;
  const auto updates = dir / "updates";
  WriteText(updates / "1.5.0" / "files" / "wrenfold", "program");
  WriteText(updates / "1.4.0" / "files" / "wrenfold", "older");
  const UpdateReady ready{.Version = "1.5.0", .Dir = (updates / "1.5.0" / "files").string()};
  ReadyFile::Write(updates, ready);

  ReadyFile::Clear(updates, ready);
  EXPECT_EQ(Names(updates), std::set<std::string>{"1.4.0"});

  // A record naming a folder outside: only ready.json goes.
  WriteText(dir / "outside" / "files" / "x", "x");
  const UpdateReady outside{.Version = "9", .Dir = (dir / "outside" / "files").string()};
  ReadyFile::Write(updates, outside);
  ReadyFile::Clear(updates, outside);
  EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "files" / "x"));
  EXPECT_EQ(Names(updates), std::set<std::string>{"1.4.0"});

  // Nothing to clear is no failure.
  ReadyFile::Clear(dir / "missing", ready);
}

}  // namespace
}  // namespace wf
