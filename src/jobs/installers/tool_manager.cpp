#include "jobs/installers/tool_manager.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/archive/unpacker.h"
#include "base/async/stop.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/http/url.h"
#include "base/text/text.h"
#include "jobs/config/jobs_json.h"
#include "jobs/config/user_dirs.h"
#include "jobs/installers/background_ops.h"
#include "jobs/installers/tool_npm_registry.h"

namespace wf {

namespace {

namespace stdfs = std::filesystem;

constexpr auto kManifestTimeout = std::chrono::seconds(10);
constexpr int64_t kManifestCap = 4 * tools::kMiB;
constexpr const char* kCacheFile = "manifest.cache.json";

bool IsRunning(const std::string& state) {
  return state == "downloading" || state == "verifying" || state == "extracting";
}

std::string Mib(int64_t bytes) {
  char out[48];
  std::snprintf(out, sizeof out, "%.1f MiB", static_cast<double>(bytes) / tools::kMiB);
  return out;
}

// The folder holding Playwright's package, from its variable.
constexpr const char* kPlaywrightVariable = "PLAYWRIGHT_NODE_MODULES";

}  // namespace

std::string DescribeTransfer(const ToolTransfer& t) {
  std::string out = t.Total > 0 ? Mib(t.Received) + " of " + Mib(t.Total) : Mib(t.Received);
  if (t.BytesPerSecond > 0) out += ", " + Mib(static_cast<int64_t>(t.BytesPerSecond)) + "/s";
  if (t.SecondsLeft) out += ", " + std::to_string(std::llround(*t.SecondsLeft)) + " s left";
  return out;
}

struct ToolManager::Record {
  std::mutex Mu;                             // guards the start of a run and the members below
  std::condition_variable Ended;             // notified when a run leaves the running states
  std::string State = "idle";                // guarded by Mu
  std::optional<std::string> Error;          // guarded by Mu
  std::shared_ptr<std::stop_source> Source;  // guarded by Mu: the active run's cancellation
  std::chrono::steady_clock::time_point AttemptStart;  // guarded by Mu
  std::jthread Worker;                                 // guarded by Mu
  std::atomic<int64_t> Received{0};
  std::atomic<int64_t> Total{0};

  void Set(const std::string& state) {
    {
      std::lock_guard lock(Mu);
      State = state;
      if (state == "downloading") {
        AttemptStart = std::chrono::steady_clock::now();
        Received = 0;
      }
    }
    Ended.notify_all();
  }
};

ToolManager::ToolManager(ToolManagerOptions options)
    : resolver_(options.Resolver != nullptr ? *options.Resolver : ExecutableResolver::Default()),
      http_(options.Http),
      manifestUrl_(text::IsNullOrWhiteSpace(options.ManifestUrl) ? std::string()
                                                                 : options.ManifestUrl),
      parallelThreshold_(options.ParallelThreshold),
      paths_(stdfs::absolute(options.Root).lexically_normal(),
             user_dirs::Profile(*resolver_.Environment())),
      placer_(paths_, std::move(options.FileOps)) {
  if (options.Tools) {
    catalog_ = *options.Tools;
  } else {
    // The program's own bundles sit beside the manifest unless told otherwise.
    if (options.BuiltIns.BundleBase.empty()) {
      options.BuiltIns.BundleBase = tools::ManifestFolder(manifestUrl_);
    }
    catalog_ = tools::BuiltInTools(options.BuiltIns);
  }
  stdfs::create_directories(paths_.Root());
  LoadCache();
  placer_.CleanStale();
  SyncPath();
}

ToolManager::~ToolManager() {
  StopAndJoinAll(recordsMu_, records_, &Record::Source, &Record::Worker);
}

std::vector<ToolDef> ToolManager::Catalog() const {
  std::lock_guard lock(catalogMu_);
  return catalog_;
}

bool ToolManager::Merge(const ToolManifest& manifest) {
  std::lock_guard lock(catalogMu_);
  auto merged = tools::MergeManifest(catalog_, manifest);
  if (!merged) return false;
  catalog_ = std::move(*merged);
  return true;
}

void ToolManager::LoadCache() {
  const auto bytes = fs::TryReadFile(paths_.Root() / kCacheFile);
  if (!bytes) return;
  try {
    if (auto manifest = JobsJson::Read<ToolManifest>(*bytes)) Merge(*manifest);
  } catch (const std::exception&) {
    // A damaged cache leaves the built-ins in place.
  }
}

bool ToolManager::RefreshCatalog(std::stop_token stop) {
  if (manifestUrl_.empty() || http_ == nullptr) return false;
  // The manifest's own address obeys the same scheme rule as the tools it lists.
  if (!http::IsPermittedUrl(manifestUrl_, /*allowLoopbackHttp=*/true)) return false;
  try {
    const http::HttpResponse response = http_->Send(
        {.Url = manifestUrl_,
         .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kManifestTimeout),
         .MaxBodyBytes = kManifestCap,
         .AllowLoopbackHttp = true},
        stop);
    http::EnsureSuccess(response);
    const auto manifest = JobsJson::Read<ToolManifest>(response.Body);
    if (!manifest || !Merge(*manifest)) return false;
    fs::AtomicReplace(paths_.Root() / kCacheFile, response.Body);
  } catch (const std::exception&) {
    return false;
  }
  Raise(true);
  return true;
}

std::optional<std::string> ToolManager::SystemPath(const ToolDef& d) const {
  // Only programs named by their entry file are looked up: not a library's script or a model.
  if (paths_.Target(d)) return std::nullopt;
  const std::string name = stdfs::path(d.Rel()).filename().string();
  if (name.empty() || name.find('.') != std::string::npos) return std::nullopt;
  // A resolver of our own without the tool folders, so other threads keep seeing them.
  ExecutableResolver system(resolver_.Environment());
  if (auto agents = resolver_.AgentDirs()) system.SetAgentDirs(*agents);
  if (auto found = system.Resolve(name)) return found->Display;
  return std::nullopt;
}

std::vector<ToolStatus> ToolManager::List() const {
  std::vector<ToolStatus> out;
  for (const ToolDef& d : Catalog()) {
    ToolStatus status{.Id = d.Id,
                      .Name = d.Name,
                      .Description = d.Description,
                      .Required = d.Required,
                      .Size = d.Size,
                      .State = "idle"};
    if (paths_.AppInstalled(d)) {
      status.Path = paths_.EntryPath(d).string();
      status.Source = "app";
      status.Outdated = !paths_.Current(d);
    } else {
      status.Path = SystemPath(d);
      status.Source = status.Path ? "system" : "none";
    }
    status.Installed = status.Path.has_value();
    status.Unavailable = tools::UnavailableReason(d);
    if (auto record = FindRecord(d.Id)) {
      std::lock_guard lock(record->Mu);
      status.State = record->State;
      status.Error = record->Error;
      status.Received = record->Received;
      status.Total = record->Total;
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::vector<std::string> ToolManager::InstalledToolDirs() const {
  std::vector<std::string> dirs;
  for (const ToolDef& d : Catalog()) {
    if (paths_.Target(d) || !paths_.AppInstalled(d)) continue;
    std::string dir = paths_.EntryPath(d).parent_path().string();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::map<std::string, std::string> ToolManager::ToolEnvironment() const {
  std::map<std::string, std::string> env;
  for (const ToolDef& d : Catalog()) {
    if (!paths_.AppInstalled(d)) continue;
    for (const auto& [name, rel] : d.Env) {
      std::string relative = rel;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      const stdfs::path path = paths_.Folder(d) / stdfs::path(relative).lexically_normal();
      std::error_code ec;
      if (!stdfs::exists(path, ec)) continue;
      // Names differing only in case are one variable for the children; the later tool wins.
      std::erase_if(env, [&name = name](const auto& entry) {
        return text::EqualsIgnoreCase(entry.first, name);
      });
      env[name] = path.lexically_normal().string();
    }
  }
  return env;
}

std::optional<std::string> ToolManager::PlaywrightModulesDir() const {
  const auto env = ToolEnvironment();
  if (auto it = env.find(kPlaywrightVariable); it != env.end()) return it->second;
  return std::nullopt;
}

void ToolManager::SyncPath() {
  resolver_.SetExtraDirs(InstalledToolDirs());
  const auto env = ToolEnvironment();
  resolver_.SetExtraEnv(env);
  // The shell goes before PATH only when PATH does not already reach it; putting a system folder
  // first would hide the user's own programs.
  FolderList shell;
  if (auto bash = resolver_.GitBash()) {
    const std::string dir = stdfs::path(*bash).parent_path().string();
    const std::string path = resolver_.Environment()->Get("PATH").value_or("");
    const auto onPath = text::Split(path, ':');
    if (std::find(onPath.begin(), onPath.end(), dir) == onPath.end()) shell.push_back(dir);
  }
  resolver_.SetShellDirs(std::move(shell));
}

ToolManager::Record& ToolManager::RecordFor(const std::string& id) {
  std::lock_guard lock(recordsMu_);
  auto& slot = records_[id];
  if (!slot) slot = std::make_shared<Record>();
  return *slot;
}

std::shared_ptr<ToolManager::Record> ToolManager::FindRecord(const std::string& id) const {
  std::lock_guard lock(recordsMu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

std::mutex& ToolManager::GateFor(const std::string& id) {
  std::lock_guard lock(recordsMu_);
  auto& gate = gates_[id];
  if (!gate) gate = std::make_unique<std::mutex>();
  return *gate;
}

bool ToolManager::StartInstall(const std::string& id) {
  const auto catalog = Catalog();
  const auto it =
      std::find_if(catalog.begin(), catalog.end(), [&](const ToolDef& d) { return d.Id == id; });
  if (it == catalog.end()) return false;
  RecordFor(id);
  std::shared_ptr<Record> record = FindRecord(id);
  std::jthread previous;
  {
    std::lock_guard lock(record->Mu);
    if (IsRunning(record->State)) return false;
    record->State = "downloading";
    record->Error.reset();
    record->Received = 0;
    record->Total = it->Size;
    record->AttemptStart = std::chrono::steady_clock::now();
    record->Source = std::make_shared<std::stop_source>();
    previous = std::move(record->Worker);
    record->Worker =
        std::jthread([this, definition = *it, record, token = record->Source->get_token()] {
          RunInstall(definition, record, token);
        });
  }
  // A Changed handler may start the next install from the finished run's own thread.
  if (previous.joinable() && previous.get_id() == std::this_thread::get_id()) previous.detach();
  Raise(true);
  return true;
}

void ToolManager::Cancel(const std::string& id) {
  if (auto record = FindRecord(id)) {
    std::lock_guard lock(record->Mu);
    if (record->Source) record->Source->request_stop();
  }
}

std::optional<std::string> ToolManager::Install(const std::string& id, std::stop_token stop) {
  if (!StartInstall(id)) {
    const auto catalog = Catalog();
    const bool known =
        std::any_of(catalog.begin(), catalog.end(), [&](const ToolDef& d) { return d.Id == id; });
    return known ? "install already running" : "unknown tool '" + id + "'";
  }
  std::shared_ptr<Record> record = FindRecord(id);
  StopCallback cancel(stop, [this, id] { Cancel(id); });
  std::unique_lock lock(record->Mu);
  record->Ended.wait(lock, [&] { return !IsRunning(record->State); });
  if (record->State == "done") return std::nullopt;
  return record->Error ? *record->Error : record->State;
}

std::optional<ToolTransfer> ToolManager::Transfer(const std::string& id) const {
  auto record = FindRecord(id);
  if (!record) return std::nullopt;
  std::lock_guard lock(record->Mu);
  ToolTransfer t{.State = record->State, .Received = record->Received, .Total = record->Total};
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - record->AttemptStart)
          .count();
  if (IsRunning(record->State) && seconds > 0) {
    t.BytesPerSecond = static_cast<double>(t.Received) / seconds;
    if (t.Total > 0 && t.BytesPerSecond > 0) {
      t.SecondsLeft =
          static_cast<double>(std::max<int64_t>(0, t.Total - t.Received)) / t.BytesPerSecond;
    }
  }
  return t;
}

void ToolManager::Attempts(const ToolDef& d, Record& record, const stdfs::path& download,
                           std::stop_token stop) {
  const tools::DownloadObserver observer{
      .OnTotal = [&](int64_t total) { record.Total = total; },
      .OnRestart = [&] { record.Received = 0; },
      .OnBytes =
          [&](int64_t bytes) {
            record.Received += bytes;
            Raise(false);
          },
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    record.Set("downloading");
    Raise(true);
    // After a digest mismatch the second attempt is one plain request: a part server that
    // corrupts ranges must not corrupt the retry too.
    const tools::DownloadResult result = tools::Download(*http_, d.Url, download,
                                                         {.ParallelThreshold = parallelThreshold_,
                                                          .SequentialOnly = attempt == 2,
                                                          .ExpectedSize = d.Size},
                                                         observer, stop);
    if (stop.stop_requested()) throw archive::UnpackCancelled();
    record.Set("verifying");
    Raise(true);
    const auto reason = tools::VerifyDownload(d, result);
    if (stop.stop_requested()) throw archive::UnpackCancelled();
    if (!reason) return;
    std::error_code ignored;
    stdfs::remove(download, ignored);
    if (attempt == 2) throw std::runtime_error(*reason);
  }
}

void ToolManager::RunInstall(ToolDef d, std::shared_ptr<Record> record, std::stop_token stop) {
  std::lock_guard gate(GateFor(d.Id));
  const stdfs::path download = paths_.Root() / (d.Id + "." + crypto::RandomHex(32) + ".download");
  std::optional<std::string> error;
  try {
    tools::ToolsRootLock rootLock(paths_.Root(), tools::ToolsRootLock::Mode::SharedWait);
    if (auto why = tools::UnavailableReason(d)) throw std::runtime_error(*why);
    if (http_ == nullptr) throw std::runtime_error("no HTTP client for downloads");
    // One install of a tool at a time, also across processes (two `tools install` at once).
    tools::ToolInstallLock toolLock(paths_.Root(), d.Id, stop);
    Attempts(d, *record, download, stop);
    record->Set("extracting");
    Raise(true);
    placer_.InstallFrom(d, download, stop);
    SyncPath();
  } catch (const std::exception& e) {
    error = stop.stop_requested() ? "cancelled" : e.what();
  }
  std::error_code ignored;
  stdfs::remove(download, ignored);
  {
    std::lock_guard lock(record->Mu);
    record->State = error ? "error" : "done";
    record->Error = error;
    // Only this run's own cancellation is released; a later run has its own.
    if (record->Source && record->Source->get_token() == stop) record->Source.reset();
  }
  record->Ended.notify_all();
  Raise(true);
}

}  // namespace wf
