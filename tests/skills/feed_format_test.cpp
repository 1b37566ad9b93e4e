#include "skills/feed_format.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "skill_test_files.h"

namespace wf {
namespace {

const std::string kZeros(64, '0');
const std::string kOnes(64, '1');

TEST(FeedFormatTest, EmptyCatalogHasItsKnownBytesAndRevision) {
  const std::string bytes = feed::ToJson(FeedCatalog{});
  EXPECT_EQ(bytes, R"({"schema":1,"skills":[]})");
  EXPECT_EQ(bytes.size(), 24u);
  EXPECT_EQ(feed::CatalogRevision(bytes), "6d186ec6160a4986");
}

TEST(FeedFormatTest, SkillRevCountsOnlyPathsAndDigestsInPathOrder) {
  EXPECT_EQ(feed::SkillRev({{.Path = "SKILL.md", .Sha256 = kZeros}}), "95640fcdf9bd3691");

  std::vector<FeedFile> files = {{.Path = "SKILL.md", .Sha256 = kZeros, .Size = 3},
                                 {.Path = "assets/a.png", .Sha256 = kOnes, .Size = 9}};
  EXPECT_EQ(feed::SkillRev(files), "e1678cd1d7a7aab9");
  std::swap(files[0], files[1]);
  files[0].Kind = "poster";
  files[1].Size = 1000;
  EXPECT_EQ(feed::SkillRev(files), "e1678cd1d7a7aab9");
}

TEST(FeedFormatTest, IndexReadsDefaultsExactNamesAndStrictNumbers) {
  auto index = feed::FromJson<FeedIndex>(
      R"({"revision":"0123456789abcdef","Schema":7,"extra":{"x":[1,2]},"bundles":[{"name":"bundles/a.zip"}]})");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Schema, 1);  // "Schema" is not "schema"
  EXPECT_EQ(index->FilesBase, "skills/");
  EXPECT_EQ(index->MinAppVersion, "0.0.0");
  EXPECT_EQ(index->Revision, "0123456789abcdef");
  ASSERT_EQ(index->Bundles.size(), 1u);
  EXPECT_EQ(index->Bundles[0].Size, 0);

  EXPECT_THROW(feed::FromJson<FeedIndex>(R"({"schema":"1"})"), json::JsonException);
  EXPECT_THROW(feed::FromJson<FeedIndex>(R"({"totalBytes":1.5})"), json::JsonException);
  EXPECT_THROW(feed::FromJson<FeedIndex>(R"({"schema":1,})"), json::JsonException);
  EXPECT_FALSE(feed::FromJson<FeedIndex>("null"));
  EXPECT_EQ(feed::FromJson<FeedIndex>(R"({"minAppVersion":null})")->MinAppVersion, std::nullopt);
  // A byte-order mark is ignored.
  EXPECT_EQ(feed::FromJson<FeedIndex>("\xEF\xBB\xBF{\"schema\":2}")->Schema, 2);
}

TEST(FeedFormatTest, FileKindDefaultsToCoreAndRecordsWriteEveryMember) {
  auto file = feed::FromJson<FeedFile>(R"({"path":"a.txt","sha256":"ab","size":3})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Kind, "core");

  FeedIndex index;
  index.MinAppVersion = std::nullopt;
  EXPECT_EQ(feed::ToJson(index),
            R"({"schema":1,"revision":"","generatedAt":"","skillCount":0,"totalBytes":0,)"
            R"("catalog":"","filesBase":"skills/","minAppVersion":null,"bundles":[]})");
  FeedIndex roundTrip = *feed::FromJson<FeedIndex>(feed::ToJson(index));
  EXPECT_EQ(roundTrip, index);
}

TEST(FeedFormatTest, KindFollowsThePathAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"preview.webp", "poster"},    {"Preview.WEBP", "poster"},      {"preview.mp4", "video"},
      {"DEMO-3.MP4", "video"},       {"demo-0.mp4", "video"},         {"demo-10.mp4", "core"},
      {"media/preview.mp4", "core"}, {"assets/preview.webp", "core"}, {"SKILL.md", "core"},
      {"preview.webm", "core"},
  };
  for (const auto& [path, kind] : cases)
    EXPECT_EQ(feed::KindOf(path), kind) << path;
}

TEST(FeedFormatTest, VersionsCompareByComponentWithMissingOnesLowest) {
  auto v = [](std::string_view text) { return *feed::ParseVersion(text); };
  EXPECT_LT(feed::CompareVersions(v("0.4"), v("0.4.0")), 0);
  EXPECT_LT(feed::CompareVersions(v("0.3.5"), v("0.3.7")), 0);
  EXPECT_EQ(feed::CompareVersions(v("1.2.3.4"), v("1.2.3.4")), 0);
  EXPECT_GT(feed::CompareVersions(v("0.10"), v("0.9.9")), 0);
  for (std::string_view bad : {"1", "latest", "1.2.3.4.5", "1..2", "1.-2", " 1.2", "v1.2", ""}) {
    EXPECT_FALSE(feed::ParseVersion(bad)) << bad;
  }
}

TEST(FeedFormatTest, TimesAreUtcWithSevenFractionDigits) {
  const DateTimeOffset moment = *DateTimeOffset::FromCivil({2024, 5, 6, 9, 8, 9, 1234567}, 120);
  EXPECT_EQ(feed::FormatUtcRoundTrip(moment), "2024-05-06T07:08:09.1234567Z");
  EXPECT_EQ(feed::FormatUtcRoundTrip(DateTimeOffset::FromUnixSeconds(0)),
            "1970-01-01T00:00:00.0000000Z");
}

TEST(FeedFormatTest, OrdinalOrderIsUtf16CodeUnitOrder) {
  EXPECT_TRUE(feed::OrdinalLess("SKILL.md", "assets/a.png"));
  // U+FF5E (EF BD 9E) sorts after U+1F600 (F0 9F 98 80) in UTF-8, before it in UTF-16.
  EXPECT_TRUE(feed::OrdinalLess("\xF0\x9F\x98\x80", "\xEF\xBD\x9E"));
  EXPECT_FALSE(feed::OrdinalLess("\xEF\xBD\x9E", "\xF0\x9F\x98\x80"));
}

TEST(FeedFormatTest, HashFileMatchesTheContentDigestAndReportsMissingFiles) {
  testing::TempDir dir;
  testing::WriteText(dir / "a.bin", "hello");
  EXPECT_EQ(feed::HashFile(dir / "a.bin"), crypto::Sha256Hex("hello"));
  EXPECT_THROW(feed::HashFile(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace wf
