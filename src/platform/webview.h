#pragma once

// WebViewWindow: one desktop window that shows a web page, over WebKitGTK 4.1 and GTK 3 loaded
// at run time (dlopen), so the program starts and its other commands work on a machine without
// them. Only the few documented C functions used here are declared, in webview.cpp.
//
// Run makes the window on the process's window thread, shows it and runs the GTK main loop there
// until the window is closed, blocking the caller meanwhile. Every GTK call of the process happens
// on that thread, which starts with the first window and lives until the process ends (GTK and
// WebKit cannot outlive the thread they started on). It inherits the signal mask of the first
// caller. A process may show one window at a time.
//
// Threads: Close may be called from any thread, before, during or after Run.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wf {

// The window could not be made: the library is missing, no display, ...
class WebViewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WebViewSettings {
  std::string Title;
  int Width = 1360;
  int Height = 880;
  int MinWidth = 960;
  int MinHeight = 640;
  bool Resizable = true;
  // Cookies, local storage and caches; created when missing.
  std::filesystem::path DataFolder;
  // Developer tools and the page's context menu, both or neither.
  bool DevTools = false;
  std::string Address;
  std::optional<std::filesystem::path> Icon;  // set only when the file exists
  // The library to load; tests name one that does not exist.
  std::string Library = "libwebkit2gtk-4.1.so.0";
  // Called on the window's thread each time a page finished loading, with its address and title.
  std::function<void(const std::string& address, const std::string& title)> OnLoaded;
  // Called on the window's thread each time the page's web process died and the page was
  // reloaded, with why it died: "crash" or "memory".
  std::function<void(const std::string& why)> OnReloaded;
};

// A message box over GTK 3, loaded at run time like the window: the caption, the warning icon, the
// text as plain text and one OK button, centred, no owner. Shown on the window thread; blocks the
// caller until it is dismissed. `display` (an X display name) is opened when GTK was not set up
// yet; nullopt: GTK's default. False when GTK cannot be loaded or the display cannot be opened.
bool ShowMessageDialog(const std::string& caption, const std::string& text,
                       const std::optional<std::string>& display,
                       const std::string& library = "libgtk-3.so.0");

class WebViewWindow {
 public:
  WebViewWindow();
  ~WebViewWindow();
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // Blocks until the window is closed. Throws WebViewError when the window cannot be made;
  // returns at once when Close came first.
  void Run(const WebViewSettings& settings);

  // Closes the window (from the window's thread, at its next turn).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wf
