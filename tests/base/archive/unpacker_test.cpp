#include "base/archive/unpacker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/archive_builder.h"
#include "support/test_files.h"

namespace wf::archive {
namespace {

namespace stdfs = std::filesystem;
using testing::ArchiveItem;
using testing::ArchiveKind;
using testing::TempDir;

UnpackOptions NpmOptions() {
  return {.Format = ArchiveFormat::Tar,
          .Limits = {.MaxEntries = 100, .MaxBytes = 1000},
          .RequiredPrefix = "package/",
          .Links = LinkPolicy::InsideOnly};
}

UnpackOptions ZipOptions(UnpackLimits limits = {.MaxEntries = 100, .MaxBytes = 1000}) {
  return {.Format = ArchiveFormat::Zip, .Limits = limits};
}

// The problem an archive of these items is refused with, or nullopt when it unpacks.
std::optional<ArchiveProblem> Outcome(const TempDir& dir, ArchiveKind kind,
                                      const std::vector<ArchiveItem>& items,
                                      const UnpackOptions& options, std::string* entry = nullptr) {
  const auto file = dir / (kind == ArchiveKind::Zip ? "a.zip" : "a.tgz");
  testing::WriteArchive(file, kind, items);
  try {
    Unpack(file, dir / "out", options);
    return std::nullopt;
  } catch (const ArchiveError& e) {
    if (entry != nullptr) *entry = e.Entry();
    return e.Problem();
  }
}

mode_t ModeOf(const stdfs::path& file) {
  struct stat st {};
  ::lstat(file.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UnpackerTest, NpmTarballUnpacksWithExecuteBitsAndInsideLinksLast) {
  TempDir dir;
  // The link comes first in the archive but is made after the file it names.
  ASSERT_FALSE(
      Outcome(dir, ArchiveKind::TarGz,
              {{.Name = "package/", .Type = AE_IFDIR},
               {.Name = "package/bin/tool-link", .Type = AE_IFLNK, .LinkTarget = "../lib/tool"},
               {.Name = "package/lib/tool", .Content = "#!/bin/sh\n", .Perm = 04755},
               {.Name = "package/README.md", .Content = "hi", .Perm = 0600}},
              NpmOptions()));
  const auto out = dir / "out";
  EXPECT_EQ(testing::ReadText(out / "lib/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(out / "lib/tool"), 0755u) << "set-id bits dropped, execute kept";
  EXPECT_EQ(ModeOf(out / "README.md"), 0600u);
  EXPECT_TRUE(stdfs::is_symlink(out / "bin/tool-link"));
  EXPECT_EQ(testing::ReadText(out / "bin/tool-link"), "#!/bin/sh\n");
}

TEST(UnpackerTest, HostileTarballEntriesAreRefused) {
  struct Case {
    std::string Label;
    ArchiveItem Item;
    ArchiveProblem Expected;
  };
  const std::vector<Case> cases = {
      {"outside the prefix", {.Name = "other/x", .Content = "x"}, ArchiveProblem::UnsafeEntry},
      {"link leading out",
       {.Name = "package/l", .Type = AE_IFLNK, .LinkTarget = "../../x"},
       ArchiveProblem::UnsafeEntry},
      {"absolute link",
       {.Name = "package/l", .Type = AE_IFLNK, .LinkTarget = "/etc/passwd"},
       ArchiveProblem::UnsafeEntry},
      {"hard link",
       {.Name = "package/h", .LinkTarget = "package/a", .Hardlink = true},
       ArchiveProblem::UnsafeEntry},
      {"dot-dot segment",
       {.Name = "package/a/../../x", .Content = "x"},
       ArchiveProblem::UnsafePath},
      {"double slash", {.Name = "package/a//b", .Content = "x"}, ArchiveProblem::UnsafePath},
      {"drive colon", {.Name = "package/c:x", .Content = "x"}, ArchiveProblem::UnsafePath},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string entry;
    EXPECT_EQ(Outcome(dir, ArchiveKind::TarGz, {{.Name = "package/a", .Content = "a"}, c.Item},
                      NpmOptions(), &entry),
              c.Expected)
        << c.Label;
    EXPECT_EQ(entry, c.Item.Name) << c.Label;
    EXPECT_FALSE(stdfs::exists(dir.Path().parent_path() / "x")) << c.Label;
  }
}

TEST(UnpackerTest, NothingIsWrittenThroughALink) {
  TempDir dir;
  TempDir elsewhere;
  // A link over a folder that files go into: the files make a real folder first, so the link
  // cannot be made and nothing lands outside.
  const std::vector<ArchiveItem> items = {
      {.Name = "package/d", .Type = AE_IFLNK, .LinkTarget = "."},
      {.Name = "package/d/x", .Content = "x"},
  };
  EXPECT_EQ(Outcome(dir, ArchiveKind::TarGz, items, NpmOptions()), ArchiveProblem::UnsafeEntry);
  EXPECT_TRUE(stdfs::is_directory(dir / "out/d"));
  EXPECT_FALSE(stdfs::is_symlink(dir / "out/d"));
}

// Each link is judged by where it really leads: a step through another link of the archive is
// refused, in whichever order the links come; a chain that ends on a link stays allowed.
TEST(UnpackerTest, LinkChainsCannotLeadOut) {
  struct Case {
    std::string Label;
    std::vector<ArchiveItem> Items;
    std::optional<std::string> Refused;  // the refused entry; nullopt: unpacks
  };
  auto link = [](std::string name, std::string target) {
    return ArchiveItem{.Name = "package/" + name, .Type = AE_IFLNK, .LinkTarget = target};
  };
  const std::vector<Case> cases = {
      {"through a link to its own folder", {link("b", "."), link("a", "b/..")}, "package/a"},
      {"the same, later link first", {link("a", "b/.."), link("b", ".")}, "package/a"},
      {"deeper", {link("k/b", ".."), link("k/a", "b/../..")}, "package/k/a"},
      {"through a link to a file's folder",
       {{.Name = "package/lib/x", .Content = "x"}, link("l", "lib"), link("a", "l/x")},
       "package/a"},
      {"a link to a link", {link("b", "."), link("a", "b")}, std::nullopt},
      {"an ordinary program link",
       {{.Name = "package/lib/npm/cli.js", .Content = "x"}, link("bin/npm", "../lib/npm/cli.js")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string entry;
    const auto outcome = Outcome(dir, ArchiveKind::TarGz, c.Items, NpmOptions(), &entry);
    if (!c.Refused) {
      EXPECT_EQ(outcome, std::nullopt) << c.Label;
      continue;
    }
    EXPECT_EQ(outcome, ArchiveProblem::UnsafeEntry) << c.Label;
    EXPECT_EQ(entry, *c.Refused) << c.Label;
    EXPECT_FALSE(stdfs::exists(dir / "out/a")) << c.Label;
  }
}

// Two entries that claim one place are a fault of the archive, named as one.
TEST(UnpackerTest, EntriesThatCollideAreRefusedAsUnsafe) {
  struct Case {
    std::string Label;
    ArchiveKind Kind;
    std::vector<ArchiveItem> Items;
    std::string Entry;
  };
  const std::vector<Case> cases = {
      {"a folder, then a file of its name",
       ArchiveKind::TarGz,
       {{.Name = "package/x/", .Type = AE_IFDIR}, {.Name = "package/x", .Content = "x"}},
       "package/x"},
      {"a file, then a folder of its name",
       ArchiveKind::TarGz,
       {{.Name = "package/x", .Content = "x"}, {.Name = "package/x/y", .Content = "y"}},
       "package/x/y"},
      {"a link whose name is taken",
       ArchiveKind::TarGz,
       {{.Name = "package/x", .Content = "x"},
        {.Name = "package/x", .Type = AE_IFLNK, .LinkTarget = "y"}},
       "package/x"},
      {"zip: a file, then a file below it",
       ArchiveKind::Zip,
       {{.Name = "x", .Content = "x"}, {.Name = "x/y", .Content = "y"}},
       "x/y"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir / "a.archive";
    testing::WriteArchive(file, c.Kind, c.Items);
    try {
      Unpack(file, dir / "out", c.Kind == ArchiveKind::Zip ? ZipOptions() : NpmOptions());
      ADD_FAILURE() << c.Label << ": unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.Problem(), ArchiveProblem::UnsafeEntry) << c.Label;
      EXPECT_EQ(e.Entry(), c.Entry) << c.Label;
      EXPECT_EQ(std::string(e.what()), "archive contains an unsafe entry: " + c.Entry +
                                           " (it collides with another entry)")
          << c.Label;
    }
  }
}

TEST(UnpackerTest, TarballLimitsCountEntriesAndBytes) {
  TempDir dir;
  const std::string big(600, 'x');
  EXPECT_EQ(Outcome(dir, ArchiveKind::TarGz,
                    {{.Name = "package/a", .Content = big}, {.Name = "package/b", .Content = big}},
                    NpmOptions()),
            ArchiveProblem::Limits);
  UnpackOptions two = NpmOptions();
  two.Limits.MaxEntries = 2;
  TempDir dir2;
  EXPECT_EQ(Outcome(dir2, ArchiveKind::TarGz,
                    {{.Name = "package/a"}, {.Name = "package/b"}, {.Name = "package/c"}}, two),
            ArchiveProblem::Limits);
}

TEST(UnpackerTest, HostileZipEntriesAreRefused) {
  struct Case {
    std::string Label;
    ArchiveItem Item;
  };
  const std::vector<Case> cases = {
      {"dot-dot leading out", {.Name = "a/../../x", .Content = "x"}},
      {"absolute", {.Name = "/tmp/x", .Content = "x"}},
      {"backslash dot-dot", {.Name = "..\\x", .Content = "x"}},
      {"harmless-looking link", {.Name = "link", .Type = AE_IFLNK, .LinkTarget = "a"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string entry;
    EXPECT_EQ(Outcome(dir, ArchiveKind::Zip, {{.Name = "a", .Content = "a"}, c.Item}, ZipOptions(),
                      &entry),
              ArchiveProblem::UnsafePath)
        << c.Label;
    EXPECT_FALSE(entry.empty()) << c.Label;  // the reader may show '\\' as '/'
  }
  // ".." that stays inside is only a roundabout name.
  TempDir dir;
  EXPECT_FALSE(Outcome(dir, ArchiveKind::Zip,
                       {{.Name = "a/../b", .Content = "b"},
                        {.Name = "bin/", .Type = AE_IFDIR},
                        {.Name = "bin/run", .Content = "x", .Perm = 0755}},
                       ZipOptions()));
  EXPECT_EQ(testing::ReadText(dir / "out/b"), "b");
  EXPECT_EQ(ModeOf(dir / "out/bin/run"), 0755u);
}

TEST(UnpackerTest, ZipLimitsAreDecidedBeforeAnythingIsWritten) {
  struct Case {
    int64_t MaxEntries, MaxBytes;
    bool Refused;
  };
  // Three entries of 40 bytes: 120 declared bytes.
  for (const Case& c : {Case{3, 120, false}, Case{3, 119, true}, Case{2, 1000, true}}) {
    TempDir dir;
    const std::string forty(40, 'x');
    const auto outcome = Outcome(dir, ArchiveKind::Zip,
                                 {{.Name = "a", .Content = forty},
                                  {.Name = "b", .Content = forty},
                                  {.Name = "c", .Content = forty}},
                                 ZipOptions({.MaxEntries = c.MaxEntries, .MaxBytes = c.MaxBytes}));
    EXPECT_EQ(outcome.has_value(), c.Refused) << c.MaxEntries << " " << c.MaxBytes;
    if (c.Refused) {
      EXPECT_EQ(*outcome, ArchiveProblem::Limits);
      EXPECT_TRUE(!stdfs::exists(dir / "out") || stdfs::is_empty(dir / "out"));
    }
  }
}

TEST(UnpackerTest, ZipHoldingMoreThanItDeclaresStopsAtTheActualBytes) {
  TempDir dir;
  const auto file = dir / "bomb.zip";
  testing::WriteArchive(file, ArchiveKind::Zip,
                        {{.Name = "a", .Content = std::string(500, 'a')},
                         {.Name = "b", .Content = std::string(500, 'b')}});
  testing::DeclareZipSizes(file, 10);  // 20 bytes declared, well inside the limit
  try {
    Unpack(file, dir / "out", ZipOptions({.MaxEntries = 10, .MaxBytes = 100}));
    FAIL() << "unpacked";
  } catch (const ArchiveError& e) {
    // The reader may notice the lie itself before our own count does; either way it stops.
    EXPECT_TRUE(e.Problem() == ArchiveProblem::Limits || e.Problem() == ArchiveProblem::Damaged)
        << e.what();
  }
  std::error_code ec;
  EXPECT_LE(stdfs::exists(dir / "out/a") ? stdfs::file_size(dir / "out/a", ec) : 0u, 10u);
}

TEST(UnpackerTest, StopsWhenCancelledAndReportsDamage) {
  TempDir dir;
  const auto file = dir / "a.zip";
  testing::WriteArchive(file, ArchiveKind::Zip, {{.Name = "a", .Content = "a"}});
  std::stop_source stop;
  stop.request_stop();
  UnpackOptions options = ZipOptions();
  options.Stop = stop.get_token();
  EXPECT_THROW(Unpack(file, dir / "out", options), UnpackCancelled);

  testing::WriteText(dir / "junk.zip", "not an archive at all");
  EXPECT_THROW(Unpack(dir / "junk.zip", dir / "out2", ZipOptions()), ArchiveError);
  EXPECT_THROW(Unpack(dir / "missing.zip", dir / "out3", ZipOptions()), std::system_error);
}

TEST(UnpackerTest, SafeRelativePaths) {
  for (const char* ok : {"a", "a/b.js", "./a", "a\\b", "node_modules/x/index.js"})
    EXPECT_TRUE(IsSafeRelativePath(ok)) << ok;
  for (const std::string bad : {"", "/a", "\\a", "a/../b", "..", "a//b", "a/", "c:x"})
    EXPECT_FALSE(IsSafeRelativePath(bad)) << bad;
  EXPECT_TRUE(IsSafeRelativePath(std::string(259, 'a')));
  EXPECT_FALSE(IsSafeRelativePath(std::string(260, 'a')));
}

}  // namespace
}  // namespace wf::archive
