#include "jobs/config/music_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wf {
namespace {

MusicTrack Usable(std::string id = "calm-waves") {
  MusicTrack t;
  t.Id = id;
  t.Title = "Calm Waves";
  t.Bpm = 90;
  t.Duration = 60;
  t.File = "tracks/" + id + ".mp3";
  t.Size = 1000;
  t.Sha256 = std::string(64, 'e');
  return t;
}

TEST(MusicRecordsTest, UsableTrackRules) {
  struct Case {
    const char* Name;
    std::function<void(MusicTrack&)> Change;
    bool Usable;
  };
  const std::vector<Case> cases = {
      {"baseline", [](MusicTrack&) {}, true},
      {"id 64", [](MusicTrack& t) { t = Usable(std::string(64, 'a')); }, true},
      {"id 65", [](MusicTrack& t) { t = Usable(std::string(65, 'a')); }, false},
      {"id hyphen first", [](MusicTrack& t) { t = Usable("-calm"); }, false},
      {"id upper case", [](MusicTrack& t) { t = Usable("Calm"); }, false},
      {"id underscore", [](MusicTrack& t) { t = Usable("calm_waves"); }, false},
      {"id empty", [](MusicTrack& t) { t = Usable(""); }, false},
      {"sha upper case", [](MusicTrack& t) { t.Sha256 = std::string(64, 'E'); }, false},
      {"sha short", [](MusicTrack& t) { t.Sha256 = std::string(63, 'e'); }, false},
      {"sha empty", [](MusicTrack& t) { t.Sha256 = ""; }, false},
      {"size 0", [](MusicTrack& t) { t.Size = 0; }, false},
      {"size max", [](MusicTrack& t) { t.Size = 67108863; }, true},
      {"size 64 MiB", [](MusicTrack& t) { t.Size = 67108864; }, false},
      {"duration 5", [](MusicTrack& t) { t.Duration = 5; }, false},
      {"duration 5.01", [](MusicTrack& t) { t.Duration = 5.01; }, true},
      {"duration 1200", [](MusicTrack& t) { t.Duration = 1200; }, false},
      {"duration 1199.9", [](MusicTrack& t) { t.Duration = 1199.9; }, true},
      {"bpm 40", [](MusicTrack& t) { t.Bpm = 40; }, true},
      {"bpm 240", [](MusicTrack& t) { t.Bpm = 240; }, true},
      {"bpm 39.9", [](MusicTrack& t) { t.Bpm = 39.9; }, false},
      {"bpm 240.1", [](MusicTrack& t) { t.Bpm = 240.1; }, false},
      {"file upper extension", [](MusicTrack& t) { t.File = "tracks/calm-waves.MP3"; }, false},
      {"file elsewhere", [](MusicTrack& t) { t.File = "../calm-waves.mp3"; }, false},
      {"file other id", [](MusicTrack& t) { t.File = "tracks/other.mp3"; }, false},
  };
  for (const auto& c : cases) {
    MusicTrack t = Usable();
    c.Change(t);
    EXPECT_EQ(t.IsUsable(), c.Usable) << c.Name;
  }
}

TEST(MusicRecordsTest, UsableTracksKeepTheFirstUsableOfAnId) {
  MusicTrack brokenFirst = Usable("a");
  brokenFirst.Size = 0;
  MusicTrack second = Usable("a");
  second.Title = "second";
  MusicTrack third = Usable("a");
  third.Title = "third";
  MusicIndex index{.Schema = 1, .Tracks = {brokenFirst, Usable("b"), second, third, Usable("c")}};
  auto usable = index.UsableTracks();
  ASSERT_EQ(usable.size(), 3u);
  EXPECT_EQ(usable[0].Id, "b");
  EXPECT_EQ(usable[1].Title, "second");
  EXPECT_EQ(usable[2].Id, "c");
}

TEST(MusicRecordsTest, CatalogReadWithGaps) {
  auto index = JobsJson::Read<MusicIndex>(
      "{\"schema\": 1, \"tracks\": [{\"id\": \"calm-waves\", \"bpm\": 90, \"duration\": 60,"
      " \"file\": \"tracks/calm-waves.mp3\", \"size\": 1000, \"sha256\": \"" +
      std::string(64, 'e') + "\"}, {\"title\": \"no id\"}]}");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->License, MusicLicense{});
  ASSERT_EQ(index->Tracks.size(), 2u);
  EXPECT_EQ(index->Tracks[0].BeatsPerBar, 0);  // missing: 0, not 4
  EXPECT_TRUE(index->Tracks[0].Moods.empty());
  EXPECT_EQ(index->UsableTracks().size(), 1u);

  // The job's track file carries the 0 on.
  EXPECT_NE(JobsJson::Write(index->Tracks[0].ForJob()).find("\"beatsPerBar\": 0"),
            std::string::npos);

  for (const char* bad :
       {"{\"schema\": 1.5}", "{\"schema\": \"1\"}", "{\"tracks\": [{\"size\": 1.5}]}",
        "{\"tracks\": [{\"beatsPerBar\": \"4\"}]}", "{\"tracks\": [{\"bpm\": null}]}",
        "{\"tracks\": [{\"duration\": \"60\"}]}"})
    EXPECT_THROW((void)JobsJson::Read<MusicIndex>(bad), json::JsonException) << bad;
}

TEST(MusicRecordsTest, JobCopyAndView) {
  MusicTrack t = Usable();
  t.Moods = {"calm"};
  MusicTrack job = t.ForJob();
  EXPECT_EQ(job.File, "music-calm-waves.mp3");
  EXPECT_EQ(job.Sha256, "");
  EXPECT_EQ(job.Size, 0);
  job.File = t.File;
  job.Sha256 = t.Sha256;
  job.Size = t.Size;
  EXPECT_EQ(job, t);  // nothing else changed

  MusicTrackView view = MusicTrackView::Of(t, false);
  EXPECT_EQ(view.Id, t.Id);
  EXPECT_EQ(view.Moods, t.Moods);
  EXPECT_EQ(view.Size, 1000);
  EXPECT_FALSE(view.Cached);

  MusicListing off = MusicListing::Off();
  EXPECT_FALSE(off.Available);
  EXPECT_EQ(off.Error, "off");
  EXPECT_EQ(off.Revision, std::nullopt);
  EXPECT_TRUE(off.Tracks.empty());
}

}  // namespace
}  // namespace wf
