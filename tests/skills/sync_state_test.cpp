#include "skills/sync_state.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "skill_test_files.h"
#include "skills/lazy_files.h"
#include "skills/skill_manifest_builder.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(SyncPathRulesTest, SegmentsPathsAndBundleNames) {
  const std::string long119(119, 'a');
  const std::string long120(120, 'a');
  for (std::string_view ok : {"web", "a-b.c_d", "..a", long119.c_str(), "A9"}) {
    EXPECT_TRUE(feed::SafeSegment(ok)) << ok;
  }
  for (std::string_view bad :
       {"", ".", "..", "a b", "a/b", "caf\xC3\xA9", long120.c_str(), "a:b"}) {
    EXPECT_FALSE(feed::SafeSegment(bad)) << bad;
  }

  std::string long259;
  while (long259.size() < 259)
    long259 += long259.empty() ? "a" : "/a";
  long259 = long259.substr(0, 259);
  EXPECT_TRUE(feed::SafeRelPath("assets/img/a.png"));
  EXPECT_TRUE(feed::SafeRelPath(long259)) << long259.size();
  for (std::string bad :
       {std::string("a//b"), std::string("/a"), std::string("a\\b"), std::string("a/../b"),
        std::string("a b"), std::string("a/"), std::string(""), long259 + "a"}) {
    EXPECT_FALSE(feed::SafeRelPath(bad)) << bad;
  }

  EXPECT_TRUE(feed::SafeBundleName("bundles/boot-0-0123456789ab.zip"));
  EXPECT_TRUE(feed::SafeBundleName("bundles/x.zip"));
  for (std::string_view bad : {"bundles/a/b.zip", "bundles/a.tar", "Bundles/a.zip", "other/a.zip",
                               "bundles/.zip/a", "bundles/../a.zip"}) {
    EXPECT_FALSE(feed::SafeBundleName(bad)) << bad;
  }

  // The mirror's own folder is not a category, whatever the slug.
  EXPECT_FALSE(feed::SafeSkillLocation(".skillsync", "bundles"));
  EXPECT_FALSE(feed::SafeSkillLocation(".skillsync", "state.json"));
  EXPECT_TRUE(feed::SafeSkillLocation("web", "state.json"));
  EXPECT_FALSE(feed::SafeSkillFile("wrenfold.remote.json"));
  EXPECT_TRUE(feed::SafeSkillFile("assets/wrenfold.remote.json"));
}

TEST(MediaModeTest, EagerFilesByKindAndMode) {
  EXPECT_EQ(MediaModeFromPolicy("all"), MediaMode::All);
  EXPECT_EQ(MediaModeFromPolicy("lazy-media"), MediaMode::LazyMedia);
  EXPECT_EQ(MediaModeFromPolicy("lazy-video"), MediaMode::LazyVideo);
  EXPECT_EQ(MediaModeFromPolicy("ALL"), MediaMode::LazyVideo);
  EXPECT_EQ(MediaModeFromPolicy(""), MediaMode::LazyVideo);

  struct Case {
    std::string_view Kind;
    bool All, LazyVideo, LazyMedia;
  };
  for (const Case& c : {Case{"core", true, true, true}, Case{"poster", true, true, false},
                        Case{"video", true, false, false}, Case{"", true, true, true},
                        Case{"Video", true, true, true}, Case{"other", true, true, true}}) {
    EXPECT_EQ(WantsEager(c.Kind, MediaMode::All), c.All) << c.Kind;
    EXPECT_EQ(WantsEager(c.Kind, MediaMode::LazyVideo), c.LazyVideo) << c.Kind;
    EXPECT_EQ(WantsEager(c.Kind, MediaMode::LazyMedia), c.LazyMedia) << c.Kind;
  }
}

SyncState SampleState() {
  SyncState state;
  state.FeedUrl = "https://feed.example/index.json";
  state.Revision = "0123456789abcdef";
  state.ETag = "W/\"abc\"";
  state.CheckedAt = "2024-05-06T07:08:09.1234567Z";
  SyncedSkill skill;
  skill.Category = "web";
  skill.Rev = "fedcba9876543210";
  skill.Files.Set("SKILL.md", crypto::Sha256Hex("skill"));
  skill.Files.Set("preview.mp4", crypto::Sha256Hex("video"));
  skill.Sizes.Set("SKILL.md", 5);
  skill.Sizes.Set("preview.mp4", 5);
  state.Skills.Set("site", skill);
  return state;
}

TEST(SyncStoreTest, StateRoundTripsThroughATemporaryTwin) {
  TempDir dir;
  SyncStore store(dir.Path(), MediaMode::LazyVideo);
  EXPECT_EQ(store.StatePath(), dir.Path() / ".skillsync" / "state.json");
  EXPECT_EQ(store.LoadState(), SyncState{});

  // A leftover twin of an interrupted save is replaced.
  WriteText(store.StatePath().string() + ".tmp", "garbage");
  store.SaveState(SampleState());
  EXPECT_FALSE(stdfs::exists(store.StatePath().string() + ".tmp"));
  EXPECT_EQ(store.LoadState(), SampleState());
  const std::string text = ReadText(store.StatePath());
  EXPECT_TRUE(text.starts_with(R"({"feedUrl":"https://feed.example/index.json","revision":)"))
      << text;
  EXPECT_NE(text.find(R"("eTag":"W/\u0022abc\u0022","checkedAt":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sizes":{"SKILL.md":5,"preview.mp4":5})"), std::string::npos) << text;
}

TEST(SyncStoreTest, DamagedStateFilesLoadAsAFreshState) {
  TempDir dir;
  SyncStore store(dir.Path(), MediaMode::LazyVideo);
  for (std::string_view text : {"{not json", "null", "", "[1,2]", R"({"revision":5})",
                                R"({"skills":{"a":{"sizes":{"x":"1"}}}})"}) {
    WriteText(store.StatePath(), text);
    EXPECT_EQ(store.LoadState(), SyncState{}) << text;
  }
  // Unknown members are ignored and missing ones keep their defaults.
  WriteText(store.StatePath(), "\xEF\xBB\xBF{\"revision\":\"r\",\"future\":true}");
  SyncState loaded = store.LoadState();
  EXPECT_EQ(loaded.Revision, "r");
  EXPECT_EQ(loaded.ETag, std::nullopt);
}

TEST(SyncStoreTest, CompletenessLooksAtEagerFilesAndTheirSizesOnly) {
  TempDir dir;
  SyncStore store(dir.Path(), MediaMode::LazyVideo);
  EXPECT_TRUE(store.LocalCopyComplete(SyncState{}));

  SyncState state = SampleState();
  EXPECT_FALSE(store.LocalCopyComplete(state));  // SKILL.md missing
  WriteText(dir / "web/site/SKILL.md", "skill");
  EXPECT_TRUE(store.LocalCopyComplete(state));  // the lazy video is not looked at
  WriteText(dir / "web/site/SKILL.md", "skill!");
  EXPECT_FALSE(store.LocalCopyComplete(state));  // wrong size
  WriteText(dir / "web/site/SKILL.md", "skill");

  SyncStore allMedia(dir.Path(), MediaMode::All);
  EXPECT_FALSE(allMedia.LocalCopyComplete(state));  // now the video is eager

  state.Skills.FindMutable("site")->Rev.clear();
  EXPECT_FALSE(store.LocalCopyComplete(state));
}

FeedSkill MediaSkill() {
  return FeedSkill{.Slug = "site",
                   .Category = "web",
                   .Rev = "r",
                   .Files = {{.Path = "SKILL.md", .Sha256 = "a", .Size = 1, .Kind = "core"},
                             {.Path = "preview.webp", .Sha256 = "b", .Size = 1, .Kind = "poster"},
                             {.Path = "preview.mp4", .Sha256 = "c", .Size = 1, .Kind = "video"}}};
}

TEST(SyncStoreTest, MarkerListsLazyFilesNotOnDiskAndGoesWhenNoneIsLeft) {
  TempDir dir;
  const FeedSkill skill = MediaSkill();
  const stdfs::path skillDir = dir / "web/site";
  WriteText(skillDir / "SKILL.md", "---\nname: site\ndescription: d\ncategory: Web\n---\n");
  WriteText(skillDir / "preview.mp4", "c");

  // Media mode 2 with the video on disk: only the poster is remote.
  SyncStore lazyMedia(dir.Path(), MediaMode::LazyMedia);
  lazyMedia.WriteMarker(skill);
  EXPECT_EQ(ReadText(skillDir / "wrenfold.remote.json"), R"({"lazy":["preview.webp"]})");
  EXPECT_EQ(SkillManifestBuilder::LazyFiles(skillDir), std::set<std::string>{"preview.webp"});

  WriteText(skillDir / "preview.webp", "b");
  lazyMedia.WriteMarker(skill);
  EXPECT_FALSE(stdfs::exists(skillDir / "wrenfold.remote.json"));

  // A marker never lists a path the rules refuse.
  FeedSkill hostile = skill;
  hostile.Files.push_back({.Path = "../x/demo-1.mp4", .Sha256 = "d", .Size = 1, .Kind = "video"});
  stdfs::remove(skillDir / "preview.mp4");
  SyncStore lazyVideo(dir.Path(), MediaMode::LazyVideo);
  lazyVideo.WriteMarker(hostile);
  EXPECT_EQ(ReadText(skillDir / "wrenfold.remote.json"), R"({"lazy":["preview.mp4"]})");
}

TEST(SyncStoreTest, DeletingSkillFoldersKeepsToSafeNames) {
  TempDir dir;
  SyncStore store(dir / "root", MediaMode::LazyVideo);
  WriteText(dir / "root/web/site/SKILL.md", "x");
  WriteText(dir / "root/.skillsync/state.json", "{}");
  WriteText(dir / "outside/keep.txt", "x");

  store.DeleteSkillDir("..", "outside");
  store.DeleteSkillDir(".skillsync", "state.json");
  store.DeleteSkillDir("web", "..");
  EXPECT_TRUE(stdfs::exists(dir / "outside/keep.txt"));
  EXPECT_TRUE(stdfs::exists(dir / "root/.skillsync/state.json"));
  EXPECT_TRUE(stdfs::exists(dir / "root/web/site/SKILL.md"));

  store.DeleteSkillDir("web", "site");
  EXPECT_FALSE(stdfs::exists(dir / "root/web/site"));
  store.DeleteSkillDir("web", "site");  // already gone: nothing happens
  SyncStore::TryDelete(dir / "nothing-here");
}

TEST(SyncRecordsTest, ResultAndStatusUseTheFeedContract) {
  SyncResult failed = SyncResult::Fail("0123456789abcdef", "index.json: HTTP 500");
  EXPECT_EQ(feed::ToJson(failed),
            R"({"changed":false,"revision":"0123456789abcdef","added":0,"updated":0,"removed":0,)"
            R"("filesDownloaded":0,"bytesDownloaded":0,"error":"index.json: HTTP 500",)"
            R"("notModified":false})");
  EXPECT_EQ(feed::ToJson(SyncStatus{}),
            R"({"enabled":false,"feedUrl":null,"localRoot":null,"revision":null,)"
            R"("lastChecked":null,"running":false,"last":null})");
  // Built records read a missing member as null, 0 or false.
  auto read = feed::FromJson<SyncResult>(R"({"changed":true,"added":2})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (SyncResult{.Changed = true, .Added = 2}));
}

}  // namespace
}  // namespace wf
