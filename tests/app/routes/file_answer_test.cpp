/*
 * Checks how the files of a job are answered over HTTP, from single functions up to whole
 * requests. EvaluateRange turns a Range header and a file size into a kind, an offset and a
 * length, and ContentType picks the media type from the name; the first request test meets both
 * again in real headers and bodies. The request tests lay out job folders in a temporary folder
 * and ask a running server for paths in them, judging status and body together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/routes/job_files.h"
#include "app/server/server_fixture.h"

namespace wf::server::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(RangeTest, OneByteRangeIsHonouredOthersAreIgnoredOrRefused) {
  using K = RangeAnswer;
  struct Case {
    std::optional<std::string> Header;
    uint64_t Size;
    RangeAnswer::Type Kind;
    uint64_t Offset, Length;
  };
  // A suffix counts from the end: "bytes=-4" of 10 starts at 10 - 4 = 6, and one longer than the
  // file gives all of it. An end past the file is cut: "bytes=5-400" covers bytes 5 to 9, so 5
  // bytes. A start at or past the size is unsatisfiable, as is any start in an empty file.
  // Reversed, multiple, malformed or overflowing ranges are ignored and the whole file is
  // answered, with offset and length left at 0.
  const std::vector<Case> cases = {
      {std::nullopt, 10, K::Whole, 0, 0},
      {"bytes=0-3", 10, K::Part, 0, 4},
      {"BYTES=2-", 10, K::Part, 2, 8},
      {"bytes=-4", 10, K::Part, 6, 4},
      {"bytes=-40", 10, K::Part, 0, 10},
      {"bytes=5-400", 10, K::Part, 5, 5},
      {"bytes=9-9", 10, K::Part, 9, 1},
      {"bytes=10-", 10, K::Unsatisfiable, 0, 0},
      {"bytes=10-20", 10, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 10, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-2", 10, K::Whole, 0, 0},
      {"bytes=0-1,4-5", 10, K::Whole, 0, 0},
      {"items=0-1", 10, K::Whole, 0, 0},
      {"bytes=a-b", 10, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", 10, K::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    const auto a = EvaluateRange(c.Header, c.Size);
    EXPECT_EQ(a.Kind, c.Kind) << c.Header.value_or("<none>");
    EXPECT_EQ(a.Offset, c.Offset) << c.Header.value_or("<none>");
    EXPECT_EQ(a.Length, c.Length) << c.Header.value_or("<none>");
  }
}

// The extension is matched in any case. A dot in a folder name does not count, so "dir.v2/README"
// gets the type for unknown files.
TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(ContentType("a/b/CLIP.MP4"), "video/mp4");
  EXPECT_EQ(ContentType("style.css"), "text/css");
  EXPECT_EQ(ContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType("README"), "application/octet-stream");
  EXPECT_EQ(ContentType("dir.v2/README"), "application/octet-stream");
  EXPECT_EQ(ContentType("deck.pptx"),
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
}

using FileAnswerTest = ServerFixture;

TEST_F(FileAnswerTest, WholeFilePartAndUnsatisfiableRange) {
  std::string video;
  // The repeating alphabet makes a part taken from a slightly wrong offset differ from the
  // expected one.
  for (int i = 0; i < 200000; ++i)
    video.push_back(static_cast<char>('a' + i % 26));
  dir_.Write("jobs/job1/output/clip.mp4", video);
  // The time is fixed, and in whole seconds because an HTTP date has no fractions. The file clock
  // may have another epoch than the system clock, hence the conversion.
  stdfs::last_write_time(
      dir_ / "jobs/job1/output/clip.mp4",
      stdfs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
          std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3))));

  auto r = Get("/files/job1/output/clip.mp4");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, video);
  EXPECT_EQ(r.Header("content-type"), "video/mp4");
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.Header("last-modified"), "Fri, 02 Jan 2026 03:00:00 GMT");
  EXPECT_EQ(r.Header("content-security-policy"), "sandbox allow-scripts allow-popups allow-forms");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.Header("etag"), "");

  // The last 1000 of 200000 bytes run from 199000 to 199999; Content-Range names the last byte
  // itself, not the one after it.
  r = Get("/files/job1/output/clip.mp4", "Range: bytes=-1000\r\n");
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Body, video.substr(video.size() - 1000));
  EXPECT_EQ(r.Header("content-range"), "bytes 199000-199999/200000");

  // 200000 is the first offset past the end, so the range is refused and the header tells just the
  // size.
  r = Get("/files/job1/output/clip.mp4", "Range: bytes=200000-\r\n");
  EXPECT_EQ(r.Status, 416);
  EXPECT_EQ(r.Header("content-range"), "bytes */200000");
  EXPECT_EQ(r.Body, "");
}

TEST_F(FileAnswerTest, HostilePathsNeverLeaveTheJobFolders) {
  dir_.Write("jobs/job1/output/index.html", "page");
  dir_.Write("jobs/job1/output/sub/a.txt", "inner");
  dir_.Write("jobs/job1/logs/run.log", "log");
  dir_.Write("jobs/job1/session.jsonl", "events");
  dir_.Write("jobs/job1/prompt.txt", "prompt");
  // On POSIX a backslash is an ordinary character in a name, so this is one file in output and
  // must be served.
  dir_.Write("jobs/job1/output/a\\b.txt", "backslash name");
  dir_.Write("jobs/secret.txt", "secret");
  dir_.Write("outside.txt", "outside");
  stdfs::create_symlink(dir_ / "outside.txt", dir_ / "jobs/job1/output/out-link.txt");
  // The target is inside the job but outside its served folders, so staying within the job folder
  // is not enough.
  stdfs::create_symlink("../session.jsonl", dir_ / "jobs/job1/output/log-link.txt");
  stdfs::create_symlink("sub/a.txt", dir_ / "jobs/job1/output/in-link.txt");
  stdfs::create_symlink("../logs", dir_ / "jobs/job1/output/logs-dir");
  stdfs::create_symlink(dir_.Path(), dir_ / "jobs/job1/output/root-dir");
  // Opening a named pipe to read blocks until a writer comes, so it must be refused without
  // waiting.
  stdfs::create_directories(dir_ / "jobs/job1/inputs");
  ::mkfifo((dir_ / "jobs/job1/inputs/pipe").c_str(), 0600);

  struct Case {
    std::string Path;
    int Status;
    std::string Body;
  };
  // A path is judged by where it ends after decoding and following links. That is why root-dir, a
  // link to the top folder, gives 404 for outside.txt but 200 for the way back into the output
  // folder. The name with %00 must not be cut at the zero byte and served as index.html.
  const std::vector<Case> cases = {
      {"/files/job1/output/index.html", 200, "page"},
      {"/files/job1/output/sub/a.txt", 200, "inner"},
      {"/files/job1/output/./sub/a.txt", 200, "inner"},
      {"/files/job1/logs/run.log", 200, "log"},
      {"/files/job1/output/in-link.txt", 200, "inner"},
      {"/files/job1/output/logs-dir/run.log", 200, "log"},
      {"/files/job1/output/a%5Cb.txt", 200, "backslash name"},
      {"/files/job1/output/a\\b.txt", 200, "backslash name"},
      {"/files/job1/session.jsonl", 404, ""},
      {"/files/job1/prompt.txt", 404, ""},
      {"/files/job1/output/../session.jsonl", 404, ""},
      {"/files/job1/output/%2e%2e/session.jsonl", 404, ""},
      {"/files/job1/output/%2E%2E/%2E%2E/secret.txt", 404, ""},
      {"/files/job1/output%2F..%2F..%2Fsecret.txt", 404, ""},
      {"/files/job1/output/..\\..\\secret.txt", 404, ""},
      {"/files/job1/output/..%5C..%5Csecret.txt", 404, ""},
      {"/files/job1/%2Fetc/passwd", 404, ""},
      {"/files/job1/output/%2Fetc%2Fpasswd", 404, ""},
      {"/files/job1/output/out-link.txt", 404, ""},
      {"/files/job1/output/log-link.txt", 404, ""},
      {"/files/job1/output/root-dir/outside.txt", 404, ""},
      {"/files/job1/output/root-dir/jobs/job1/output/index.html", 200, "page"},
      {"/files/job1/output", 404, ""},
      {"/files/job1/output/sub", 404, ""},
      {"/files/job1/output/missing.txt", 404, ""},
      {"/files/job1/output/index.html%00.txt", 404, ""},
      {"/files/job1/inputs/pipe", 404, ""},
      {"/files/job2/output/index.html", 404, ""},
      {"/files/..%2Fjob1/output/index.html", 404, ""},
      {"/files/%2e%2e/job1/output/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    const auto r = Get(c.Path);
    EXPECT_EQ(r.Status, c.Status) << c.Path;
    EXPECT_EQ(r.Body, c.Body) << c.Path;
  }
}

}  // namespace
}  // namespace wf::server::testing
