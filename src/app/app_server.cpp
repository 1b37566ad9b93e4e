#include "app/app_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "app/interrupt_watcher.h"
#include "app/routes/agent_routes.h"
#include "app/routes/host_routes.h"
#include "app/routes/job_routes.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "jobs/engine/music_library.h"
#include "jobs/installers/tool_manager.h"
#include "jobs/installers/updater.h"
#include "platform/detached_start.h"
#include "platform/executable_resolver.h"

namespace wf {

AppServer::AppServer(AppHost& host, AppServerOptions options)
    : host_(host), options_(std::move(options)) {}

AppServer::~AppServer() {
  Stop();
}

void AppServer::Start() {
  host_.Skills->Refresh();
  if (host_.Jobs) {
    host_.Jobs->LoadExisting();
    // Reading the logs left freed memory spread over the reading threads' heaps, where no size
    // limit returns it: the server hands it back before it idles.
    malloc_trim(0);
  }

  server::LocalServerOptions serverOptions{
      .Port = options_.Port,
      .Token = options_.Token,
      .Version = host_.Version,
      .Preferences = host_.Prefs.get(),
      .Registry = host_.Skills.get(),
      .Sync = host_.Sync.get(),
      .TagDependencies = [](const SkillManifest& style) { return Preflight::Tagged(style); },
      .Credentials = host_.Credentials.get(),
      .KnownCredentials = AppHost::KnownCredentials(),
      .Interface = server::EmbeddedInterfaceTexts(),
  };
  jobs_ = std::dynamic_pointer_cast<OrchestratorJobs>(host_.Jobs);
  if (host_.Jobs) {
    serverOptions.JobLogs = [jobs = host_.Jobs](const std::string& id, int64_t afterSeq) {
      return jobs->Subscribe(id, afterSeq);
    };
    serverOptions.JobFolders =
        [jobs = host_.Jobs](std::string_view id) -> std::optional<std::filesystem::path> {
      auto view = jobs->Get(id);
      if (!view) return std::nullopt;
      return std::filesystem::path(view->Workspace);
    };
  }
  serverOptions.MoreRoutes = [this](server::Router& router, server::ServerContext& context) {
    // Addresses and job files go to the desktop's default application.
    auto open = [this](const std::filesystem::path& path) {
      try {
        OpenWithDefaultApp(path.string(), *host_.Environment);
      } catch (const std::exception& e) {
        Log("open " + path.string(), e);
      }
    };
    AddAgentRoutes(router, *host_.Agents, [open](const std::string& address) { open(address); });
    HostRouteServices services{
        .Host = &host_,
        .SkillsMaybeChanged = [this] { server_->SkillsMaybeChanged(); },
        .DeferredExit =
            [this] {
              closing_ = true;
              if (options_.DeferredExit) return options_.DeferredExit();
              // The answer leaves first; the shutdown does not run (the new copy takes over).
              std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                ::_exit(0);
              }).detach();
            },
    };
    if (jobs_) {
      services.ProbeRunners = [this](std::stop_token stop) {
        return jobs_->Engine().ProbeRunners(stop);
      };
      AddJobRoutes(router, {.Jobs = jobs_.get(),
                            .Closing = &closing_,
                            .Open = open,
                            .FilesPrefix = [&access = context.Access](std::string_view id) {
                              return access.JobFilesPrefix(id);
                            }});
    }
    AddHostRoutes(router, services);
  };
  server_ = std::make_unique<server::LocalServer>(std::move(serverOptions));

  std::vector<std::filesystem::path> roots(host_.SkillRoots.begin(), host_.SkillRoots.end());
  watcher_ = std::make_unique<SkillWatcher>(
      roots,
      [this] {
        host_.Skills->Refresh();
        server_->SkillsMaybeChanged();
      },
      options_.WatchDebounce);

  server::EventHub& hub = server_->Hub();
  toolsHandle_ = host_.Tools->Subscribe([&hub] { hub.Broadcast("tools-changed", "{}"); });
  agentsHandle_ = host_.Agents->Subscribe([this, &hub] {
    // An install, sign-in or model choice changes what a runner probe finds.
    if (jobs_) jobs_->Engine().ClearProbeCache();
    hub.Broadcast("agents-changed", "{}");
  });
  if (jobs_) {
    jobsHandle_ = jobs_->Engine().AddJobChangedHandler(
        [&hub](const std::string& id) { hub.Broadcast("jobs-changed", json::ToJson(id)); });
  }
  updaterHandle_ = host_.Updater->Subscribe([&hub] { hub.Broadcast("update-changed", "{}"); });
  approvalsHandle_ =
      host_.Approvals->AddChangedHandler([&hub] { hub.Broadcast("approvals-changed", "{}"); });

  loops_.emplace_back([this](std::stop_token stop) { SyncLoop(stop); });
  loops_.emplace_back([this](std::stop_token stop) {
    try {
      host_.Tools->RefreshCatalog(stop);
    } catch (const std::exception& e) {
      if (!stop.stop_requested()) Log("tool catalog refresh", e);
    }
  });
  if (host_.Music) {
    loops_.emplace_back([this](std::stop_token stop) {
      try {
        host_.Music->Refresh(/*force=*/false, stop);
      } catch (const std::exception& e) {
        if (!stop.stop_requested()) Log("music catalog refresh", e);
      }
    });
  }
  if (host_.Updater->Enabled()) {
    loops_.emplace_back([this](std::stop_token stop) { UpdateLoop(stop); });
  }

  server_->Start();
  // A freshly installed update is kept only now that its server is up.
  if (host_.Updater->ConfirmStarted() == StartConfirmation::Undone)
    throw std::runtime_error("the update was undone; the earlier version starts instead");
}

void AppServer::Stop() {
  if (stopped_ || !server_) return;
  stopped_ = true;
  if (watcher_) watcher_->Dispose();
  for (std::jthread& loop : loops_)
    loop.request_stop();
  pauseCv_.notify_all();
  loops_.clear();
  host_.Tools->Unsubscribe(toolsHandle_);
  host_.Agents->Unsubscribe(agentsHandle_);
  host_.Updater->Unsubscribe(updaterHandle_);
  if (jobs_) jobs_->Engine().RemoveJobChangedHandler(jobsHandle_);
  host_.Approvals->RemoveChangedHandler(approvalsHandle_);
  if (host_.Jobs) host_.Jobs->Dispose();
  server_->Stop();
}

void AppServer::SyncLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      auto result = host_.SyncSkills(/*force=*/false, stop);
      if (result && result->Changed) server_->SkillsMaybeChanged();
    } catch (const std::exception& e) {
      if (!stop.stop_requested()) Log("skills sync", e);
    }
    Pause(stop, std::chrono::minutes(host_.Config.SkillsSyncMinutes));
  }
}

void AppServer::UpdateLoop(std::stop_token stop) {
  Pause(stop, options_.FirstUpdateCheck);
  while (!stop.stop_requested()) {
    try {
      host_.Updater->Check(/*download=*/!host_.Updater->Blocker(), stop);
    } catch (const UpdateCancelled&) {
    } catch (const std::exception& e) {
      if (!stop.stop_requested()) Log("update check", e);
    }
    Pause(stop, options_.UpdateCheckPause);
  }
}

void AppServer::Pause(std::stop_token stop, std::chrono::milliseconds pause) {
  std::unique_lock lock(pauseMu_);
  pauseCv_.wait_for(lock, stop, pause, [] { return false; });
}

void AppServer::Log(const std::string& what, const std::exception& error) {
  std::string line = what + ": " + error.what();
  if (options_.Log) {
    options_.Log(line);
  } else {
    std::cerr << "wrenfold: " + line + "\n" << std::flush;
  }
}

void OpenWithDefaultApp(const std::string& address, const EnvironmentSnapshot& environment) {
  auto opener = ExecutableResolver::Default().Resolve("xdg-open");
  if (!opener) throw std::system_error(ENOENT, std::generic_category(), "xdg-open");
  // The browser or application it starts is the person's, not this program's: it must outlive it.
  StartDetached({.Command = *opener, .Args = {address}}, environment);
}

int RunServe(const CliOptions& options, AppHost& host, std::ostream& out) {
  AppServer app(
      host, {.Port = host.Config.Port,
             .Token = server::AccessCheck::ChooseToken(host.Environment->Get("WRENFOLD_TOKEN"))});
  app.Start();

  out << "Wrenfold " << host.Version << " -> " << app.OpenAddress() << "\n";
  out << "skills: " << text::Join(host.SkillRoots, ", ") << "\n";
  size_t loaded = host.Jobs ? host.Jobs->Count() : 0;
  out << "jobs:   " << host.Config.JobsRoot << " (" << loaded << " loaded)\n";
  if (host.Jobs) {
    for (const std::string& problem : host.Jobs->LoadProblems())
      out << "problem: " << problem << "\n";
  }
  out.flush();

  if (!options.Has("no-open")) {
    // The browser gets a one-time code, never the token: other users can read command lines.
    try {
      OpenWithDefaultApp(app.Server().IssueOneTimeCode(), *host.Environment);
    } catch (const std::exception&) {
      // The printed address still works.
    }
  }

  std::mutex mu;
  std::condition_variable interrupted;
  bool stop = false;
  // Ctrl+C or a request to terminate stops the server cleanly; a second Ctrl+C ends at once.
  InterruptWatcher::SetFirstInterrupt(
      [&] {
        std::lock_guard lock(mu);
        stop = true;
        interrupted.notify_all();
      },
      InterruptSignals::InterruptAndTerminate);
  {
    std::unique_lock lock(mu);
    interrupted.wait(lock, [&] { return stop; });
  }
  app.Stop();
  InterruptWatcher::ClearFirstInterrupt();
  return 0;
}

}  // namespace wf
