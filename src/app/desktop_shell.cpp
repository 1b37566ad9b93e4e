#include "app/desktop_shell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <utility>

#include "app/app_server.h"
#include "app/interrupt_watcher.h"
#include "base/fs/fs.h"
#include "platform/detached_start.h"
#include "platform/executable_resolver.h"
#include "platform/single_instance.h"

namespace wf {
namespace {

bool Vietnamese(const std::string& language) {
  return language == "vi";
}

// Runs one dialog program to its end; the text goes in as an argument or on standard input.
void RunDialog(const ResolvedCommand& command, std::vector<std::string> args,
               const std::string& input, const EnvironmentSnapshot& environment) {
  try {
    StartDetached({.Command = command, .Args = std::move(args), .Input = input, .WaitForEnd = true},
                  environment);
  } catch (const std::system_error&) {
    // The text is already on standard error.
  }
}

// Whether GTK has a display to open: a local X display whose socket is missing (no X server on
// it) is not worth loading GTK for; any other display is left to GTK to try.
bool GtkReachable(const EnvironmentSnapshot& environment) {
  auto display = environment.GetNonEmpty("DISPLAY");
  if (!display) return environment.GetNonEmpty("WAYLAND_DISPLAY").has_value();
  if (display->size() < 2 || (*display)[0] != ':') return true;
  std::string number = display->substr(1, display->find('.') - 1);
  return std::filesystem::exists("/tmp/.X11-unix/X" + number);
}

// The server over the composition root's services.
struct HostServer {
  explicit HostServer(AppHost& host)
      : app_(host,
             {.Port = 0,
              .Token = server::AccessCheck::ChooseToken(host.Environment->Get("WRENFOLD_TOKEN"))}) {
  }

  DesktopServer Hooks() {
    return {.Start = [this] { app_.Start(); },
            .OpenAddress = [this] { return app_.OpenAddress(); },
            .Stop = [this] { app_.Stop(); }};
  }

 private:
  AppServer app_;
};

}  // namespace

std::string DesktopTexts::SecondStart(const std::string& language) {
  return Vietnamese(language)
             ? "Wrenfold đang chạy rồi (cùng thư mục jobs). Hãy dùng cửa sổ đang mở."
             : "Wrenfold is already running (same jobs folder). Use the open window.";
}

std::string DesktopTexts::ServerStart(const std::string& language, const std::string& error) {
  return (Vietnamese(language) ? "Không khởi động được máy chủ nội bộ: "
                               : "Could not start the local server: ") +
         error;
}

std::string DesktopTexts::WindowFailed(const std::string& language, const std::string& error) {
  if (Vietnamese(language))
    return "Không mở được cửa sổ (cần WebKitGTK 4.1):\n" + error +
           "\n\nCó thể chạy `wrenfold serve` để dùng trong trình duyệt.";
  return "Could not open the window (WebKitGTK 4.1 is required):\n" + error +
         "\n\nYou can run `wrenfold serve` to use it in a browser.";
}

std::string DesktopTexts::PageReloaded(const std::string& why) {
  return "wrenfold: the window's web process ended (" + why + "); the page was reloaded";
}

int RunDesktop(const DesktopOptions& options, DesktopServer& server) {
  std::string lockName = SingleInstance::LockName(options.JobsFolder);
  std::optional<SingleInstance> instance = SingleInstance::TryAcquire(options.LockFolder, lockName);
  if (!instance) {
    options.Notify(DesktopTexts::SecondStart(options.Language()));
    return 1;
  }

  try {
    server.Start();
  } catch (const std::exception& e) {
    // Whatever stopped the server, the user only has this box to learn of it.
    try {
      server.Stop();
    } catch (const std::exception&) {
    }
    options.Notify(DesktopTexts::ServerStart(options.Language(), e.what()));
    return 1;
  }

  WebViewSettings settings{
      .Title = "Wrenfold " + options.Version,
      .DataFolder = options.BrowserDataRoot / lockName,
      .DevTools = options.DevTools,
      .Address = server.OpenAddress(),
      .Icon = options.Icon,
      .Library = options.WebViewLibrary,
      .OnLoaded = options.OnLoaded,
      .OnReloaded =
          [note = options.Note, said = std::make_shared<bool>(false)](const std::string& why) {
            if (std::exchange(*said, true)) return;  // the window's thread only
            if (note) {
              note(DesktopTexts::PageReloaded(why));
            } else {
              std::cerr << DesktopTexts::PageReloaded(why) + "\n" << std::flush;
            }
          },
  };
  // Shared with the signal action, which may still be running when this function returns.
  auto window = std::make_shared<WebViewWindow>();
  std::string windowError;
  bool windowFailed = false;
  InterruptWatcher::SetFirstInterrupt([window] { window->Close(); },
                                      InterruptSignals::InterruptAndTerminate);
  // The window runs on the window thread; Run waits for it to close.
  try {
    window->Run(settings);
  } catch (const std::exception& e) {
    windowFailed = true;
    windowError = e.what();
  } catch (...) {
    windowFailed = true;
    windowError = "unknown error";
  }
  InterruptWatcher::ClearFirstInterrupt();

  server.Stop();
  if (windowFailed) {
    options.Notify(DesktopTexts::WindowFailed(options.Language(), windowError));
    return 1;
  }
  return 0;
}

void ShowMessageBox(const std::string& text, const EnvironmentSnapshot& environment,
                    std::ostream& err) {
  err << text << "\n" << std::flush;
  if (!environment.GetNonEmpty("DISPLAY") && !environment.GetNonEmpty("WAYLAND_DISPLAY")) return;
  // GTK first: it shows every language's text as it is (xmessage's fonts cannot).
  if (GtkReachable(environment) &&
      ShowMessageDialog("Wrenfold", text, environment.GetNonEmpty("DISPLAY")))
    return;
  ExecutableResolver resolver(std::make_shared<EnvironmentSnapshot>(environment));
  if (auto zenity = resolver.Resolve("zenity")) {
    RunDialog(*zenity, {"--warning", "--no-markup", "--title=Wrenfold", "--text=" + text}, "",
              environment);
  } else if (auto xmessage = resolver.Resolve("xmessage")) {
    // The text on standard input: as an argument, one starting with "-" would be an option.
    RunDialog(*xmessage,
              {"-title", "Wrenfold", "-center", "-buttons", "OK", "-default", "OK", "-file", "-"},
              text, environment);
  }
}

int RunDesktopApp(const CliOptions& options, AppHost& host, const HostEnvironment& where) {
  host.Approvals->SetHasUi(true);
  HostServer hostServer(host);
  DesktopServer server = hostServer.Hooks();
  std::filesystem::path icon = where.ProgramDir() / "wrenfold.ico";
  DesktopOptions desktop{
      .Version = host.Version,
      .JobsFolder = host.Config.JobsRoot,
      .LockFolder = SingleInstance::LockFolder(*host.Environment, host.DataDir),
      .BrowserDataRoot = std::filesystem::path(host.LocalDir) / "WebView",
      .Icon = icon,
      .DevTools = options.Has("devtools"),
      .Language = [&host] { return host.Prefs->Language(); },
      .Notify =
          [&host](const std::string& text) { ShowMessageBox(text, *host.Environment, std::cerr); },
  };
  return RunDesktop(desktop, server);
}

}  // namespace wf
