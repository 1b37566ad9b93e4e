/*
 * Drives whole tool installs against a local HTTP server and temporary folders, then checks the
 * files on disk, the reported status and the requests the server saw. The fixture owns the server,
 * client, resolver and tools root; a test serves content, describes it in a ToolDef and builds a
 * manager from it with Make. Make reads the root when it is called, so tests that loop over cases
 * point the root at a new folder first. The later tests work without the fixture: they cover the
 * transfer text, the order in which npm registry sources are asked, and an optional install from a
 * real registry.
 */
#include "jobs/installers/tool_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "jobs/config/jobs_json.h"
#include "jobs/installers/tool_npm_registry.h"
#include "support/archive_builder.h"
#include "support/http_test_server.h"
#include "support/test_files.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using test::StaticContent;
using test::TestRequest;
using test::TestResponse;
using testing::ArchiveItem;
using testing::ArchiveKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::kMiB;

// Letters from a formula, so a failed comparison can be reproduced. The i / 13 term stretches the
// repeat from 26 to 338 bytes, which does not divide 8 MiB, so the two halves of a 16 MiB body
// differ and joining them in the wrong order changes the digest. A different salt shifts every
// letter and gives another digest at the same size.
std::string Payload(size_t size, char salt = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 13 + static_cast<size_t>(salt)) % 26);
  return out;
}

// Counts the requests for parts. HEAD requests are in neither this count nor that of PlainGets, so
// the two together show which download method was used.
int RangedGets(const std::vector<TestRequest>& requests) {
  int n = 0;
  for (const auto& r : requests)
    if (r.Method == "GET" && r.Headers.Contains("Range")) ++n;
  return n;
}

// Counts GETs for the whole file, which is how small downloads, servers without ranges and the
// fallback show up.
int PlainGets(const std::vector<TestRequest>& requests) {
  int n = 0;
  for (const auto& r : requests)
    if (r.Method == "GET" && !r.Headers.Contains("Range")) ++n;
  return n;
}

// Names directly in the tools root that an install must not leave behind.
std::vector<std::string> Leftovers(const stdfs::path& root) {
  // Looks at the top level only. The iterator throws when the root does not exist, so callers need
  // a manager that has already created it.
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // The first two marks stand between the tool id and a suffix, as in "node.install-aa", so they
    // are searched for anywhere in the name; ".download" has to be its end.
    if (name.find(".install-") != std::string::npos || name.find(".backup-") != std::string::npos ||
        name.ends_with(".download")) {
      out.push_back(name);
    }
  }
  return out;
}

// Managers get pointers to the client and resolver here, so a manager must not outlive the
// fixture. All managers of one test share the resolver, and with it the folders and variables
// published by earlier installs.
class ToolManagerTest : public ::testing::Test {
 protected:
  // Digest and size come from the body passed in, not from what the server sends, so a test can
  // describe one body and serve another to force a mismatch. The caller has to register the path
  // itself.
  ToolDef FileTool(const std::string& body, const std::string& path = "/ffmpeg") const {
    return {.Id = "ffmpeg",
            .Name = "FFmpeg",
            .Url = server.Url(path),
            .Sha256 = crypto::Sha256Hex(body),
            .Size = static_cast<int64_t>(body.size()),
            .Kind = "file",
            .FileName = "ffmpeg"};
  }

  // Unlike FileTool, this also serves the archive. Digest and size match whatever the archive
  // holds, so a malformed one passes the download checks and is judged by its contents.
  ToolDef ZipTool(const stdfs::path& archive, const std::string& path = "/tool.zip") {
    const std::string bytes = testing::ReadText(archive);
    server.ServeStatic(path, {.Body = bytes});
    return {.Id = "piper",
            .Name = "Piper",
            .Url = server.Url(path),
            .Sha256 = crypto::Sha256Hex(bytes),
            .Size = static_cast<int64_t>(bytes.size()),
            .Kind = "zip",
            .EntryPoint = "piper/piper",
            .RequiredFiles = {"piper/voice.onnx"}};
  }

  // Copies the current root into the options; changing the root afterwards does not move an
  // existing manager. Without a manifest address the manager has no remote catalog to refresh
  // from.
  std::unique_ptr<ToolManager> Make(std::vector<ToolDef> tools,
                                    tools::ToolFileOps ops = tools::RealFileOps(),
                                    std::string manifestUrl = "") {
    return std::make_unique<ToolManager>(ToolManagerOptions{.Root = root,
                                                            .Http = &client,
                                                            .ManifestUrl = std::move(manifestUrl),
                                                            .Tools = std::move(tools),
                                                            .Resolver = &resolver,
                                                            .FileOps = std::move(ops)});
  }

  // Declared first because root and resolver are built from it, and so destroyed last.
  testing::TempDir dir;
  stdfs::path root = dir / "tools";
  test::HttpTestServer server;
  // The 20 seconds cover a request only until its headers arrive. A body held back for 30 seconds
  // therefore does not time out, and the cancel tests can be sure that a cancel ended it.
  http::HttpClient client{{.ConnectTimeout = std::chrono::seconds(5),
                           .RequestTimeout = std::chrono::seconds(20),
                           .TimeoutCovers = http::TimeoutScope::UntilHeaders,
                           .AutomaticDecoding = false}};
  // HOME is the test's folder, so target folders ("%USERPROFILE%/...") land there whatever the
  // process's own variables say.
  ExecutableResolver resolver{
      std::make_shared<EnvironmentSnapshot>(std::vector<EnvironmentSnapshot::Variable>{
          {"PATH", (dir / "bin").string()}, {"HOME", dir.Str()}})};
};

TEST_F(ToolManagerTest, InstallsAFilePublishesItAndLeavesNothingBehind) {
  const std::string body = Payload(300'000);
  server.ServeStatic("/ffmpeg", {.Body = body});
  auto manager = Make({FileTool(body)});
  // Atomic, so the count holds whichever thread raises the change.
  std::atomic<int> changes = 0;
  manager->Subscribe([&] { ++changes; });

  // No value means success; otherwise the optional holds the error text.
  EXPECT_EQ(manager->Install("ffmpeg"), std::nullopt);

  const auto status = manager->List().at(0);
  EXPECT_EQ(status.Source, "app");
  EXPECT_TRUE(status.Installed);
  EXPECT_FALSE(status.Outdated);
  EXPECT_EQ(status.State, "done");
  EXPECT_EQ(status.Received, 300'000);
  EXPECT_EQ(status.Total, 300'000);
  // The path is made of the root, the tool id and the file name, which here are both "ffmpeg".
  EXPECT_EQ(*status.Path, (root / "ffmpeg/ffmpeg").string());
  EXPECT_EQ(testing::ReadText(root / "ffmpeg/ffmpeg"), body);
  EXPECT_TRUE(ExecutableResolver::IsExecutableFile(*status.Path)) << "programs are startable";
  // This marker records which version is installed; List compares it with the definition's digest
  // to decide Outdated.
  EXPECT_EQ(testing::ReadText(root / "ffmpeg/.sha256"), crypto::Sha256Hex(body));
  EXPECT_EQ(*resolver.ExtraDirs(), FolderList{(root / "ffmpeg").string()});
  EXPECT_TRUE(Leftovers(root).empty());
  EXPECT_GE(changes.load(), 4) << "every state change is forced through";
  // The last progress figures can still be read after the install has ended.
  const auto transfer = manager->Transfer("ffmpeg");
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->Received, 300'000);
}

TEST_F(ToolManagerTest, DownloadMethodFollowsRangeSupportAndThreshold) {
  struct Case {
    std::string Label;
    int64_t Size;
    bool Ranges;
    int RangedGets, PlainGets;
  };
  // Parts are used from 16 MiB on, and only if the server supports ranges. The counts follow the 8
  // MiB unit: 16 / 8 = 2 parts and 48 / 8 = 6 parts, while 15 MiB stays one plain request.
  const std::vector<Case> cases = {
      {"no range support, large", 20 * kMiB, false, 0, 1},
      {"15 MiB with ranges", 15 * kMiB, true, 0, 1},
      {"16 MiB exactly with ranges", 16 * kMiB, true, 2, 0},
      {"48 MiB with ranges", 48 * kMiB, true, 6, 0},
  };
  for (const Case& c : cases) {
    const std::string body = Payload(static_cast<size_t>(c.Size), 3);
    // The server outlives the loop and keeps its request list, so each case needs its own path for
    // its counts to start at zero. 16 MiB with ranges becomes "/16777216r".
    const std::string path = "/" + std::to_string(c.Size) + (c.Ranges ? "r" : "p");
    server.ServeStatic(path, {.Body = body, .Ranges = c.Ranges});
    // Declared before the manager, so the manager is destroyed first and the folder is removed
    // after it.
    testing::TempDir scratch;
    root = scratch / "tools";
    auto manager = Make({FileTool(body, path)});
    EXPECT_EQ(manager->Install("ffmpeg"), std::nullopt) << c.Label;
    // Compared as a bool, so a failure prints true or false instead of up to 48 MiB of text.
    EXPECT_EQ(testing::ReadText(root / "ffmpeg/ffmpeg") == body, true) << c.Label;
    EXPECT_EQ(RangedGets(server.RequestsFor(path)), c.RangedGets) << c.Label;
    EXPECT_EQ(PlainGets(server.RequestsFor(path)), c.PlainGets) << c.Label;
  }
}

TEST_F(ToolManagerTest, FailedRangedPartsFallBackToOnePlainRequest) {
  const std::string body = Payload(16 * kMiB, 5);
  // Answers HEAD and plain requests correctly in every case below, so range support is announced
  // and only the parts go wrong.
  const auto whole = test::StaticHandler({.Body = body, .Ranges = true});
  struct Case {
    std::string Label;
    std::function<TestResponse(const TestRequest&)> Ranged;  // the answer to a ranged GET
  };
  // Each row spoils the parts in another way: the server ignores the range, closes early, or
  // refuses. In the first row the answer looks like a success, but taking a whole file for one
  // part would give a damaged result.
  const std::vector<Case> cases = {
      {"200 with the whole file",
       [body](const TestRequest&) {
         TestResponse response{.Body = body};
         response.Headers.Add("Accept-Ranges", "bytes");
         return response;
       }},
      {"part cut short",
       [whole](const TestRequest& r) {
         TestResponse response = whole(r);
         response.CutAfter = 1000;
         return response;
       }},
      {"part fails", [](const TestRequest&) { return TestResponse{.Status = 503}; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // One path per case keeps the request counts apart.
    const std::string path = "/fallback" + std::to_string(n++);
    // Copies: the server may still answer a late request after this scope.
    server.Handle(path, [ranged = c.Ranged, whole](const TestRequest& r) {
      return r.Method == "GET" && r.Headers.Contains("Range") ? ranged(r) : whole(r);
    });
    testing::TempDir scratch;
    root = scratch / "tools";
    auto manager = Make({FileTool(body, path)});
    EXPECT_EQ(manager->Install("ffmpeg"), std::nullopt) << c.Label;
    // If the bytes of the failed parts stayed in the count, it would end above 16 MiB.
    EXPECT_EQ(manager->List()[0].Received, 16 * kMiB) << c.Label << ": counted from 0 again";
    // At least one ranged request proves that parts were tried. The plain count below is exact:
    // the fallback is a single request.
    EXPECT_GE(RangedGets(server.RequestsFor(path)), 1) << c.Label;
    EXPECT_EQ(PlainGets(server.RequestsFor(path)), 1) << c.Label;
    EXPECT_TRUE(testing::ReadText(root / "ffmpeg/ffmpeg") == body) << c.Label;
  }
}

TEST_F(ToolManagerTest, DigestMismatchIsRetriedOnceWithAPlainRequest) {
  // Both bodies have the same length and differ only by salt, so the size check passes and the
  // digest alone can tell them apart.
  const std::string good = Payload(16 * kMiB, 1);
  const std::string bad = Payload(16 * kMiB, 2);
  // Ranged answers are corrupt; a plain request gets the right file.
  auto corruptRanges = [&](bool plainGood) {
    const auto ranged = test::StaticHandler({.Body = bad, .Ranges = true});
    const auto plain = test::StaticHandler({.Body = plainGood ? good : bad, .Ranges = true});
    // Captures the two handlers by value, because the returned function is used after this call
    // has ended. HEAD carries no Range header and goes to the plain handler.
    return [=](const TestRequest& r) { return r.Headers.Contains("Range") ? ranged(r) : plain(r); };
  };
  server.Handle("/retry", corruptRanges(true));
  server.Handle("/twice", corruptRanges(false));
  auto manager = Make({FileTool(good, "/retry")});
  EXPECT_EQ(manager->Install("ffmpeg"), std::nullopt);
  // The 16 MiB file is fetched in two parts, the digest fails, and one plain request replaces
  // them.
  EXPECT_EQ(RangedGets(server.RequestsFor("/retry")), 2);
  EXPECT_EQ(PlainGets(server.RequestsFor("/retry")), 1);
  EXPECT_EQ(testing::ReadText(root / "ffmpeg/ffmpeg") == good, true);

  testing::TempDir scratch;
  root = scratch / "tools";
  auto failing = Make({FileTool(good, "/twice")});
  const auto error = failing->Install("ffmpeg");
  ASSERT_TRUE(error);
  // Here the plain retry is corrupt too, so the mismatch becomes the final error. The text shows
  // the first 12 digits of each digest and an ellipsis.
  EXPECT_EQ(*error, "SHA-256 does not match the manifest (got " +
                        crypto::Sha256Hex(bad).substr(0, 12) + "\u2026, expected " +
                        crypto::Sha256Hex(good).substr(0, 12) +
                        "\u2026); the download was discarded");
  EXPECT_TRUE(Leftovers(root).empty());
  // Nothing is put in place before the digest has matched, so a first install that fails leaves no
  // tool folder at all.
  EXPECT_FALSE(stdfs::exists(root / "ffmpeg"));
}

TEST_F(ToolManagerTest, SizeRules) {
  server.ServeStatic("/empty", {.Body = ""});
  server.ServeStatic("/some", {.Body = "some bytes"});
  struct Case {
    std::string Label, Path;
    int64_t Size;
    std::optional<std::string> Error;
  };
  // A size of 0 means the size is not known, and then any length passes except an empty file. A
  // known size has to match exactly: "some bytes" has 10 characters, so 11 is refused.
  const std::vector<Case> cases = {
      {"no size, non-empty", "/some", 0, std::nullopt},
      {"no size, empty", "/empty", 0, "size mismatch (got 0, expected 0)"},
      {"announced length differs", "/some", 11, "size mismatch (got 10, expected 11)"},
  };
  for (const Case& c : cases) {
    testing::TempDir scratch;
    root = scratch / "tools";
    // The digest is taken from the served text in each case, so only the size rule can refuse the
    // download.
    ToolDef d = FileTool(c.Path == "/empty" ? "" : "some bytes", c.Path);
    d.Size = c.Size;
    auto manager = Make({d});
    EXPECT_EQ(manager->Install("ffmpeg"), c.Error) << c.Label;
    EXPECT_TRUE(Leftovers(root).empty()) << c.Label;
  }
}

TEST_F(ToolManagerTest, FailingTruncatedAndInvalidDownloadsEndInError) {
  const std::string body = Payload(100'000);
  server.Handle("/failing", test::FailingHandler(100, 500, std::nullopt, nullptr));
  // The connection closes after 5,000 of 100,000 bytes, which has to be reported as a broken
  // connection and not as a wrong size or digest.
  server.Handle(
      "/cut", [body](const TestRequest&) { return TestResponse{.Body = body, .CutAfter = 5000}; });
  ToolDef failing = FileTool(body, "/failing");
  ToolDef cut = FileTool(body, "/cut");
  // The three definitions need different ids, as one manager holds them all and keeps a state for
  // each.
  cut.Id = "ffprobe";
  ToolDef invalid = FileTool(body);
  invalid.Id = "python";
  // Plain http is accepted for loopback, which the test server uses, but not for another host, so
  // this definition is refused as invalid.
  invalid.Url = "http://example.invalid/x";
  auto manager = Make({failing, cut, invalid});
  EXPECT_THAT(manager->Install("ffmpeg").value_or(""), HasSubstr("500"));
  EXPECT_EQ(manager->Install("ffprobe"), "connection closed before the download finished");
  EXPECT_EQ(manager->Install("python"),
            "tool definition is not valid (needs https url and sha256)");
  EXPECT_EQ(manager->Install("nope"), "unknown tool 'nope'");
  // Each failed install leaves its own tool in the error state, and a later failure of another
  // tool does not reset it.
  for (const auto& status : manager->List()) {
    EXPECT_EQ(status.State, "error") << status.Id;
    EXPECT_FALSE(status.Installed) << status.Id;
  }
  EXPECT_TRUE(Leftovers(root).empty());
}

TEST_F(ToolManagerTest, CancelEndsASlowDownloadAndASecondStartIsRefused) {
  const std::string body = Payload(50'000);
  // HEAD is answered at once, so the install gets as far as the GET, whose body is then held back
  // for 30 seconds.
  server.Handle("/slow", [body](const TestRequest& r) {
    TestResponse response{.Body = body, .BodyDelay = std::chrono::seconds(30)};
    if (r.Method == "HEAD") response.BodyDelay = {};
    return response;
  });
  auto manager = Make({FileTool(body, "/slow")});
  // StartInstall returns as soon as the run has begun and tells whether it was accepted. While it
  // runs, a second start gives false and Install gives an error instead of waiting.
  ASSERT_TRUE(manager->StartInstall("ffmpeg"));
  EXPECT_FALSE(manager->StartInstall("ffmpeg"));
  EXPECT_EQ(manager->Install("ffmpeg"), "install already running");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    manager->Cancel("ffmpeg");
  });
  // Wait for the started run through a second caller's view of its end.
  for (int i = 0; i < 200 && manager->List()[0].State != "error"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above waits at most 200 * 50 ms = 10 s, less than the 30 s delay, so the end seen
  // here cannot be that of a completed download.
  const auto status = manager->List()[0];
  EXPECT_EQ(status.State, "error");
  // A cancelled run has no state of its own: it ends in "error" with this text.
  EXPECT_EQ(status.Error, "cancelled");
  EXPECT_TRUE(Leftovers(root).empty());

  // The caller's own token cancels an Install it is waiting for.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  // That this call runs at all shows that the cancelled run has released the tool; otherwise it
  // would return "install already running".
  EXPECT_EQ(manager->Install("ffmpeg", stop.get_token()), "cancelled");

  // Ranged parts stop too.
  const std::string big = Payload(16 * kMiB);
  const auto ranged = test::StaticHandler({.Body = big, .Ranges = true});
  server.Handle("/slow-parts", [ranged](const TestRequest& r) {
    TestResponse response = ranged(r);
    // HEAD stays quick here as well, since the size and range support have to be known before
    // parts are requested.
    if (r.Method == "GET") response.BodyDelay = std::chrono::seconds(30);
    return response;
  });
  manager = Make({FileTool(big, "/slow-parts")});
  std::stop_source partsStop;
  // Stopping earlier could catch the install before its second part was sent, and the count of two
  // below would not hold.
  std::jthread partsStopper([&] {
    // Stop once both parts are under way.
    for (int i = 0; i < 200 && RangedGets(server.RequestsFor("/slow-parts")) < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    partsStop.request_stop();
  });
  EXPECT_EQ(manager->Install("ffmpeg", partsStop.get_token()), "cancelled");
  // Still two: the stopped parts are not requested again.
  EXPECT_EQ(RangedGets(server.RequestsFor("/slow-parts")), 2);
  EXPECT_TRUE(Leftovers(root).empty());
}

TEST_F(ToolManagerTest, ReinstallSwapsFoldersAndAFailedSwapKeepsTheOldOne) {
  // The archives differ only in the program's text, so reading that one file tells which version
  // is in place.
  const auto v1 = dir / "v1.zip";
  const auto v2 = dir / "v2.zip";
  testing::WriteArchive(
      v1, ArchiveKind::Zip,
      {{.Name = "piper/piper", .Content = "one"}, {.Name = "piper/voice.onnx", .Content = "v"}});
  testing::WriteArchive(
      v2, ArchiveKind::Zip,
      {{.Name = "piper/piper", .Content = "two"}, {.Name = "piper/voice.onnx", .Content = "v"}});
  const ToolDef first = ZipTool(v1, "/v1.zip");
  const ToolDef second = ZipTool(v2, "/v2.zip");

  auto manager = Make({first});
  ASSERT_EQ(manager->Install("piper"), std::nullopt);
  // A new manager on the same root with another definition plays the part of an update.
  manager = Make({second});
  ASSERT_EQ(manager->Install("piper"), std::nullopt);
  EXPECT_EQ(testing::ReadText(root / "piper/piper/piper"), "two");
  EXPECT_TRUE(Leftovers(root).empty());

  // Root is not stopped by permission bits, so the refused moves are injected.
  struct Case {
    std::string Label;
    // Decides by the source name which of the moves in a swap fails. Moving a ".backup-" folder
    // back matches neither rule, so putting the old tool back can succeed.
    std::function<bool(const stdfs::path& from, const stdfs::path& to)> Refuse;
  };
  // A swap moves the old folder aside and then the new one in. If the first move fails, the old
  // tool has not been touched; if the second fails, it has to be moved back from its backup.
  const std::vector<Case> cases = {
      {"old folder cannot be moved aside",
       [](const stdfs::path& from, const stdfs::path&) { return from.filename() == "piper"; }},
      {"new folder cannot be moved in",
       [](const stdfs::path& from, const stdfs::path&) {
         return from.filename().string().find(".install-") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    tools::ToolFileOps ops{.Rename = [&](const stdfs::path& from, const stdfs::path& to) {
      if (c.Refuse(from, to)) {
        // The same exception type that the real rename throws, with an error code whose text
        // appears in the expected message.
        throw stdfs::filesystem_error("rename", from, to,
                                      std::make_error_code(std::errc::device_or_resource_busy));
      }
      stdfs::rename(from, to);
    }};
    // The definition of "one" is installed over "two", so finding "two" afterwards proves that the
    // old folder survived.
    manager = Make({first}, ops);
    const auto error = manager->Install("piper");
    ASSERT_TRUE(error) << c.Label;
    EXPECT_EQ(*error,
              "cannot replace Piper: it is probably running or locked by an antivirus scan "
              "(Device or resource busy)")
        << c.Label;
    EXPECT_EQ(testing::ReadText(root / "piper/piper/piper"), "two") << c.Label;
    EXPECT_TRUE(Leftovers(root).empty()) << c.Label;
  }
}

TEST_F(ToolManagerTest, RefusedArchivesLeaveTheOldToolInPlace) {
  const auto good = dir / "good.zip";
  testing::WriteArchive(
      good, ArchiveKind::Zip,
      {{.Name = "piper/piper", .Content = "one"}, {.Name = "piper/voice.onnx", .Content = "v"}});
  auto manager = Make({ZipTool(good, "/good.zip")});
  ASSERT_EQ(manager->Install("piper"), std::nullopt);

  struct Case {
    std::string Label;
    std::vector<ArchiveItem> Items;
    std::string Error;
  };
  // Every archive has a correct digest and size, so it is refused for its contents. A required
  // file that exists but is empty counts as missing, and a link is refused even though its target
  // lies within the archive.
  const std::vector<Case> cases = {
      {"escaping entry",
       {{.Name = "piper/piper", .Content = "x"}, {.Name = "../../escaped", .Content = "x"}},
       "archive contains an unsafe path: ../../escaped"},
      {"link entry",
       {{.Name = "piper/piper", .Content = "x"},
        {.Name = "piper/voice.onnx", .Type = AE_IFLNK, .LinkTarget = "piper"}},
       "archive contains an unsafe path: piper/voice.onnx"},
      {"missing required file",
       {{.Name = "piper/piper", .Content = "x"}},
       "package is missing a required file: piper/voice.onnx"},
      {"empty required file",
       {{.Name = "piper/piper", .Content = "x"}, {.Name = "piper/voice.onnx"}},
       "package is missing a required file: piper/voice.onnx"},
      // Said once, as the archive's fault, not as a tool that is running.
      {"a file and a folder of one name",
       {{.Name = "piper/piper", .Content = "x"},
        {.Name = "piper/piper/voice.onnx", .Content = "v"}},
       "archive contains an unsafe path: piper/piper/voice.onnx"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto file = dir / ("bad" + std::to_string(n) + ".zip");
    testing::WriteArchive(file, ArchiveKind::Zip, c.Items);
    // The counter goes up only after its second use, so the file and the address carry the same
    // number, such as bad0.zip and /bad0.zip.
    manager = Make({ZipTool(file, "/bad" + std::to_string(n++) + ".zip")});
    EXPECT_EQ(manager->Install("piper"), c.Error) << c.Label;
    EXPECT_EQ(testing::ReadText(root / "piper/piper/piper"), "one") << c.Label;
    EXPECT_TRUE(Leftovers(root).empty()) << c.Label;
    // Two steps up from an install folder inside the root lead to the root's parent, so that is
    // where "../../escaped" would have landed.
    EXPECT_FALSE(stdfs::exists(root.parent_path() / "escaped")) << c.Label;
  }
}

TEST_F(ToolManagerTest, NpmTarballsLandByPackageAndPublishTheirVariables) {
  const auto lib = dir / "pw.tgz";
  // An npm tarball keeps its files below "package/". That prefix is replaced on install:
  // package/index.js has to end up at node_modules/playwright-core/index.js, while package/ffprobe
  // goes directly into the tool's folder.
  testing::WriteArchive(lib, ArchiveKind::TarGz,
                        {{.Name = "package/index.js", .Content = "module.exports = 1;"},
                         {.Name = "package/package.json", .Content = "{}"}});
  const auto program = dir / "probe.tgz";
  // The published ffprobe package carries its program without an execute bit.
  testing::WriteArchive(program, ArchiveKind::TarGz,
                        {{.Name = "package/ffprobe", .Content = "ELF", .Perm = 0644},
                         {.Name = "package/README.md", .Content = "r"}});
  // Serves the file under the tool's id and describes it. Size is left out, so the digest alone
  // vouches for the download.
  auto def = [&](const stdfs::path& file, std::string id, std::string entry) {
    const std::string bytes = testing::ReadText(file);
    server.ServeStatic("/" + id, {.Body = bytes});
    return ToolDef{.Id = id,
                   .Name = id,
                   .Url = server.Url("/" + id),
                   .Sha256 = crypto::Sha256Hex(bytes),
                   .Kind = "npm-tgz",
                   .EntryPoint = std::move(entry)};
  };
  ToolDef playwright = def(lib, "playwright-core", "node_modules/playwright-core/index.js");
  // The value is relative to the tool's folder; the resolver publishes it as the absolute path
  // checked below.
  playwright.Env = {{"PLAYWRIGHT_NODE_MODULES", "node_modules"}};
  const ToolDef ffprobe = def(program, "ffprobe", "ffprobe");
  auto manager = Make({playwright, ffprobe});
  EXPECT_EQ(manager->Install("playwright-core"), std::nullopt);
  EXPECT_EQ(manager->Install("ffprobe"), std::nullopt);

  EXPECT_EQ(manager->PlaywrightModulesDir(), (root / "playwright-core/node_modules").string());
  EXPECT_EQ(resolver.ExtraEnv()->at("PLAYWRIGHT_NODE_MODULES"),
            (root / "playwright-core/node_modules").string());
  // The archive gave the program mode 0644, so the install itself has to add the execute bit.
  EXPECT_TRUE(ExecutableResolver::IsExecutableFile((root / "ffprobe/ffprobe").string()));
  // These are the folders that hold each entry point, not the tools' top folders: index.js lies
  // two levels down, ffprobe directly in its folder.
  EXPECT_EQ(
      manager->InstalledToolDirs(),
      (std::vector<std::string>{(root / "playwright-core/node_modules/playwright-core").string(),
                                (root / "ffprobe").string()}));

  const auto hostile = dir / "hostile.tgz";
  testing::WriteArchive(hostile, ArchiveKind::TarGz,
                        {{.Name = "package/ffprobe", .Content = "ELF"},
                         {.Name = "package/up", .Type = AE_IFLNK, .LinkTarget = "../../x"}});
  manager = Make({def(hostile, "ffprobe", "ffprobe")});
  EXPECT_EQ(manager->Install("ffprobe"), "npm archive contains an unsafe entry: package/up");
  EXPECT_EQ(testing::ReadText(root / "ffprobe/ffprobe"), "ELF");

  // A chain of links that together lead to the tools root and beyond.
  const auto chain = dir / "chain.tgz";
  // Each link has to be followed through the ones before it. b is the package folder itself, so a,
  // being "b/..", is the folder above it and already outside; a check of the text "b/.." alone
  // would see a path that stays inside. The install stops at a and never gets to key.
  testing::WriteArchive(chain, ArchiveKind::TarGz,
                        {{.Name = "package/ffprobe", .Content = "ELF2"},
                         {.Name = "package/b", .Type = AE_IFLNK, .LinkTarget = "."},
                         {.Name = "package/a", .Type = AE_IFLNK, .LinkTarget = "b/.."},
                         {.Name = "package/key", .Type = AE_IFLNK, .LinkTarget = "a/../secret"}});
  manager = Make({def(chain, "ffprobe", "ffprobe")});
  EXPECT_EQ(manager->Install("ffprobe"), "npm archive contains an unsafe entry: package/a");
  // The refused archive carries "ELF2", so "ELF" can only be the program installed earlier.
  EXPECT_EQ(testing::ReadText(root / "ffprobe/ffprobe"), "ELF");

  // A damaged tarball says so.
  testing::WriteText(dir / "damaged.tgz", "not a tarball at all");
  // The digest is that of the damaged bytes, so the download is accepted and the damage is found
  // on unpacking.
  manager = Make({def(dir / "damaged.tgz", "ffprobe", "ffprobe")});
  EXPECT_THAT(manager->Install("ffprobe").value_or(""), StartsWith("archive is damaged"));
}

// Two installs of one tool at once, as two processes would run them: the second waits for the
// first and both end well.
TEST_F(ToolManagerTest, TwoInstallsOfOneToolTakeTurns) {
  const std::string body = Payload(200'000);
  server.ServeStatic("/ffmpeg", {.Body = body});
  // Guards both flags. inSwap tells the test that the first install has reached its swap, and
  // release lets that install go on.
  std::mutex mu;
  std::condition_variable cv;
  bool inSwap = false, release = false;
  // Holds up only the move of the new folder into place, at which point the first install has
  // finished its download and still has the tool's lock.
  tools::ToolFileOps holding{.Rename = [&](const stdfs::path& from, const stdfs::path& to) {
    if (from.filename().string().find(".install-") != std::string::npos) {
      std::unique_lock lock(mu);
      inSwap = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    stdfs::rename(from, to);
  }};
  // Two managers share nothing in memory that would make them take turns on the install, so the
  // lock in the tools root has to do it, as between processes.
  auto first = Make({FileTool(body)}, holding);
  auto second = Make({FileTool(body)});
  // Starts with a text, so no value can only mean that Install ran and succeeded.
  std::optional<std::string> firstError = "not run", secondError = "not run";
  std::jthread a([&] { firstError = first->Install("ffmpeg"); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second install could start first and take the lock itself.
    cv.wait(lock, [&] { return inSwap; });
  }
  std::jthread b([&] { secondError = second->Install("ffmpeg"); });
  // The second install waits at the tool's lock, before it downloads anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The one request is that of the first install; 200,000 bytes are far below the size at which
  // parts are used.
  EXPECT_EQ(PlainGets(server.Requests()), 1);
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so the waiting install cannot miss it between testing the flag and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  // Both threads have to end before the error values they write are read.
  a.join();
  b.join();
  EXPECT_EQ(firstError, std::nullopt);
  EXPECT_EQ(secondError, std::nullopt);
  // The second install downloads again although the same version is now in place: Install does not
  // skip a current tool.
  EXPECT_EQ(PlainGets(server.Requests()), 2);
  EXPECT_EQ(testing::ReadText(root / "ffmpeg/ffmpeg"), body);
  EXPECT_TRUE(Leftovers(root).empty());
}

TEST_F(ToolManagerTest, StatusSourcesAndMarkers) {
  const std::string body = "binary";
  ToolDef ffmpeg = FileTool(body);
  ToolDef ffprobe = FileTool(body);
  ffprobe.Id = "ffprobe", ffprobe.FileName = "ffprobe";
  ToolDef lib = FileTool(body);
  lib.Id = "lib", lib.FileName = "lib.js";
  // Put there by hand, without a marker, so the tool counts as installed but its version is
  // unknown.
  testing::WriteText(root / "ffmpeg/ffmpeg", body);
  testing::WriteText(dir / "bin/ffprobe", "#!/bin/sh\n");
  testing::WriteText(dir / "bin/lib.js", "#!/bin/sh\n");
  // The execute bit makes both files eligible as programs, so lib.js is passed over for its name
  // and not for its mode.
  stdfs::permissions(dir / "bin/ffprobe", stdfs::perms::owner_all);
  stdfs::permissions(dir / "bin/lib.js", stdfs::perms::owner_all);
  auto manager = Make({ffmpeg, ffprobe, lib});

  auto status = manager->List();
  EXPECT_EQ(status[0].Source, "app");
  EXPECT_TRUE(status[0].Outdated) << "no marker";
  EXPECT_EQ(status[1].Source, "system");
  EXPECT_EQ(status[1].Path, (dir / "bin/ffprobe").string());
  EXPECT_EQ(status[2].Source, "none") << "only programs named by their entry are looked up";

  // Rewrites the marker with blanks around it and the digest in capitals. The same manager is then
  // asked again, which shows that the marker is read anew and not remembered from the first List.
  fs::AtomicReplace(
      root / "ffmpeg/.sha256", "  " + [&] {
        std::string upper = ffmpeg.Sha256;
        for (char& ch : upper)
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return upper;
      }() + "\n");
  EXPECT_FALSE(manager->List()[0].Outdated) << "marker compared ignoring case and blanks";
}

TEST_F(ToolManagerTest, TargetFolderToolCountsAsCurrentBySize) {
  const std::string body = Payload(1000);
  server.ServeStatic("/model", {.Body = body});
  ToolDef model = FileTool(body, "/model");
  model.Id = "bg-model", model.FileName = "u2net_human_seg.onnx";
  model.TargetDir = "%USERPROFILE%/.cache/hyperframes/background-removal/models";
  // HOME in the resolver's environment is the test folder, so %USERPROFILE% expands to it.
  const auto placed = dir / ".cache/hyperframes/background-removal/models/u2net_human_seg.onnx";
  // Fetched by the rendering tool itself: the right size counts as current.
  testing::WriteText(placed, std::string(1000, 'z'));
  auto manager = Make({model});
  const auto status = manager->List()[0];
  EXPECT_TRUE(status.Installed);
  EXPECT_EQ(status.Source, "app");
  EXPECT_FALSE(status.Outdated);
  // Counting as current does not stop an explicit install: the file is fetched and replaced.
  EXPECT_EQ(manager->Install("bg-model"), std::nullopt);
  EXPECT_EQ(testing::ReadText(placed), body);
  // The marker stays under the tools root, while the model itself lies in the target folder.
  EXPECT_EQ(testing::ReadText(root / "bg-model/.sha256"), model.Sha256);
  EXPECT_TRUE(manager->InstalledToolDirs().empty()) << "a model folder is not a program folder";
}

TEST_F(ToolManagerTest, StartUpCleansLeftoversAndRestoresAnOrphanedBackup) {
  // node has only a half-made install and a backup, as after a swap that broke off midway, so the
  // backup is moved back. ffmpeg has a current folder, so its backup is deleted.
  testing::WriteText(root / "node.install-aa/bin/node", "half");
  testing::WriteText(root / "node.backup-bb/bin/node", "old node");
  testing::WriteText(root / "ffmpeg/ffmpeg", "current");
  testing::WriteText(root / "ffmpeg.backup-cc/ffmpeg", "older");
  testing::WriteText(root / "node.0123.download", "partial");
  // Constructing the manager is enough; the clean-up does not wait for an install.
  auto manager = Make({});
  EXPECT_TRUE(Leftovers(root).empty());
  EXPECT_EQ(testing::ReadText(root / "node/bin/node"), "old node");
  EXPECT_EQ(testing::ReadText(root / "ffmpeg/ffmpeg"), "current");

  // Another process installing holds the root lock: clean-up keeps its hands off.
  testing::WriteText(root / "ffmpeg.9999.download", "in progress");
  // Kept until the end of the test, so the next manager starts while the root is in use.
  tools::ToolsRootLock busy(root, tools::ToolsRootLock::Mode::SharedWait);
  manager = Make({});
  EXPECT_TRUE(stdfs::exists(root / "ffmpeg.9999.download"));
}

TEST_F(ToolManagerTest, ManifestMergesCachesAndReloads) {
  const std::string body = "remote ffmpeg";
  ToolDef remote = FileTool(body);
  remote.Name = "Remote FFmpeg";
  ToolDef extra = FileTool(body);
  extra.Id = "extra";
  // Written with the same serializer that defines the manifest format, so the text can later be
  // compared with the cache byte for byte.
  const std::string manifest =
      JobsJson::Write(ToolManifest{.Tools = std::vector<ToolDef>{remote, extra}});
  server.ServeStatic("/manifest.json", {.Body = manifest});
  server.ServeStatic(
      "/v2.json",
      {.Body = JobsJson::Write(ToolManifest{.Schema = 2, .Tools = std::vector<ToolDef>{remote}})});

  // The built-in definitions describe a different body, so a catalog that was not merged can be
  // told apart.
  ToolDef builtIn = FileTool("x");
  ToolDef node = FileTool("x");
  node.Id = "node";
  auto manager = Make({node, builtIn}, tools::RealFileOps(), server.Url("/v2.json"));
  EXPECT_FALSE(manager->RefreshCatalog());
  // A manifest with another schema is refused before it is cached, so it cannot take effect at a
  // later start.
  EXPECT_FALSE(stdfs::exists(root / "manifest.cache.json"));

  manager = Make({node, builtIn}, tools::RealFileOps(), server.Url("/manifest.json"));
  std::atomic<int> changes = 0;
  manager->Subscribe([&] { ++changes; });
  EXPECT_TRUE(manager->RefreshCatalog());
  EXPECT_EQ(changes.load(), 1);
  auto catalog = manager->Catalog();
  // ffmpeg keeps its place at index 1 with the remote definition, and extra is appended: 2 + 1 =
  // 3.
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog[1].Name, "Remote FFmpeg");
  EXPECT_EQ(catalog[2].Id, "extra");
  EXPECT_EQ(testing::ReadText(root / "manifest.cache.json"), manifest);

  // The cache is merged at the next start, without the network.
  manager = Make({node, builtIn});
  // This manager has no manifest address, so the third tool can only come from the cache file.
  EXPECT_EQ(manager->Catalog().size(), 3u);
  EXPECT_FALSE(manager->RefreshCatalog()) << "no manifest address";
}

TEST_F(ToolManagerTest, UnforcedRaisesAreThrottled) {
  auto manager = Make({});
  std::atomic<int> changes = 0;
  const int handle = manager->Subscribe([&] { ++changes; });
  // A subscriber that throws must neither keep the others from being called nor let its exception
  // out of Raise.
  manager->Subscribe([] { throw std::runtime_error("ignored"); });
  manager->Raise(true);
  // These follow the forced raise at once and fall within the throttle interval, so all 50 are
  // dropped.
  for (int i = 0; i < 50; ++i)
    manager->Raise(false);
  EXPECT_EQ(changes.load(), 1);
  // A forced raise ignores the interval, which is why a final state is never held back.
  manager->Raise(true);
  EXPECT_EQ(changes.load(), 2);
  manager->Unsubscribe(handle);
  manager->Raise(true);
  EXPECT_EQ(changes.load(), 2);
}

TEST(ToolTransferTest, DescribesBytesRateAndTimeLeft) {
  EXPECT_EQ(DescribeTransfer({.Received = 5 * kMiB,
                              .Total = 20 * kMiB,
                              .BytesPerSecond = 2.5 * kMiB,
                              .SecondsLeft = 6.0}),
            "5.0 MiB of 20.0 MiB, 2.5 MiB/s, 6 s left");
  // Total, rate and time left are not set, so their parts of the text are omitted.
  EXPECT_EQ(DescribeTransfer({.Received = kMiB}), "1.0 MiB");
}

TEST(NpmRegistryTest, SourcesAreAskedInNpmsOrderAndOnlyPermittedAddressesCount) {
  struct Case {
    std::string Label, Configured;
    std::vector<EnvironmentSnapshot::Variable> Env;
    std::optional<std::string> UserRc, GlobalRc;  // .npmrc contents; nullopt: no file
    std::optional<std::string> NpmSays;           // nullopt: no npm on PATH
    std::optional<std::string> Expected;
  };
  const std::string cfg = "https://config.invalid/", env = "https://env.invalid/",
                    user = "https://user.invalid/", global = "https://global.invalid/",
                    npm = "https://npm.invalid/";
  // Each of the first rows drops the source that won before and leaves the later ones filled, so
  // the result shows which source is next in line. The addresses all differ, which makes the
  // winner unmistakable. Other rows cover blanks, quotes, comments and sections, and addresses
  // that are passed over.
  const std::vector<Case> cases = {
      {"config.json first",
       " " + cfg + " ",
       {{"npm_config_registry", env}},
       "registry=" + user,
       "registry=" + global,
       npm,
       cfg},
      {"then the variable",
       "",
       {{"npm_config_registry", env}},
       "registry=" + user,
       "registry=" + global,
       npm,
       env},
      {"the variable in capitals",
       "",
       {{"NPM_CONFIG_REGISTRY", env}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       env},
      {"then the user's .npmrc",
       "",
       {},
       "; mirror\n registry = \"" + user + "\"\n",
       "registry=" + global,
       npm,
       user},
      {"then the global .npmrc", "", {}, "always-auth=true\n", "registry=" + global, npm, global},
      {"then npm", "", {}, std::nullopt, std::nullopt, npm, npm},
      {"a section's key is not npm's",
       "",
       {},
       "[x]\nregistry=" + user + "\n",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"plain http elsewhere is passed over",
       "http://config.invalid/",
       {{"npm_config_registry", "http://env.invalid/"}},
       "registry=" + user,
       std::nullopt,
       std::nullopt,
       user},
      {"loopback http",
       "",
       {},
       std::nullopt,
       std::nullopt,
       "http://127.0.0.1:4873/",
       "http://127.0.0.1:4873/"},
      {"nothing", "", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // Stands in for npm and prints the address. PATH holds only this bin folder, so without the
    // script no npm is found, whatever the machine has installed.
    if (c.NpmSays) dir.Write("bin/npm", "#!/bin/sh\necho '" + *c.NpmSays + "'\n");
    if (c.UserRc) dir.Write("home/.npmrc", *c.UserRc);
    if (c.GlobalRc) dir.Write("etc/npmrc", *c.GlobalRc);
    std::vector<EnvironmentSnapshot::Variable> vars = {{"PATH", (dir / "bin").string()},
                                                       {"HOME", (dir / "home").string()}};
    vars.insert(vars.end(), c.Env.begin(), c.Env.end());
    // The resolver, the process host and the lookup share one snapshot, so the machine's own npm
    // variables do not reach the test.
    auto snapshot = std::make_shared<EnvironmentSnapshot>(vars);
    ExecutableResolver resolver(snapshot);
    const ProcessHost host({.Environment = snapshot, .Resolver = &resolver});
    // The first global path does not exist, so the lookup has to go on to the second.
    EXPECT_EQ(tools::NpmRegistry({.Configured = c.Configured,
                                  .Environment = snapshot.get(),
                                  .GlobalConfigs = {dir / "missing/npmrc", dir / "etc/npmrc"},
                                  .Host = &host,
                                  .Resolver = &resolver}),
              c.Expected)
        << c.Label;
  }
}

TEST(NpmRegistryTest, WithoutARegistryTheInstallSaysWhereToSetOne) {
  testing::TempDir dir;
  ExecutableResolver resolver(std::make_shared<EnvironmentSnapshot>(
      std::vector<EnvironmentSnapshot::Variable>{{"PATH", (dir / "bin").string()}}));
  http::HttpClient client{http::HttpClientOptions{}};
  // Without a tool list the manager uses the built-in catalog, and without a registry its npm
  // tools have no address.
  ToolManager manager({.Root = dir / "tools", .Http = &client, .Resolver = &resolver});
  const auto error = manager.Install("node");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, tools::NoNpmRegistryMessage("Node.js 22"));
  EXPECT_THAT(*error, HasSubstr("\"NpmRegistry\" in config.json"));
  EXPECT_THAT(*error, HasSubstr("npm_config_registry"));
  EXPECT_THAT(*error, HasSubstr(".npmrc"));

  // The status says so before anything is tried, for every tool without a download here.
  for (const ToolStatus& status : manager.List()) {
    // The two reasons need different remedies: npm tools need a registry, the others an address
    // from the manifest.
    if (tools::IsNpmSourced(status.Id)) {
      EXPECT_EQ(status.Unavailable, tools::NoNpmRegistryMessage(status.Name)) << status.Id;
    } else {
      EXPECT_EQ(status.Unavailable, "no download of " + status.Name +
                                        " for this system yet: the tools manifest gives no "
                                        "verified address for it")
          << status.Id;
    }
  }
  // A definition with an address and a digest has no reason to be unavailable. Only List is
  // called, so nothing is requested from the address.
  ToolManager complete({.Root = dir / "tools2",
                        .Http = &client,
                        .Tools = std::vector<ToolDef>{{.Id = "ffmpeg",
                                                       .Name = "FFmpeg",
                                                       .Url = "https://example.invalid/ffmpeg",
                                                       .Sha256 = std::string(64, 'a'),
                                                       .FileName = "ffmpeg"}},
                        .Resolver = &resolver});
  EXPECT_EQ(complete.List().at(0).Unavailable, std::nullopt);
}

// Installs the npm-sourced built-ins for real from the machine's npm registry. Off unless
// WF_REAL_NPM_TOOLS=1; never run in CI.
TEST(ToolManagerRealNpmTest, InstallsTheNpmSourcedTools) {
  const char* enabled = ::getenv("WF_REAL_NPM_TOOLS");
  // The null test has to come first, as a std::string must not be built from a null pointer. The
  // skip also leaves the test, so nothing below it runs.
  if (enabled == nullptr || std::string(enabled) != "1") GTEST_SKIP() << "WF_REAL_NPM_TOOLS=1";
  testing::TempDir dir;
  ExecutableResolver resolver(EnvironmentSnapshot::Process());
  const ProcessHost processes({.Resolver = &resolver});
  const auto registry = tools::NpmRegistry({.Environment = EnvironmentSnapshot::Process().get(),
                                            .Host = &processes,
                                            .Resolver = &resolver});
  ASSERT_TRUE(registry) << "npm config get registry";
  http::HttpClient client({.TimeoutCovers = http::TimeoutScope::UntilHeaders,
                           .AutomaticDecoding = false,
                           .MaxConnectionsPerHost = 16});
  ToolManager manager({.Root = dir / "tools",
                       .Http = &client,
                       .BuiltIns = {.NpmRegistry = *registry},
                       .Resolver = &resolver});
  for (const char* id : {"node", "ffmpeg", "ffprobe", "playwright-core"})
    EXPECT_EQ(manager.Install(id), std::nullopt) << id;
  for (const auto& status : manager.List()) {
    // The other built-ins were not installed here, so nothing is expected of them.
    if (tools::IsNpmSourced(status.Id)) {
      EXPECT_EQ(status.Source, "app") << status.Id;
      EXPECT_FALSE(status.Outdated) << status.Id;
      // Its entry point is a JavaScript file that is loaded and not started, so it needs no
      // execute bit.
      if (status.Id != "playwright-core") {
        EXPECT_TRUE(ExecutableResolver::IsExecutableFile(status.Path.value_or(""))) << status.Id;
      }
    }
  }
}

}  // namespace
}  // namespace wf
