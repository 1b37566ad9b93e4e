#pragma once

// AppServer: the local server over the composition root's services, with the work that runs
// beside it while it serves:
//   - the style folders watched: an edit refreshes the registry and, when the style set's
//     signature changed, announces "skills-changed" on the global stream;
//   - the feed sync loop: one pass at once, then one every SkillsSyncMinutes (read afresh);
//   - one tool catalog refresh and one music catalog refresh at start;
//   - the update check, 20 s after the start and then every 6 hours, downloading a newer release
//     unless this copy cannot update itself;
//   - the services' change events turned into global-stream events ("tools-changed",
//     "agents-changed", "approvals-changed", "update-changed").
// A loop that meets an unexpected error logs it and goes on with its next round.
//
// Start refreshes the registry, reloads the jobs, then binds; Stop ends the watcher, the loops,
// the jobs (running ones are cancelled) and the server, in that order. Both run on the owner's
// thread; the other members may be called from any thread once Start returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_host.h"
#include "app/orchestrator_jobs.h"
#include "app/server/local_server.h"
#include "skills/skill_watcher.h"

namespace wf {

struct AppServerOptions {
  int Port = 0;       // 0: a free port
  std::string Token;  // server::AccessCheck::ChooseToken
  std::chrono::milliseconds WatchDebounce = SkillWatcher::kDefaultDebounce;
  // The update check waits this long after the start, then runs every UpdateCheckPause.
  std::chrono::milliseconds FirstUpdateCheck = std::chrono::seconds(20);
  std::chrono::milliseconds UpdateCheckPause = std::chrono::hours(6);
  // Ends the process after an applied update; null: exit code 0 after 600 ms.
  std::function<void()> DeferredExit;
  // Where unexpected errors of the loops go; null: standard error.
  std::function<void(const std::string&)> Log;
};

class AppServer {
 public:
  AppServer(AppHost& host, AppServerOptions options);
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Throws std::system_error when the port cannot be bound.
  void Start();
  void Stop();

  server::LocalServer& Server() { return *server_; }
  std::string OpenAddress() const { return server_->OpenAddress(); }

 private:
  void SyncLoop(std::stop_token stop);
  void UpdateLoop(std::stop_token stop);
  // Waits `pause` or until stopped.
  void Pause(std::stop_token stop, std::chrono::milliseconds pause);
  void Log(const std::string& what, const std::exception& error);

  AppHost& host_;
  AppServerOptions options_;
  std::unique_ptr<server::LocalServer> server_;
  std::unique_ptr<SkillWatcher> watcher_;
  int toolsHandle_ = 0;
  int agentsHandle_ = 0;
  int updaterHandle_ = 0;
  int approvalsHandle_ = 0;
  std::mutex pauseMu_;
  std::condition_variable_any pauseCv_;
  std::vector<std::jthread> loops_;
  bool stopped_ = false;
  std::shared_ptr<OrchestratorJobs> jobs_;  // null when the host's job service is another one
  int64_t jobsHandle_ = 0;
  std::atomic<bool> closing_{false};  // an update was applied: nothing new starts
};

// `serve`: the server on the configured port with its banner on `out`, the browser opened unless
// --no-open, until Ctrl+C or SIGTERM; then a clean stop. Returns the exit code.
int RunServe(const CliOptions& options, AppHost& host, std::ostream& out);

// Hands an address or a path to xdg-open, started detached (StartDetached): what it opens is never
// this program's to end. Throws std::system_error when xdg-open cannot be started.
void OpenWithDefaultApp(const std::string& address, const EnvironmentSnapshot& environment);

}  // namespace wf
