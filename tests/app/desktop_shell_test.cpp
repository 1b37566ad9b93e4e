/*
 * Drives the desktop mode through its failing starts: a lock already held, a server that throws, a
 * web view library that cannot be loaded. The server callbacks and the Notify callback append to
 * one event list, so a test can check the order of server steps and messages together. The tests
 * take the instance lock themselves, either to play the running program or to prove that a
 * finished run let it go. The message box is then tested with scripted dialog programs, and the
 * last test runs the built program and reads its output and exit code.
 */
#include "app/desktop_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/single_instance.h"
#include "program_runner.h"
#include "support/test_files.h"

namespace wf {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Records what the desktop mode does to its server and shows the user, in order.
struct Recorder {
  std::vector<std::string> Events;
  std::string FailStart;  // when set, Start throws with this message

  // The callbacks capture this recorder by address, so it must outlive the returned server and
  // stay where it is.
  DesktopServer Server() {
    return {.Start =
                [this] {
                  // Recorded before the throw, so a failed start still leaves "start" in the list.
                  Events.push_back("start");
                  if (!FailStart.empty())
                    throw std::system_error(EADDRINUSE, std::generic_category(), FailStart);
                },
            .OpenAddress = [] { return std::string("http://127.0.0.1:9/?t=token"); },
            .Stop = [this] { Events.push_back("stop"); }};
  }
};

// Each fixture has its own temporary folder, so the locks of one test or loop pass cannot meet
// those of another.
struct DesktopFixture {
  TempDir Dir;
  Recorder Record;
  std::string Language = "en";

  // The Language and Notify callbacks point back into the fixture. Language is read when called,
  // so a change made after this call still takes effect.
  DesktopOptions Options() {
    return {.Version = "1.2.3",
            .JobsFolder = Dir / "jobs",
            .LockFolder = Dir / "runtime",
            .BrowserDataRoot = Dir / "local/WebView",
            .Language = [this] { return Language; },
            .Notify = [this](const std::string& text) { Record.Events.push_back("box: " + text); },
            // Stands in for a machine without WebKitGTK.
            .WebViewLibrary = "libwf-no-such-webkit.so.0"};
  }
  // Answers 1 even when the server starts, because the web view library named in the options
  // cannot be loaded.
  int Run() {
    DesktopServer server = Record.Server();
    return RunDesktop(Options(), server);
  }
};

TEST(DesktopShellTest, TextsFollowTheLanguageExactlyVi) {
  struct Case {
    std::string Language;
    bool Vietnamese;
  };
  // Only the exact string "vi" selects Vietnamese: "VI" and "vi-VN" both get the English text, as
  // does an empty language.
  const Case cases[] = {{"vi", true}, {"en", false}, {"", false}, {"VI", false}, {"vi-VN", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DesktopTexts::SecondStart(c.Language),
              c.Vietnamese ? "Wrenfold đang chạy rồi (cùng thư mục jobs). Hãy dùng cửa sổ đang mở."
                           : "Wrenfold is already running (same jobs folder). Use the open window.")
        << c.Language;
    EXPECT_EQ(DesktopTexts::ServerStart(c.Language, "boom"),
              c.Vietnamese ? "Không khởi động được máy chủ nội bộ: boom"
                           : "Could not start the local server: boom");
    EXPECT_EQ(DesktopTexts::WindowFailed(c.Language, "boom"),
              c.Vietnamese ? "Không mở được cửa sổ (cần WebKitGTK 4.1):\nboom\n\n"
                             "Có thể chạy `wrenfold serve` để dùng trong trình duyệt."
                           : "Could not open the window (WebKitGTK 4.1 is required):\nboom\n\n"
                             "You can run `wrenfold serve` to use it in a browser.");
  }
}

TEST(DesktopShellTest, SecondStartOnTheSameJobsFolderIsRefusedBeforeTheServer) {
  for (std::string language : {"en", "vi"}) {
    DesktopFixture f;
    f.Language = language;
    std::filesystem::create_directories(f.Dir / "jobs");
    // The running instance names its folder with a trailing slash; still the same folder.
    auto running = SingleInstance::TryAcquire(
        f.Dir / "runtime", SingleInstance::LockName((f.Dir / "jobs").string() + "/"));
    // The lock is held by this variable until the end of the loop pass, so it covers both runs
    // below.
    ASSERT_TRUE(running);
    EXPECT_EQ(f.Run(), 1);
    // The box is the sole event: with neither "start" nor "stop", the refused run left the server
    // alone.
    EXPECT_THAT(f.Record.Events, ElementsAre("box: " + DesktopTexts::SecondStart(language)));

    // Another jobs folder runs beside it.
    DesktopOptions other = f.Options();
    // The lock folder stays the same, so only the lock name made from the jobs folder keeps the
    // two instances apart.
    other.JobsFolder = f.Dir / "other-jobs";
    DesktopServer server = f.Record.Server();
    f.Record.Events.clear();
    // This run fails too, but at the window. Its first event, "start", shows that it got past the
    // lock.
    EXPECT_EQ(RunDesktop(other, server), 1);
    EXPECT_EQ(f.Record.Events.front(), "start");
  }
}

TEST(DesktopShellTest, ServerThatCannotStartIsShownAndReleasesTheLock) {
  DesktopFixture f;
  f.Record.FailStart = "bind 127.0.0.1:0";
  EXPECT_EQ(f.Run(), 1);
  ASSERT_EQ(f.Record.Events.size(), 3u);
  EXPECT_EQ(f.Record.Events[0], "start");
  // Stop is called even after Start threw, so a server's Stop must cope with a start that did not
  // finish.
  EXPECT_EQ(f.Record.Events[1], "stop");
  // Only the beginning is compared, because std::system_error adds the system's own error text
  // after the given message.
  EXPECT_THAT(f.Record.Events[2], StartsWith("box: Could not start the local server: bind"));
  // Taking the lock again succeeds only if the failed run released it.
  EXPECT_TRUE(
      SingleInstance::TryAcquire(f.Dir / "runtime", SingleInstance::LockName(f.Dir / "jobs")));
}

TEST(DesktopShellTest, MissingWebKitIsShownAfterTheServerStopped) {
  for (std::string language : {"en", "vi"}) {
    DesktopFixture f;
    f.Language = language;
    EXPECT_EQ(f.Run(), 1);
    ASSERT_EQ(f.Record.Events.size(), 3u);
    EXPECT_EQ(f.Record.Events[0], "start");
    EXPECT_EQ(f.Record.Events[1], "stop");
    // The first 20 bytes come before the reason, so the empty reason passed here does not matter;
    // in English they are "Could not open the w".
    EXPECT_THAT(f.Record.Events[2],
                StartsWith("box: " + DesktopTexts::WindowFailed(language, "").substr(0, 20)));
    EXPECT_THAT(f.Record.Events[2], HasSubstr("WebKitGTK 4.1"));
    EXPECT_THAT(f.Record.Events[2], HasSubstr("libwf-no-such-webkit.so.0"));
    EXPECT_THAT(f.Record.Events[2], HasSubstr("`wrenfold serve`"));
    EXPECT_TRUE(
        SingleInstance::TryAcquire(f.Dir / "runtime", SingleInstance::LockName(f.Dir / "jobs")));
  }
}

// A dialog program that records its arguments and standard input.
void WriteDialog(const TempDir& dir, const std::string& name) {
  // The script writes its files beside itself, one argument per line. It calls cat by full path
  // because the test's PATH holds only this bin folder.
  dir.Write("bin/" + name,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
            "/bin/cat > \"$0.input\"\n");
}

// A display with no X server behind it (no other test's Xvfb can hold that number): GTK cannot
// show the box, so the dialog programs do.
TEST(DesktopShellTest, MessageBoxGoesToStandardErrorAndToADialogWhereADisplayExists) {
  // The tags, the entity and the line break must arrive unchanged, which shows that no dialog
  // treats the text as markup.
  const std::string text = "Could not start: <b>&amp;</b>\nsecond line";
  struct Case {
    std::string Name;
    std::optional<std::string> Display;
    std::vector<std::string> Programs;
    std::string Expected;  // which dialog ran, with what
  };
  // Expected is the program's name, its arguments one per line, a "|" and then its standard input.
  // Zenity gets the text as an argument, so nothing follows its "|"; xmessage gets it after the
  // "|".
  const Case cases[] = {
      {"no display", std::nullopt, {"zenity", "xmessage"}, ""},
      {"zenity first",
       ":59999",
       {"zenity", "xmessage"},
       "zenity\n--warning\n--no-markup\n--title=Wrenfold\n--text=" + text + "\n|"},
      {"xmessage reads stdin",
       ":59999",
       {"xmessage"},
       "xmessage\n-title\nWrenfold\n-center\n-buttons\nOK\n-default\nOK\n-file\n-\n|" + text},
      {"no dialog program", ":59999", {}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    for (const std::string& program : c.Programs)
      WriteDialog(dir, program);
    EnvironmentSnapshot environment({{"PATH", (dir / "bin").string()}});
    environment = environment.With("DISPLAY", c.Display);
    std::ostringstream err;
    // The dialog's files are read right after this returns, so the call has to wait for the dialog
    // to finish.
    ShowMessageBox(text, environment, err);
    EXPECT_EQ(err.str(), text + "\n") << c.Name;
    std::string ran;
    for (const std::string& program : c.Programs) {
      // A program that did not run left no file. With both installed, only zenity may appear in
      // the result.
      if (!std::filesystem::exists(dir / ("bin/" + program + ".args"))) continue;
      ran += program + "\n" + testing::ReadText(dir / ("bin/" + program + ".args")) + "|" +
             testing::ReadText(dir / ("bin/" + program + ".input"));
    }
    EXPECT_EQ(ran, c.Expected) << c.Name;
  }
}

// The built program without a display: the messages reach standard error, the exit code is 1.
TEST(DesktopShellTest, ProgramWithoutADisplayRefusesSecondStartAndReportsTheWindow) {
  testing::ProgramSandbox sandbox;
  std::filesystem::path jobs = sandbox.Dir() / "jobs";
  std::filesystem::create_directories(jobs);

  testing::ProgramResult alone = sandbox.Run({"app", "--jobs", jobs.string()});
  EXPECT_EQ(alone.Code, 1);
  // Between the two texts: no display, or, where WebKitGTK is missing, the loader's reason.
  EXPECT_THAT(alone.Err, StartsWith("Could not open the window (WebKitGTK 4.1 is required):\n"));
  EXPECT_THAT(alone.Err, EndsWith("\n\nYou can run `wrenfold serve` to use it in a browser.\n"));
  EXPECT_EQ(alone.Out, "");

  // Taken only after the first run has ended, since that run needs the same lock to get as far as
  // the window.
  auto running =
      SingleInstance::TryAcquire(sandbox.Dir() / "runtime", SingleInstance::LockName(jobs));
  ASSERT_TRUE(running);
  testing::ProgramResult second = sandbox.Run({"app", "--jobs", jobs.string()});
  EXPECT_EQ(second.Code, 1);
  // The whole error output is compared, so a window error printed besides the refusal would fail
  // here.
  EXPECT_EQ(second.Err, DesktopTexts::SecondStart("en") + "\n");
}

}  // namespace
}  // namespace wf
