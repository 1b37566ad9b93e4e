// The `update` command over a loopback release listing (in-process: only a test may let the
// updater fetch over plain http), and the start-up hook of the built program: a staged update
// installs itself before `app` or `serve` builds anything, and before no other command.

#include "app/update_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "app/host_test_env.h"
#include "app/program_runner.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "jobs/config/update_records.h"
#include "jobs/installers/updater.h"
#include "jobs/installers/updater_test_support.h"
#include "support/archive_builder.h"
#include "support/http_test_server.h"
#include "support/test_files.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;
using test::TestRequest;
using test::TestResponse;
using testing::TempDir;

constexpr std::string_view kPage = "https://example.test/releases/9.0.0";

// A listing of release `tag` whose assets are the archive and digest served under /dl/.
std::string Listing(const std::string& tag, const std::string& archiveUrl,
                    const std::string& digestUrl, const std::string& name) {
  json::Writer w;
  w.StartObject();
  w.Name("tag_name");
  w.String(tag);
  w.Name("body");
  w.String("Fixes.");
  w.Name("html_url");
  w.String(std::string(kPage));
  w.Name("assets");
  w.StartArray();
  for (const auto& [assetName, url] :
       {std::pair{name, archiveUrl}, {name + ".sha256", digestUrl}}) {
    w.StartObject();
    w.Name("name");
    w.String(assetName);
    w.Name("browser_download_url");
    w.String(url);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

struct UpdateFixture {
  TempDir Dir;
  test::HttpTestServer Server;
  std::unique_ptr<AppHost> Host;

  UpdateFixture() {
    Dir.Write("config/Wrenfold/config.json", R"({"UpdateFeedUrl": "off"})");
    Host = testing::CreateHostIn(Dir, "update", "app/wrenfold");
  }

  // The updater of the host, reading the loopback listing; `exe` is the program it believes runs.
  void UseLoopbackUpdater(const std::string& exe = "wrenfold") {
    stdfs::create_directories(Dir / "app");
    Host->Updater = std::make_shared<AppUpdater>(
        UpdaterOptions{.CurrentVersion = Host->Version,
                       .FeedUrl = Server.Url("/releases/latest"),
                       .Paths = {.BaseFolder = Dir / "app", .UpdatesRoot = Dir / "updates"},
                       .Http = &AppHost::DownloadHttp(),
                       .AllowLoopbackHttp = true,
                       .Host = {.Environment = std::make_shared<EnvironmentSnapshot>(),
                                .ExecutablePath = Dir / "app" / exe}});
  }

  void Publish(const std::string& tag) {
    const std::string name = ReleaseArchiveName(VersionFromTag(tag));
    const stdfs::path file = Dir / name;
    testing::WriteArchive(file, testing::ArchiveKind::Zip,
                          {{.Name = "wrenfold", .Content = "new program", .Perm = 0755}});
    const std::string bytes = testing::ReadText(file);
    Server.ServeStatic("/dl/" + name, {.Body = bytes});
    Server.ServeStatic("/dl/" + name + ".sha256", {.Body = crypto::Sha256Hex(bytes) + "\n"});
    PublishListing(
        Listing(tag, Server.Url("/dl/" + name), Server.Url("/dl/" + name + ".sha256"), name));
  }

  void PublishListing(std::string body, int status = 200) {
    Server.Handle("/releases/latest", [body, status](const TestRequest&) {
      return TestResponse{.Status = status, .Body = body};
    });
  }

  struct Outcome {
    int Code;
    std::string Out;
    std::string Err;
  };
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    std::ostringstream out, err;
    int code = RunUpdateCommand(CliOptions::Parse(args), *Host, out, err);
    return {code, out.str(), err.str()};
  }
};

TEST(UpdateCommand, SaysWhatTheListingOffersAndStagesOnlyWhenAskedTo) {
  UpdateFixture f;
  f.UseLoopbackUpdater();

  f.Publish("v1.2.3");
  auto same = f.Run({});
  EXPECT_EQ(same.Code, 0) << same.Err;
  EXPECT_EQ(same.Out, "up to date (1.2.3, latest 1.2.3)\n");

  f.Publish("v9.0.0");
  auto found = f.Run({});
  EXPECT_EQ(found.Code, 0) << found.Err;
  EXPECT_EQ(found.Out, "new version 9.0.0 available: " + std::string(kPage) +
                           " (wrenfold update --download to fetch it)\n");
  EXPECT_FALSE(ReadyFile::Read(f.Dir / "updates"));

  auto staged = f.Run({"--download"});
  EXPECT_EQ(staged.Code, 0) << staged.Err;
  EXPECT_EQ(staged.Out,
            "version 9.0.0 downloaded and verified; it installs the next time the app starts\n");
  auto ready = ReadyFile::Read(f.Dir / "updates");
  ASSERT_TRUE(ready);
  EXPECT_EQ(testing::ReadText(stdfs::path(ready->Dir) / "wrenfold"), "new program");
}

TEST(UpdateCommand, ACopyThatCannotUpdateItselfSaysSo) {
  UpdateFixture f;
  f.UseLoopbackUpdater("wrenfold-dev");
  f.Publish("v9.0.0");
  auto r = f.Run({});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "new version 9.0.0 available: " + std::string(kPage) +
                       " (wrenfold update --download to fetch it)\n"
                       "note: this copy cannot update itself: not running from wrenfold\n");
}

TEST(UpdateCommand, AFailedCheckIsReportedWithExitOne) {
  UpdateFixture f;
  f.UseLoopbackUpdater();
  f.PublishListing("", 503);
  auto r = f.Run({});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "update check failed: release check: HTTP 503\n");
}

// A copy of the built program in a folder of its own (no build tree above it), with release 9.0.0
// staged: the stand-in program as its "wrenfold".
struct InstalledCopy {
  testing::ProgramSandbox Box;
  stdfs::path Base = Box.Dir() / "app";
  stdfs::path Updates = Box.Dir() / "data/Wrenfold/updates";

  InstalledCopy() {
    stdfs::create_directories(Base);
    stdfs::copy_file(WF_PROGRAM, Base / "wrenfold");
    const stdfs::path files = Updates / "9.0.0" / "files";
    stdfs::create_directories(files);
    stdfs::copy_file(testing::StandInProgram(), files / "wrenfold");
    ReadyFile::Write(Updates, {.Version = "9.0.0", .Notes = "", .Url = "", .Dir = files.string()});
    // The new copy claims its trial as the real program does once its server is up.
    testing::WriteText(Base / "stand-in.txt", "confirm " + Updates.string() + " 9.0.0");
    // Nothing may reach out while the program runs.
    Box.Dir().Write("config/Wrenfold/config.json", R"({"UpdateFeedUrl": "off"})");
  }

  // Runs the copy; a run that does not end within 30 s is killed (a hook that did not fire
  // leaves `serve` running).
  testing::ProgramResult Run(const std::vector<std::string>& args, pid_t* pid = nullptr) {
    std::jthread guard;
    auto result = Box.Run(
        args, "",
        [&](pid_t child) {
          if (pid) *pid = child;
          guard = std::jthread([child](std::stop_token stop) {
            for (int i = 0; i < 300 && !stop.stop_requested(); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!stop.stop_requested()) ::kill(child, SIGKILL);
          });
        },
        (Base / "wrenfold").string());
    guard.request_stop();
    return result;
  }
};

TEST(UpdateStartup, OtherCommandsLeaveAStagedUpdateWhereItIs) {
  InstalledCopy copy;
  auto r = copy.Run({"version"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "wrenfold 0.4.3\n");
  EXPECT_TRUE(ReadyFile::Read(copy.Updates));
  EXPECT_FALSE(stdfs::exists(copy.Base / "started.json"));
}

TEST(UpdateStartup, AppAndServeInstallAStagedUpdateAndHandOverToTheNewCopy) {
  // Each with a switch of its own, which the new copy gets back.
  for (auto [command, option] :
       {std::pair<std::string, std::string>{"app", "--keep-console"}, {"serve", "--no-open"}}) {
    InstalledCopy copy;
    pid_t pid = 0;
    auto r = copy.Run({command, option}, &pid);
    EXPECT_EQ(r.Code, 0) << command << ": " << r.Err;
    EXPECT_EQ(r.Out, "") << command;
    auto start = testing::WaitForStart(copy.Base);
    ASSERT_TRUE(start) << command;
    EXPECT_EQ(start->Args,
              (std::vector<std::string>{command, option, "--after-update", std::to_string(pid)}));
    EXPECT_EQ(testing::ReadText(copy.Base / "wrenfold"),
              testing::ReadText(testing::StandInProgram()));
    EXPECT_FALSE(ReadyFile::Read(copy.Updates)) << command;
  }
}

}  // namespace
}  // namespace wf
