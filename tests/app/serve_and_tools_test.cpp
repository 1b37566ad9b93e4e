// `tools` and `serve` through the built program, with every address on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "app/loopback_box.h"
#include "app/program_runner.h"
#include "app/server/server_test_support.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "jobs/config/jobs_json.h"
#include "jobs/config/music_records.h"
#include "jobs/config/tool_records.h"
#include "jobs/config/update_records.h"
#include "jobs/installers/updater_test_support.h"
#include "platform/process_test_util.h"
#include "support/http_test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using server::testing::Exchange;
using testing::ProgramSandbox;

// The plus sign and the slash have to be percent-encoded in a query, so this token shows whether
// the banner does it: they become %2B and %2F.
constexpr std::string_view kToken = "serve-token+/0123456789";

// A port that was free a moment ago (the configuration refuses port 0).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one at bind;
  // getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // The port is kept in network byte order and has to be turned round before it is used as a
  // number.
  return ntohs(addr.sin_port);
}

// A sandbox whose feed and tools manifest are on a loopback server.
struct LoopbackBox : testing::LoopbackBox {
  LoopbackBox() : testing::LoopbackBox(kToken) {}
};

TEST(ToolsCommand, InstallsWithProgressThenLists) {
  LoopbackBox l;
  // 300,000 bytes are under one megabyte, so the first line says 0 MB, while the list, with one
  // decimal, says 0.3 MB.
  const std::string body(300'000, 'x');
  l.Server.ServeStatic("/files/ffmpeg", {.Body = body});
  // The hash and the size are computed from the served body, so the download agrees with its
  // manifest entry.
  ToolDef ffmpeg{.Id = "ffmpeg",
                 .Name = "FFmpeg",
                 .Url = l.Server.Url("/files/ffmpeg"),
                 .Sha256 = crypto::Sha256Hex(body),
                 .Size = static_cast<int64_t>(body.size()),
                 .Kind = "file",
                 .FileName = "ffmpeg"};
  l.Server.ServeStatic(
      "/tools/manifest.json",
      {.Body = JobsJson::Write(ToolManifest{.Tools = std::vector<ToolDef>{ffmpeg}})});

  // One id is known and one is not. The exit code is 1 for the whole run, yet the known tool must
  // still be installed, and the unknown one gets its own FAILED line.
  auto r = l.Box.Run({"tools", "install", "ffmpeg", "nope"});
  EXPECT_EQ(r.Code, 1) << r.Err;
  const std::string tools = l.Box.Dir().Str() + "/tools";
  // Piped output: the fixed lines, and between them only carriage-return progress segments.
  ASSERT_TRUE(r.Out.starts_with("ffmpeg: downloading 0 MB\u2026\n")) << r.Out;
  // The carriage return takes the cursor back to the start of the line, so the final text is
  // written over the progress.
  std::string installed = "\rffmpeg: installed -> " + tools + "/ffmpeg/ffmpeg\n";
  size_t end = r.Out.find(installed);
  ASSERT_NE(end, std::string::npos) << r.Out;
  std::string progress = r.Out.substr(std::string("ffmpeg: downloading 0 MB\u2026\n").size());
  // Cuts the text off where the installed line begins. The difference of the two sizes is how much
  // was removed in front, 28 bytes as the ellipsis takes three in UTF-8. With the installed line
  // at 100, for example, 100 - 28 = 72 bytes of progress remain.
  progress.resize(end - (r.Out.size() - progress.size()));
  for (std::string_view segment : text::Split(progress, '\r')) {
    if (segment.empty()) continue;
    EXPECT_TRUE(segment.starts_with("ffmpeg: ") && segment.ends_with("%   ")) << segment;
    EXPECT_EQ(segment.find("MiB"), std::string::npos) << "no rate when piped";
  }
  EXPECT_NE(r.Out.find("nope: downloading 0 MB\u2026\n\rnope: FAILED: "), std::string::npos)
      << r.Out;
  EXPECT_EQ(testing::ReadText(tools + "/ffmpeg/ffmpeg"), body);

  auto list = l.Box.Run({"tools"});
  EXPECT_EQ(list.Code, 0) << list.Err;
  EXPECT_NE(list.Out.find("ffmpeg   OK      app        0.3 MB  " + tools + "/ffmpeg/ffmpeg\n"),
            std::string::npos)
      << list.Out;
  // node is not in the served manifest, so this row shows that the built-in tools are listed
  // beside the served ones.
  EXPECT_NE(list.Out.find("node     missing none      49.3 MB  -\n"), std::string::npos)
      << list.Out;
  EXPECT_TRUE(list.Out.ends_with("folder: " + tools + "\n"));

  // An unknown subcommand still asks the manifest first.
  size_t asked = l.Server.RequestsFor("/tools/manifest.json").size();
  auto usage = l.Box.Run({"tools", "frob"});
  EXPECT_EQ(usage.Code, 2);
  EXPECT_EQ(usage.Err, "tools: list | install <id|all> | manifest\n");
  EXPECT_EQ(l.Server.RequestsFor("/tools/manifest.json").size(), asked + 1);
}

TEST(ToolsCommand, ManifestPrintsTheBuiltInsOnly) {
  LoopbackBox l;
  auto r = l.Box.Run({"tools", "manifest"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto manifest = JobsJson::Read<ToolManifest>(r.Out);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Schema, 1);
  // The number of built-in tools and the first of them are pinned, so adding a tool means changing
  // this test.
  ASSERT_EQ(manifest->Tools->size(), 9u);
  EXPECT_EQ((*manifest->Tools)[0].Id, "node");
  // The program's own bundles are published beside the configured manifest.
  bool besideManifest = false;
  for (const ToolDef& tool : *manifest->Tools)
    besideManifest |= tool.Url.starts_with(l.Server.Url("/tools/"));
  // One tool published beside the configured manifest is enough; the others may have addresses
  // elsewhere.
  EXPECT_TRUE(besideManifest);
}

TEST(MusicCommand, ListsGetsAndPicksFromTheLibrary) {
  LoopbackBox l;
  const std::string bytes = "ID3 calm track bytes";
  MusicIndex index{.Schema = 1, .Revision = "r7", .License = {.PoweredBy = "Tracks by Someone"}};
  // The numbers show the rounding: the duration of 61.6 is listed as 62s, and 92.5 BPM is listed
  // as it is but becomes 93 in the answer to `pick`.
  index.Tracks = {MusicTrack{.Id = "calm-01",
                             .Title = "Calm One",
                             .Moods = {"calm", "warm"},
                             .Bpm = 92.5,
                             .Duration = 61.6,
                             .OutroStart = 50,
                             .Energy = 0.4,
                             .File = "tracks/calm-01.mp3",
                             .Size = static_cast<int64_t>(bytes.size()),
                             .Sha256 = crypto::Sha256Hex(bytes)}};
  // The track is served at its File value taken relative to the folder of the index, and `get`
  // stores it under the same relative path in the music folder.
  l.Server.ServeStatic("/music-library/index.json", {.Body = JobsJson::Write(index)});
  l.Server.ServeStatic("/music-library/tracks/calm-01.mp3", {.Body = bytes});
  const std::string folder = l.Box.Dir().Str() + "/data/Wrenfold/music";

  // The index sits beside the feed: "../music-library/index.json" against its address.
  auto list = l.Box.Run({"music"});
  EXPECT_EQ(list.Code, 0) << list.Err;
  EXPECT_EQ(list.Out,
            "calm-01                    92.5 BPM     62s          calm,warm                  "
            "      Calm One\n"
            "1 tracks, revision r7, folder " +
                folder + "\nTracks by Someone\n");

  auto get = l.Box.Run({"music", "get", "calm-01"});
  EXPECT_EQ(get.Code, 0) << get.Err;
  EXPECT_EQ(get.Out, folder + "/tracks/calm-01.mp3\n");
  EXPECT_EQ(l.Box.Run({"music", "get", "nope"}).Out, "not available\n");

  // The brief comes as separate arguments. It shares no word with the moods or the title, and the
  // one track there is must be picked all the same.
  auto pick = l.Box.Run({"music", "pick", "a", "quiet", "morning"});
  EXPECT_EQ(pick.Code, 0) << pick.Err;
  EXPECT_EQ(pick.Out, "calm-01  Calm One  (calm, warm, 93 BPM)\n");

  // Without any text there is nothing to match, so this is a usage error and not an empty answer.
  auto usage = l.Box.Run({"music", "pick"});
  EXPECT_EQ(usage.Code, 2);
  EXPECT_EQ(usage.Err, "music: list | get <id> | pick <brief text>\n");

  // The setting is trimmed before it is compared with "off". Asking for music then ends with 2,
  // unlike `update`, where "off" ends with 0.
  l.Box.Dir().Write("config/Wrenfold/config.json", R"({"MusicLibraryUrl": " off "})");
  auto off = l.Box.Run({"music"});
  EXPECT_EQ(off.Code, 2);
  EXPECT_EQ(off.Err, "music library disabled (config MusicLibraryUrl is \"off\")\n");
  l.Box.Dir().Write("config/Wrenfold/config.json",
                    R"({"MusicLibraryUrl": "http://example.com/i"})");
  // A plain http address that is not on loopback is refused for `version` too, a command that has
  // nothing to do with music.
  auto refused = l.Box.Run({"version"});
  EXPECT_EQ(refused.Code, 2);
  EXPECT_TRUE(refused.Err.starts_with("config: MusicLibraryUrl: ")) << refused.Err;
}

TEST(UpdateCommand, OffOrAFailedCheck) {
  LoopbackBox l;
  auto off = l.Box.Run({"update"});
  EXPECT_EQ(off.Code, 0);
  EXPECT_EQ(off.Out, "update check disabled (UpdateFeedUrl is \"off\")\n");
  // With the check off, no update request may go out. Loading the tools manifest is allowed, so
  // either there were no requests or all of them were for it.
  EXPECT_TRUE(l.Server.Requests().empty() ||
              l.Server.RequestsFor("/tools/manifest.json").size() == l.Server.Requests().size());
  // This replaces the config.json of the box, so the check is now on and goes to a path for which
  // this test sets up no answer.
  l.Box.Dir().Write("config/Wrenfold/config.json",
                    R"({"UpdateFeedUrl": ")" + l.Server.Url("/releases/latest") + R"("})");
  auto failed = l.Box.Run({"update"});
  EXPECT_EQ(failed.Code, 1);
  EXPECT_TRUE(failed.Err.starts_with("update check failed: ")) << failed.Err;
  EXPECT_EQ(failed.Out, "");
}

// Runs `serve` until `whileServing` returns, then Ctrl+C; the banner is read from its output.
struct Served {
  // Result is complete only after the program has ended, while Banner is what standard output held
  // once the program was up.
  testing::ProgramResult Result;
  std::string Banner;
};

Served Serve(ProgramSandbox& box, std::vector<std::string> args,
             const std::function<void(int port, pid_t pid)>& whileServing, int signal = SIGINT,
             std::string program = WF_PROGRAM) {
  int port = FreePort();
  // The command and the port go in front, so the arguments of a caller are options of `serve`.
  args.insert(args.begin(), {"serve", "--port", std::to_string(port)});
  Served served;
  served.Result = box.Run(
      args, "",
      [&](pid_t pid) {
        std::string out;
        // Polls for at most 500 times 10 ms, about 5 seconds. The jobs line is the third of the
        // banner, so once it has begun, the two lines before it are complete. If it never comes,
        // the callback still runs and the checks on the banner fail.
        for (int i = 0; i < 500 && out.find("\njobs:   ") == std::string::npos; ++i) {
          std::this_thread::sleep_for(10ms);
          out = testing::ReadText(box.Dir() / "stdout.txt");
        }
        served.Banner = out;
        // The signal is sent when the callback returns. A fatal assertion inside the callback only
        // leaves the callback, so the program is stopped in that case as well.
        whileServing(port, pid);
        ::kill(pid, signal);
      },
      std::move(program));
  return served;
}
// For callbacks that need no process id. The number of parameters of the lambda decides which of
// the two overloads a call takes.
Served Serve(ProgramSandbox& box, std::vector<std::string> args,
             const std::function<void(int port)>& whileServing, int signal = SIGINT,
             std::string program = WF_PROGRAM) {
  return Serve(
      box, std::move(args), [&](int port, pid_t) { whileServing(port); }, signal,
      std::move(program));
}

// The resident memory of a process, in bytes.
int64_t ResidentBytes(pid_t pid) {
  const std::string status = testing::ReadText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  // Six characters are skipped for "VmRSS:", stoll passes over the blanks after it, and the kernel
  // gives the value in units of 1024 bytes. So "VmRSS:   5120 kB" gives 5,242,880.
  return std::stoll(status.substr(at + 6)) * 1024;
}

// Builds the request text by hand, so that a test can leave the token out. The server is asked to
// close the connection after the answer.
std::string Get(const std::string& path, bool withToken = true) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (withToken) request += "X-Wrenfold-Token: " + std::string(kToken) + "\r\n";
  return request + "Connection: close\r\n\r\n";
}

// The callback only collects; the checks follow once the program has ended. Comparing the whole
// map means that a status added above needs its entry in the expected map.
TEST(ServeCommand, AnswersItsApiWithTheTokenAndStopsOnCtrlC) {
  LoopbackBox l;
  std::map<std::string, int> statuses;
  std::string doctor, sync, uploadBody;
  auto served = Serve(l.Box, {"--no-open"}, [&](int port) {
    for (const char* path : {"/api/health", "/api/tools", "/api/diagnostics", "/api/credentials",
                             "/api/preferences", "/api/music"})
      statuses[path] = Exchange(port, Get(path)).Status;
    statuses["no token"] = Exchange(port, Get("/api/tools", false)).Status;
    auto install = Exchange(port,
                            "POST /api/tools/nope/install HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "X-Wrenfold-Token: " +
                                std::string(kToken) + "\r\nContent-Length: 0\r\n\r\n");
    statuses["install unknown"] = install.Status;
    auto upload = [&](const std::string& query) {
      return Exchange(port, "POST /api/uploads" + query +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " +
                                std::string(kToken) + "\r\nContent-Length: 5\r\n\r\nhello");
    };
    // The name decodes to "../notes.txt". Just its last part may be kept, so the file must end up
    // in the folder of its upload token and not one level up.
    auto stored = upload("?name=..%2Fnotes.txt");
    statuses["upload"] = stored.Status;
    uploadBody = stored.Body;
    statuses["upload without name"] = upload("").Status;
    doctor = Exchange(port, Get("/api/doctor")).Body;
    sync =
        Exchange(port, "POST /api/skills-sync HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " +
                           std::string(kToken) + "\r\nContent-Length: 0\r\n\r\n")
            .Body;
  });
  EXPECT_EQ(served.Result.Code, 0) << served.Result.Err;
  std::map<std::string, int> expected = {{"/api/health", 200},      {"/api/tools", 200},
                                         {"/api/diagnostics", 200}, {"/api/credentials", 200},
                                         {"/api/preferences", 200}, {"/api/music", 200},
                                         {"no token", 403},         {"install unknown", 409},
                                         {"upload", 200},           {"upload without name", 400}};
  EXPECT_EQ(statuses, expected);
  EXPECT_NE(doctor.find(R"("skillsRoots":[")" + std::string(WF_SOURCE_DIR) + "/skills"),
            std::string::npos)
      << doctor;
  EXPECT_NE(sync.find(R"("enabled":true)"), std::string::npos) << sync;
  auto upload = json::Document::Parse(uploadBody);
  const std::string token(upload.Root()["token"].Str());
  EXPECT_EQ(upload.Root()["fileName"].Str(), "notes.txt");
  EXPECT_EQ(
      testing::ReadText(l.Box.Dir() / ("home/Wrenfold/jobs/.uploads/" + token + "/notes.txt")),
      "hello");
  // The feed is asked although the test sends just one sync request by hand, so this also counts a
  // request the program makes on its own at the start.
  EXPECT_GE(l.Server.RequestsFor("/feed/index.json").size(), 1u) << "sync at once and forced";

  // The banner: the open address with the token percent-encoded, the roots, the jobs folder.
  auto lines = text::Split(served.Banner, '\n');
  ASSERT_GE(lines.size(), 3u) << served.Banner;
  EXPECT_TRUE(lines[0].starts_with("Wrenfold 0.4.3 -> http://127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/?t=serve-token%2B%2F0123456789")) << lines[0];
  EXPECT_EQ(lines[1], "skills: " + std::string(WF_SOURCE_DIR) + "/skills, " + l.Box.Dir().Str() +
                          "/data/Wrenfold/skills");
  EXPECT_TRUE(lines[2].starts_with("jobs:   " + l.Box.Dir().Str() + "/home/")) << lines[2];
}

// An upload goes to its file as it arrives: the server's memory stays that of a few pieces
// whatever the size, the 200 MiB limit takes exactly 200 MiB and refuses one byte more, and a
// name too long for a file is shortened.
TEST(ServeCommand, UploadsStreamToTheirFileWithinTheLimit) {
  LoopbackBox l;
  // 200 times 1,048,576 bytes.
  constexpr int64_t kLimit = 209'715'200;
  int exact = 0, over = 0, longName = 0;
  int64_t before = 0, peak = 0;
  std::string storedName;
  auto served = Serve(l.Box, {"--no-open"}, [&](int port, pid_t pid) {
    const std::string head =
        "POST /api/uploads?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "X-Wrenfold-Token: " +
        std::string(kToken) +
        "\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Chunked, so the size is found while reading, not from a declared length.
    auto upload = [&](int64_t size) {
      server::testing::RawConnection c(port);
      c.Send(head);
      const std::string piece(1 << 20, 'x');
      // The size of a chunk is written in hexadecimal: 100000 is 1,048,576, the length of the
      // piece.
      const std::string chunk = "100000\r\n" + piece + "\r\n";
      int64_t sent = 0;
      // Sends whole pieces only. The limit takes exactly 200 rounds; one byte more also takes 200
      // and leaves that byte for the small chunk after the loop. Other sizes that are no multiple
      // of the piece would come out short.
      while (sent + static_cast<int64_t>(piece.size()) <= size) {
        c.Send(chunk);
        sent += static_cast<int64_t>(piece.size());
        // Memory is sampled at each 8 MiB while the upload runs, because a reading at the end
        // alone could miss a peak already given back.
        if ((sent >> 20) % 8 == 0) peak = std::max(peak, ResidentBytes(pid));
      }
      if (size > sent) c.Send("1\r\nx\r\n");
      // A chunk of size zero ends the body; until then the server has to expect more.
      c.Send("0\r\n\r\n");
      return c.ReadResponse().Status;
    };
    // Taken once the server is up and before the first upload, so the memory it needs anyway is
    // not counted.
    before = ResidentBytes(pid);
    exact = upload(kLimit);
    peak = std::max(peak, ResidentBytes(pid));
    over = upload(kLimit + 1);
    std::string han;
    // Each round adds one character of three bytes in UTF-8, so the decoded name has 300 bytes
    // before its extension.
    for (int i = 0; i < 100; ++i)
      han += "%E6%BC%A2";
    auto named = Exchange(port, "POST /api/uploads?name=" + han +
                                    ".png HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " +
                                    std::string(kToken) + "\r\nContent-Length: 2\r\n\r\nhi");
    longName = named.Status;
    if (named.Status == 200) {
      storedName = json::Document::Parse(named.Body).Root()["fileName"].Str();
    }
  });
  EXPECT_EQ(served.Result.Code, 0) << served.Result.Err;
  EXPECT_EQ(exact, 200);
  EXPECT_EQ(over, 413);
  // The growth must stay under 32 MiB, far less than the 200 MiB sent, so a server that held the
  // body in memory would fail.
  EXPECT_LT(peak - before, 32 << 20) << "before " << before << ", peak " << peak;
  EXPECT_EQ(longName, 200);
  // 83 characters of three bytes and the four of ".png" make 253. One more would make 256, above
  // the 255 bytes that common file systems allow. The cut falls between characters and keeps the
  // extension.
  EXPECT_EQ(storedName.size(), 83u * 3 + 4);
  EXPECT_TRUE(storedName.ends_with(".png"));
  // The refused upload left nothing behind; the stored one is whole.
  const auto uploads = l.Box.Dir().Path() / "home/Wrenfold/jobs/.uploads";
  // Three uploads were sent and two folders remain: the one of exactly the limit and the one with
  // the long name.
  ASSERT_EQ(fs::SortedListing(uploads).size(), 2u);
  int64_t stored = 0;
  for (const auto& folder : fs::SortedListing(uploads)) {
    for (const auto& file : fs::SortedListing(folder))
      stored = std::max<int64_t>(stored, static_cast<int64_t>(std::filesystem::file_size(file)));
  }
  // The largest stored file has to be the full upload; the other one holds just two bytes.
  EXPECT_EQ(stored, kLimit);
}

// The length is sent even for an empty body, so the server knows at once that nothing follows.
std::string Send(const std::string& method, const std::string& path, const std::string& body = "") {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wrenfold-Token: " + std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A job submitted over the API runs to its end; its view, log and files are served, and what it
// may not do is refused. A second start finds it in its folder.
TEST(ServeCommand, RunsAJobAndServesItsFiles) {
  LoopbackBox l;
  const std::string record = l.Box.Dir().Str() + "/opened.txt";
  // This script takes the place of the system's opener and writes down what it is asked to open.
  // It appends, because both the open and the reveal request may call it and the first line must
  // not be lost.
  l.Box.Dir().Write("bin/xdg-open", "#!/bin/sh\necho \"$@\" >> " + record + "\n");
  std::string id;
  std::map<std::string, int> statuses;
  std::string status, log, brief, preview;
  auto served = Serve(l.Box, {"--no-open"}, [&](int port) {
    auto submit = Exchange(
        port, Send("POST", "/api/jobs", R"({"runner": "fake", "prompt": "a page about owls"})"));
    ASSERT_EQ(submit.Status, 200) << submit.Body;
    id = json::Document::Parse(submit.Body).Root()["id"].Str();
    // The job runs in the background after the submit has been answered, so its status is polled.
    // What follows, such as the log and the cancel of an idle job, needs it to be finished.
    for (int i = 0; i < 500 && status != "Completed"; ++i) {
      std::this_thread::sleep_for(10ms);
      status =
          json::Document::Parse(Exchange(port, Get("/api/jobs/" + id)).Body).Root()["status"].Str();
    }
    log = Exchange(port, Get("/api/jobs/" + id + "/log")).Body;
    statuses["list"] = Exchange(port, Get("/api/jobs")).Status;
    statuses["refused request"] =
        Exchange(port, Send("POST", "/api/jobs", R"({"runner": "fake"})")).Status;
    statuses["empty request"] = Exchange(port, Send("POST", "/api/jobs")).Status;
    // Over HTTP an attachment is an upload token, never a path on this machine.
    statuses["local path"] =
        Exchange(port,
                 Send("POST", "/api/jobs",
                      R"({"runner": "fake", "prompt": "p", "attachments": ["/etc/hostname"]})"))
            .Status;
    statuses["unknown job"] = Exchange(port, Get("/api/jobs/nope")).Status;
    statuses["unknown brief"] = Exchange(port, Get("/api/jobs/nope/brief")).Status;
    brief = Exchange(port, Get("/api/jobs/" + id + "/brief")).Body;
    preview =
        Exchange(port, Send("POST", "/api/prompt-preview", R"({"prompt": "a page about owls"})"))
            .Body;
    statuses["preview unknown style"] =
        Exchange(port, Send("POST", "/api/prompt-preview", R"({"skill": "nope"})")).Status;
    // The page in output is served, but the session log in the job folder is not; its content is
    // reached through the log route above.
    statuses["file"] = Exchange(port, Get("/files/" + id + "/output/index.html")).Status;
    statuses["log file"] = Exchange(port, Get("/files/" + id + "/session.jsonl")).Status;
    statuses["cancel idle"] = Exchange(port, Send("POST", "/api/jobs/" + id + "/cancel")).Status;
    statuses["open page"] =
        Exchange(port, Send("POST", "/api/jobs/" + id + "/open?path=output/index.html")).Status;
    // The path leads out of the job folder, so it is answered like a file that does not exist.
    statuses["open outside"] =
        Exchange(port, Send("POST", "/api/jobs/" + id + "/open?path=../../x")).Status;
    statuses["reveal"] = Exchange(port, Send("POST", "/api/jobs/" + id + "/reveal")).Status;
    statuses["follow-up blank"] =
        Exchange(port, Send("POST", "/api/jobs/" + id + "/followup", R"({"message": " "})")).Status;
    auto model = [&](const std::string& body) {
      return Exchange(port, Send("POST", "/api/jobs/" + id + "/model", body));
    };
    // Blanks around a model name are accepted, one inside it is not. A body of null is accepted as
    // well, whereas submitting a job with an empty body is refused.
    statuses["model"] = model(R"({"model": " m2 "})").Status;
    statuses["model with a blank"] = model(R"({"model": "m 2"})").Status;
    statuses["model of an unknown agent"] = model(R"({"runner": "nope"})").Status;
    statuses["model null"] = model("null").Status;
    // The fork makes a second job, which is why the next start reports two loaded.
    statuses["fork"] = Exchange(port, Send("POST", "/api/jobs/" + id + "/fork?version=1")).Status;
    statuses["fork bad version"] =
        Exchange(port, Send("POST", "/api/jobs/" + id + "/fork?version=x")).Status;
  });
  EXPECT_EQ(served.Result.Code, 0) << served.Result.Err;
  EXPECT_EQ(status, "Completed");
  EXPECT_TRUE(log.starts_with(R"([{"kind":"job/created")")) << log.substr(0, 200);
  EXPECT_NE(brief.find(R"("prompt":"a page about owls")"), std::string::npos) << brief;
  EXPECT_NE(preview.find("a page about owls"), std::string::npos) << preview;
  std::map<std::string, int> expected = {{"list", 200},
                                         {"refused request", 400},
                                         {"local path", 400},
                                         {"empty request", 400},
                                         {"unknown job", 404},
                                         {"unknown brief", 404},
                                         {"model", 200},
                                         {"model with a blank", 400},
                                         {"model of an unknown agent", 400},
                                         {"model null", 200},
                                         {"preview unknown style", 400},
                                         {"file", 200},
                                         {"log file", 404},
                                         {"cancel idle", 409},
                                         {"open page", 200},
                                         {"open outside", 404},
                                         {"reveal", 200},
                                         {"follow-up blank", 400},
                                         {"fork", 200},
                                         {"fork bad version", 400}};
  EXPECT_EQ(statuses, expected);
  std::string opened = testing::ReadText(record);
  // The id and the rest of the path are compared up to the line feed, so the opener got the page
  // itself and not just its folder.
  EXPECT_NE(opened.find("/" + id + "/output/index.html\n"), std::string::npos) << opened;

  // A request to terminate stops it cleanly as well.
  auto again = Serve(
      l.Box, {"--no-open"}, [](int) {}, SIGTERM);
  EXPECT_EQ(again.Result.Code, 0);
  // The same box is started again, so the jobs are found from their folders alone. The refused
  // requests must have left no job behind, or the count would be higher than the job and its fork.
  EXPECT_NE(again.Banner.find(" (2 loaded)\n"), std::string::npos) << again.Banner;
}

TEST(ServeCommand, OpensTheBrowserWithAOneTimeCodeNeverTheToken) {
  LoopbackBox l;
  const std::string record = l.Box.Dir().Str() + "/opened.txt";
  l.Box.Dir().Write("bin/xdg-open", "#!/bin/sh\necho \"$@\" > " + record + "\n");
  std::string opened;
  auto served = Serve(l.Box, {}, [&](int port) {
    // The opener is started by the program on its own, so its record may appear only after the
    // banner; an empty text means it has not written yet.
    for (int i = 0; i < 500 && opened.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      opened = testing::ReadText(record);
    }
    // The code lets the browser in once: a cookie and a redirect to the page.
    std::string path = opened.substr(opened.find("/?code="));
    path.pop_back();  // the line feed
    // Both requests go without the token, so the code alone decides: the first gets the redirect,
    // the second is refused.
    auto first = Exchange(port, Get(path, false));
    EXPECT_EQ(first.Status, 302);
    EXPECT_EQ(Exchange(port, Get(path, false)).Status, 401) << "used once";
  });
  EXPECT_EQ(served.Result.Code, 0) << served.Result.Err;
  EXPECT_TRUE(opened.starts_with("http://127.0.0.1:")) << opened;
  EXPECT_EQ(opened.find(kToken), std::string::npos);
  // The percent-encoded token would slip past the search for the plain one. Its first part has no
  // character that needs encoding, so it is found in either form.
  EXPECT_EQ(opened.find("serve-token"), std::string::npos);
}

// An installed copy whose staged update cannot run (it ends at once, or is not executable): the
// start-up hook puts the old files back, the old program serves, and its update status says why.
TEST(ServeCommand, AnUpdateThatCannotRunIsUndoneAndTheOldProgramServes) {
  for (const bool executable : {true, false}) {
    LoopbackBox l;
    const stdfs::path base = l.Box.Dir() / "app";
    const stdfs::path updates = l.Box.Dir() / "data/Wrenfold/updates";
    const stdfs::path files = updates / "9.0.0/files";
    stdfs::create_directories(base);
    stdfs::create_directories(files);
    // The running program is a copy in a folder of its own, because the update replaces files
    // beside the program and must not touch the build.
    stdfs::copy_file(WF_PROGRAM, base / "wrenfold");
    stdfs::copy_file(testing::StandInProgram(), files / "wrenfold");
    // With read permission alone the new file can be put in place but not executed, which gives
    // the "Permission denied" reason instead of an exit code.
    if (!executable) stdfs::permissions(files / "wrenfold", stdfs::perms::owner_read);
    testing::WriteText(base / "stand-in.txt", "exit 127");
    // The ready file is what announces the staged version, so it is written after the files it
    // points to.
    ReadyFile::Write(updates, {.Version = "9.0.0", .Dir = files.string()});
    std::string status;
    auto served = Serve(
        l.Box, {"--no-open"}, [&](int port) { status = Exchange(port, Get("/api/update")).Body; },
        SIGINT, (base / "wrenfold").string());
    EXPECT_EQ(served.Result.Code, 0) << served.Result.Err;
    EXPECT_NE(served.Banner.find("\njobs:   "), std::string::npos) << served.Banner;
    const std::string reason = executable
                                   ? "the new version ended at once (exit code 127)"
                                   : "the new version could not be started: Permission denied";
    auto doc = json::Document::Parse(status);
    EXPECT_EQ(doc.Root()["undone"].Str(), "9.0.0: " + reason) << status;
    EXPECT_TRUE(doc.Root()["blocker"].IsNull()) << status;
    // The bytes are compared, so the old program must be back under its own name and not merely be
    // running.
    EXPECT_EQ(testing::ReadText(base / "wrenfold"), testing::ReadText(WF_PROGRAM));
    // The announcement has to be gone, or the next start would find the same failed update
    // waiting.
    EXPECT_FALSE(ReadyFile::Read(updates));
  }
}

// The browser the opener starts is the person's: it outlives `serve`, whichever way it ends.
TEST(ServeCommand, TheBrowserItOpensOutlivesIt) {
  for (int signal : {SIGINT, SIGTERM}) {
    LoopbackBox l;
    const std::string pidFile = l.Box.Dir().Str() + "/browser.pid";
    // Like a real opener: starts the browser in the background and ends at once.
    l.Box.Dir().Write("bin/xdg-open", "#!/bin/sh\n/bin/sh -c 'echo $$ > " + pidFile +
                                          ".part; /bin/mv " + pidFile + ".part " + pidFile +
                                          "; exec /bin/sleep 600' </dev/null >/dev/null 2>&1 &\n");
    // Stays 0 until the pid file has been read, which the assertion below relies on.
    pid_t browser = 0;
    auto served = Serve(
        l.Box, {},
        [&](int) {
          // The script writes to a .part file and then renames it, so once the file exists it
          // holds the whole number. The exec keeps the process id, so that number belongs to the
          // sleep that plays the browser.
          for (int i = 0; i < 500 && !std::filesystem::exists(pidFile); ++i)
            std::this_thread::sleep_for(10ms);
          browser = std::stoi(testing::ReadText(pidFile));
        },
        signal);
    // Must stop the test here: kill with a pid of 0 would signal the whole process group of the
    // test.
    ASSERT_GT(browser, 0);
    EXPECT_EQ(served.Result.Err, "") << "signal " << signal;
    // Checked after `serve` has ended. The sleep lasts 600 seconds, so it cannot have ended by
    // itself, and the kill below clears it away.
    EXPECT_FALSE(testing::IsGone(browser)) << "signal " << signal;
    ::kill(browser, SIGKILL);
  }
}

}  // namespace
}  // namespace wf
