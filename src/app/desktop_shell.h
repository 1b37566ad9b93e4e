#pragma once

// The `app` mode: the web interface in a desktop window over the local server on a free port,
// one instance per jobs folder.
//
// RunDesktop, in order: takes the jobs folder's single-instance lock (a second start shows the
// second-start message and returns 1); starts the server (a failure shows the server-start
// message and returns 1); shows the window on a thread of its own and waits for it to close;
// stops the server (the shutdown sequence); when the window failed, shows the window message
// only then and returns 1; else returns 0. The lock is held until it returns. SIGINT and SIGTERM
// close the window, so a signal ends the mode through the same sequence.
//
// The console is left alone: on Linux a start from a file manager has no terminal window to
// release, and one from a terminal shares it with the shell (--keep-console changes nothing).
//
// Messages are message boxes only: the Notify callback, in the preferences' language read when
// the message is shown.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/app_host.h"
#include "app/cli_options.h"
#include "platform/environment.h"
#include "platform/webview.h"

namespace wf {

// The local server as the desktop mode drives it. Start throws when the server cannot serve;
// OpenAddress is read after Start; Stop runs the shutdown sequence (watcher, jobs, server).
struct DesktopServer {
  std::function<void()> Start;
  std::function<std::string()> OpenAddress;
  std::function<void()> Stop;
};

struct DesktopOptions {
  std::string Version;
  std::filesystem::path JobsFolder;  // the single-instance lock is named from it
  std::filesystem::path LockFolder;
  // The window's browser data lives in <BrowserDataRoot>/<lock name>, so instances on different
  // jobs folders never share cookies or storage.
  std::filesystem::path BrowserDataRoot;
  std::optional<std::filesystem::path> Icon;
  bool DevTools = false;
  std::function<std::string()> Language;
  std::function<void(const std::string& text)> Notify;
  std::string WebViewLibrary = WebViewSettings{}.Library;
  // Called on the window's thread each time a page finished loading.
  std::function<void(const std::string& address, const std::string& title)> OnLoaded;
  // Where the note that the page was reloaded after its web process died goes, once per window
  // however often it happens; null: standard error.
  std::function<void(const std::string& line)> Note;
};

// The messages, by the preferences' language: exactly "vi" is Vietnamese, anything else English.
struct DesktopTexts {
  static std::string SecondStart(const std::string& language);
  static std::string ServerStart(const std::string& language, const std::string& error);
  static std::string WindowFailed(const std::string& language, const std::string& error);
  // The console note (English, like every console line) after the page's web process died.
  static std::string PageReloaded(const std::string& why);
};

int RunDesktop(const DesktopOptions& options, DesktopServer& server);

// A message box: the text on `err`, then, where a display exists ($DISPLAY or $WAYLAND_DISPLAY),
// a dialog with the caption "Wrenfold" and one OK button, through zenity or else xmessage found
// on PATH, shown as plain text; waits until it is dismissed. No dialog program: `err` only.
void ShowMessageBox(const std::string& text, const EnvironmentSnapshot& environment,
                    std::ostream& err);

// `app` over the composition root.
int RunDesktopApp(const CliOptions& options, AppHost& host, const HostEnvironment& where);

}  // namespace wf
