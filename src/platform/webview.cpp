#include "platform/webview.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/dynlib/dynamic_library.h"

namespace wf {
namespace {

// The C interface of GTK 3, GLib and WebKitGTK 4.1 as their reference manuals document it. Every
// object is a pointer the program only passes back.
using Gboolean = int;
using Callback = void (*)();
struct GlibError {
  uint32_t Domain;
  int Code;
  char* Message;
};
constexpr int kGtkWindowToplevel = 0;
constexpr int kGtkWinPosCenter = 1;
constexpr int kWebKitLoadFinished = 3;
constexpr int kWebKitProcessTerminatedByApi = 2;

struct Api {
  Gboolean (*gtk_init_check)(int*, char***);
  void* (*gtk_window_new)(int);
  void (*gtk_window_set_title)(void*, const char*);
  void (*gtk_window_set_default_size)(void*, int, int);
  void (*gtk_widget_set_size_request)(void*, int, int);
  void (*gtk_window_set_position)(void*, int);
  void (*gtk_window_set_resizable)(void*, Gboolean);
  Gboolean (*gtk_window_set_icon_from_file)(void*, const char*, GlibError**);
  void (*gtk_container_add)(void*, void*);
  void (*gtk_widget_show_all)(void*);
  void (*gtk_widget_destroy)(void*);
  void (*gtk_main)();
  void (*gtk_main_quit)();
  void* (*webkit_website_data_manager_new)(const char*, ...);
  void* (*webkit_web_context_new_with_website_data_manager)(void*);
  void* (*webkit_web_view_new_with_context)(void*);
  void* (*webkit_web_view_get_settings)(void*);
  void (*webkit_settings_set_enable_developer_extras)(void*, Gboolean);
  void (*webkit_web_view_load_uri)(void*, const char*);
  const char* (*webkit_web_view_get_uri)(void*);
  const char* (*webkit_web_view_get_title)(void*);
  unsigned long (*g_signal_connect_data)(void*, const char*, Callback, void*, void*, int);
  unsigned (*g_idle_add)(Gboolean (*)(void*), void*);
  void (*g_object_unref)(void*);
  void (*g_error_free)(GlibError*);
};

// Loaded once per library name and never unloaded: GTK cannot be unloaded safely.
const Api& LoadApi(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, Api> loaded;  // guarded by mu
  std::lock_guard lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  Api api{};
  try {
    const DynamicLibrary library = DynamicLibrary::Open(name);
#define WF_BIND(symbol) library.Bind(api.symbol, #symbol)
    WF_BIND(gtk_init_check);
    WF_BIND(gtk_window_new);
    WF_BIND(gtk_window_set_title);
    WF_BIND(gtk_window_set_default_size);
    WF_BIND(gtk_widget_set_size_request);
    WF_BIND(gtk_window_set_position);
    WF_BIND(gtk_window_set_resizable);
    WF_BIND(gtk_window_set_icon_from_file);
    WF_BIND(gtk_container_add);
    WF_BIND(gtk_widget_show_all);
    WF_BIND(gtk_widget_destroy);
    WF_BIND(gtk_main);
    WF_BIND(gtk_main_quit);
    WF_BIND(webkit_website_data_manager_new);
    WF_BIND(webkit_web_context_new_with_website_data_manager);
    WF_BIND(webkit_web_view_new_with_context);
    WF_BIND(webkit_web_view_get_settings);
    WF_BIND(webkit_settings_set_enable_developer_extras);
    WF_BIND(webkit_web_view_load_uri);
    WF_BIND(webkit_web_view_get_uri);
    WF_BIND(webkit_web_view_get_title);
    WF_BIND(g_signal_connect_data);
    WF_BIND(g_idle_add);
    WF_BIND(g_object_unref);
    WF_BIND(g_error_free);
#undef WF_BIND
  } catch (const DynamicLibraryError& e) {
    throw WebViewError(e.what());
  }
  return loaded.emplace(name, api).first->second;
}

// Runs `work` on the process's window thread and waits for it; its exception is rethrown here.
// The thread is started at first use and never ends: GTK belongs to the thread that initialised
// it, and WebKit tears its main run loop down when that thread exits, which deadlocks inside
// WebKit when work of a just-closed page is still queued. Parked instead, the leftovers wait for
// the next window or the end of the process.
void RunOnWindowThread(std::function<void()> work) {
  struct Queue {
    std::mutex Mu;
    std::condition_variable Ready;
    std::deque<std::packaged_task<void()>> Tasks;  // guarded by Mu
  };
  // Never destroyed: the thread waits on it until the process ends.
  static Queue* const queue = [] {
    auto* q = new Queue;
    std::thread([q] {
      for (;;) {
        std::packaged_task<void()> task;
        {
          std::unique_lock lock(q->Mu);
          q->Ready.wait(lock, [q] { return !q->Tasks.empty(); });
          task = std::move(q->Tasks.front());
          q->Tasks.pop_front();
        }
        task();
      }
    }).detach();
    return q;
  }();
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  {
    std::lock_guard lock(queue->Mu);
    queue->Tasks.push_back(std::move(task));
  }
  queue->Ready.notify_one();
  done.get();
}

// The few GTK 3 functions a message box needs, loaded apart from WebKit so a box can be shown where
// WebKitGTK is missing.
struct DialogApi {
  Gboolean (*gtk_init_check)(int*, char***);
  void* (*gtk_message_dialog_new)(void*, int, int, int, const char*, ...);
  void (*gtk_window_set_title)(void*, const char*);
  void (*gtk_window_set_position)(void*, int);
  int (*gtk_dialog_run)(void*);
  void (*gtk_widget_destroy)(void*);
  Gboolean (*gtk_events_pending)();
  Gboolean (*gtk_main_iteration)();
};

const DialogApi* LoadDialogApi(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::optional<DialogApi>> loaded;  // guarded by mu
  std::lock_guard lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second ? &*it->second : nullptr;
  std::optional<DialogApi> api;
  try {
    const DynamicLibrary library = DynamicLibrary::Open(name);
    DialogApi found{};
#define WF_BIND(symbol) library.Bind(found.symbol, #symbol)
    WF_BIND(gtk_init_check);
    WF_BIND(gtk_message_dialog_new);
    WF_BIND(gtk_window_set_title);
    WF_BIND(gtk_window_set_position);
    WF_BIND(gtk_dialog_run);
    WF_BIND(gtk_widget_destroy);
    WF_BIND(gtk_events_pending);
    WF_BIND(gtk_main_iteration);
#undef WF_BIND
    api = found;
  } catch (const DynamicLibraryError&) {
    // No GTK here, or not the GTK this code knows: no box from it.
  }
  auto& slot = loaded.emplace(name, api).first->second;
  return slot ? &*slot : nullptr;
}

constexpr int kGtkDialogModal = 1;
constexpr int kGtkMessageWarning = 1;
constexpr int kGtkButtonsOk = 1;

}  // namespace

bool ShowMessageDialog(const std::string& caption, const std::string& text,
                       const std::optional<std::string>& display, const std::string& library) {
  const DialogApi* gtk = LoadDialogApi(library);
  if (!gtk) return false;
  bool shown = false;
  RunOnWindowThread([&] {
    std::string program = "wrenfold";
    std::string displayArg = display ? "--display=" + *display : std::string();
    std::vector<char*> args = {program.data()};
    if (display) args.push_back(displayArg.data());
    args.push_back(nullptr);
    int argc = static_cast<int>(args.size()) - 1;
    char** argv = args.data();
    if (!gtk->gtk_init_check(&argc, &argv)) return;
    // The text as it is ("%s": no markup, no format directives).
    void* dialog = gtk->gtk_message_dialog_new(nullptr, kGtkDialogModal, kGtkMessageWarning,
                                               kGtkButtonsOk, "%s", text.c_str());
    if (!dialog) return;
    gtk->gtk_window_set_title(dialog, caption.c_str());
    gtk->gtk_window_set_position(dialog, kGtkWinPosCenter);
    gtk->gtk_dialog_run(dialog);
    gtk->gtk_widget_destroy(dialog);
    while (gtk->gtk_events_pending())
      gtk->gtk_main_iteration();  // the box leaves the screen now, not at the next window
    shown = true;
  });
  return shown;
}

struct WebViewWindow::State {
  std::mutex Mu;
  const Api* Gtk = nullptr;                   // guarded by Mu
  void* Window = nullptr;                     // guarded by Mu; set while the window exists
  bool CloseRequested = false;                // guarded by Mu
  const WebViewSettings* Settings = nullptr;  // the window thread's only
  bool InMain = false;                        // the window thread's only

  // The window's handlers; they run on the window's thread.
  static void OnDestroy(void*, void* data) {
    auto* state = static_cast<State*>(data);
    const Api* gtk = nullptr;
    {
      std::lock_guard lock(state->Mu);
      state->Window = nullptr;
      gtk = state->Gtk;
    }
    if (state->InMain) gtk->gtk_main_quit();
  }
  static Gboolean OnContextMenu(void*, void*, void*, void*, void*) {
    return 1;  // handled: no menu
  }
  static void OnLoadChanged(void* view, int event, void* data) {
    auto* state = static_cast<State*>(data);
    if (event != kWebKitLoadFinished || !state->Settings->OnLoaded) return;
    const char* uri = state->Gtk->webkit_web_view_get_uri(view);
    const char* title = state->Gtk->webkit_web_view_get_title(view);
    state->Settings->OnLoaded(uri ? uri : "", title ? title : "");
  }
  // The page's web process died (crashed, killed, out of memory): the view stays blank until it
  // loads again, so it reloads. A stop the program asked for itself is no loss.
  static void OnWebProcessTerminated(void* view, int reason, void* data) {
    auto* state = static_cast<State*>(data);
    if (reason == kWebKitProcessTerminatedByApi) return;
    {
      std::lock_guard lock(state->Mu);
      if (state->CloseRequested || !state->Window) return;
    }
    // The open address again, not a reload of the page's own: its access check starts afresh.
    state->Gtk->webkit_web_view_load_uri(view, state->Settings->Address.c_str());
    if (state->Settings->OnReloaded) state->Settings->OnReloaded(reason == 1 ? "memory" : "crash");
  }
  // Runs on the window's thread; owns one reference to the state.
  static Gboolean CloseNow(void* data) {
    auto* holder = static_cast<std::shared_ptr<State>*>(data);
    void* window = nullptr;
    const Api* gtk = nullptr;
    {
      std::lock_guard lock((*holder)->Mu);
      window = (*holder)->Window;
      gtk = (*holder)->Gtk;
    }
    if (window) gtk->gtk_widget_destroy(window);
    delete holder;
    return 0;  // once
  }
  // Makes the window and runs the main loop until it closes; on the window thread.
  static void Show(State& state, const Api& gtk, const WebViewSettings& settings);
};

WebViewWindow::WebViewWindow() : state_(std::make_shared<State>()) {}

WebViewWindow::~WebViewWindow() = default;

void WebViewWindow::Run(const WebViewSettings& settings) {
  const Api& gtk = LoadApi(settings.Library);
  {
    std::lock_guard lock(state_->Mu);
    state_->Gtk = &gtk;
    if (state_->CloseRequested) return;
  }
  RunOnWindowThread([&] { State::Show(*state_, gtk, settings); });
}

void WebViewWindow::State::Show(State& state, const Api& gtk, const WebViewSettings& settings) {
  if (!gtk.gtk_init_check(nullptr, nullptr)) throw WebViewError("cannot open the display");
  std::error_code error;
  std::filesystem::create_directories(settings.DataFolder, error);
  if (error) throw WebViewError(settings.DataFolder.string() + ": " + error.message());

  std::string data = settings.DataFolder.string();
  std::string cache = (settings.DataFolder / "cache").string();
  void* manager = gtk.webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                      "base-cache-directory", cache.c_str(),
                                                      static_cast<const char*>(nullptr));
  void* context = gtk.webkit_web_context_new_with_website_data_manager(manager);
  void* view = gtk.webkit_web_view_new_with_context(context);
  if (!manager || !context || !view) throw WebViewError("the web view cannot be made");
  state.Settings = &settings;

  void* window = gtk.gtk_window_new(kGtkWindowToplevel);
  gtk.gtk_window_set_title(window, settings.Title.c_str());
  gtk.gtk_window_set_default_size(window, settings.Width, settings.Height);
  gtk.gtk_widget_set_size_request(window, settings.MinWidth, settings.MinHeight);
  gtk.gtk_window_set_position(window, kGtkWinPosCenter);
  gtk.gtk_window_set_resizable(window, settings.Resizable ? 1 : 0);
  gtk.webkit_settings_set_enable_developer_extras(gtk.webkit_web_view_get_settings(view),
                                                  settings.DevTools ? 1 : 0);
  if (!settings.DevTools)
    gtk.g_signal_connect_data(view, "context-menu",
                              reinterpret_cast<Callback>(State::OnContextMenu), nullptr, nullptr,
                              0);
  gtk.g_signal_connect_data(view, "load-changed", reinterpret_cast<Callback>(State::OnLoadChanged),
                            &state, nullptr, 0);
  gtk.g_signal_connect_data(view, "web-process-terminated",
                            reinterpret_cast<Callback>(State::OnWebProcessTerminated), &state,
                            nullptr, 0);
  gtk.webkit_web_view_load_uri(view, settings.Address.c_str());
  if (settings.Icon && std::filesystem::is_regular_file(*settings.Icon, error)) {
    GlibError* iconError = nullptr;
    // A broken icon file leaves the default icon; the window works without it.
    if (!gtk.gtk_window_set_icon_from_file(window, settings.Icon->c_str(), &iconError) && iconError)
      gtk.g_error_free(iconError);
  }
  gtk.gtk_container_add(window, view);
  gtk.g_signal_connect_data(window, "destroy", reinterpret_cast<Callback>(State::OnDestroy), &state,
                            nullptr, 0);
  gtk.gtk_widget_show_all(window);

  bool closeFirst = false;
  {
    std::lock_guard lock(state.Mu);
    state.Window = window;
    closeFirst = state.CloseRequested;
  }
  if (closeFirst) {
    gtk.gtk_widget_destroy(window);
  } else {
    state.InMain = true;
    gtk.gtk_main();
    state.InMain = false;
  }
  state.Settings = nullptr;
  gtk.g_object_unref(context);
  gtk.g_object_unref(manager);
}

void WebViewWindow::Close() {
  std::lock_guard lock(state_->Mu);
  state_->CloseRequested = true;
  if (state_->Window) state_->Gtk->g_idle_add(State::CloseNow, new std::shared_ptr<State>(state_));
}

}  // namespace wf
