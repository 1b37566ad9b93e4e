#include "app/app_host.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <system_error>

#include "agents/approval_bridge.h"
#include "app/orchestrator_jobs.h"
#include "base/http/url.h"
#include "base/text/text.h"
#include "jobs/config/invalid_data.h"
#include "jobs/engine/music_library.h"
#include "jobs/installers/agent_manager.h"
#include "jobs/installers/tool_manager.h"
#include "jobs/installers/tool_npm_registry.h"
#include "jobs/installers/updater.h"
#include "platform/known_folders.h"
#include "platform/process_host.h"
#include "skills/lazy_files.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;

// A folder "skills" that holds a "video" or a "web" folder.
bool IsStyleFolder(const stdfs::path& folder) {
  std::error_code ec;
  return stdfs::is_directory(folder / "video", ec) || stdfs::is_directory(folder / "web", ec);
}

// The nearest "skills" style folder at or above start.
std::optional<stdfs::path> FindUpward(const stdfs::path& start) {
  if (start.empty()) return std::nullopt;
  for (stdfs::path dir = start;; dir = dir.parent_path()) {
    if (IsStyleFolder(dir / "skills")) return dir / "skills";
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

std::string FullPath(const std::string& entry, const stdfs::path& currentDir) {
  stdfs::path p(entry);
  if (p.is_relative()) p = currentDir / p;
  return p.lexically_normal().string();
}

// "--port" accepts a whole number with blanks around it and a leading sign.
std::optional<int32_t> ParsePort(std::string_view value) {
  std::string_view t = text::Trim(value);
  if (t.starts_with('+')) t.remove_prefix(1);
  return text::ParseInt32(t);
}

// The job service over a new orchestrator, with the agent manager's model and effort choices and
// the music library. Only the command line may attach local files; the server takes uploads.
std::shared_ptr<IJobService> MakeJobs(const AppHost& host, const AppConfig& config,
                                      std::string_view command) {
  auto engine = std::make_shared<JobOrchestrator>(
      config, JobOrchestratorServices{
                  .Support = {.Skills = host.Skills.get(),
                              .Checks = host.Checks.get(),
                              .Credentials = host.Credentials.get(),
                              .Music = host.Music.get()},
                  .Runners = host.Runners,
                  .Approvals = host.Approvals.get(),
                  .UploadsDir = stdfs::path(config.JobsRoot) / ".uploads",
              });
  engine->SetModelForRunner(
      [agents = host.Agents](std::string_view runner) { return agents->ModelFor(runner); });
  engine->SetEffortForRunner(
      [agents = host.Agents](std::string_view runner) { return agents->EffortFor(runner); });
  // An install, sign-in or sign-out makes the cached runner probes stale. Weak: the engine
  // already holds the agent manager.
  host.Agents->Subscribe([weak = std::weak_ptr<JobOrchestrator>(engine)] {
    if (auto live = weak.lock()) live->ClearProbeCache();
  });
  bool headless = command == "run" || command == "refine" || command == "fork" || command == "jobs";
  return std::make_shared<OrchestratorJobs>(
      engine, headless ? AttachmentPaths::LocalFiles : AttachmentPaths::UploadsOnly);
}

// The music library, unless turned off.
void MakeMusic(AppHost& host, const AppConfig& config, const EnvironmentSnapshot& env) {
  auto musicUrl = AppHost::MusicUrl(config, env);
  if (!musicUrl) return;
  stdfs::path musicDir = env.GetNonEmpty("WRENFOLD_MUSIC_DIR")
                             .value_or((stdfs::path(host.LocalDir) / "music").string());
  try {
    host.Music = std::make_shared<MusicLibrary>(*musicUrl, musicDir, AppHost::Http());
  } catch (const std::invalid_argument& e) {
    throw InvalidDataException(std::string("config: MusicLibraryUrl: ") + e.what());
  }
}

}  // namespace

bool AppHost::BuildsServices(std::string_view command) {
  return command != "version";
}

bool AppHost::UsesJobs(std::string_view command) {
  for (std::string_view name : {"serve", "app", "run", "refine", "fork", "jobs"})
    if (command == name) return true;
  return false;
}

std::optional<std::string> InstalledToolsOf::Variable(std::string_view name) const {
  auto variables = tools_->ToolEnvironment();
  auto found = variables.find(std::string(name));
  if (found == variables.end()) return std::nullopt;
  return found->second;
}

bool InstalledToolsOf::Has(std::string_view fileName) const {
  for (const std::string& dir : tools_->InstalledToolDirs()) {
    std::error_code ec;
    if (stdfs::is_regular_file(stdfs::path(dir) / fileName, ec)) return true;
  }
  return false;
}

HostEnvironment HostEnvironment::ForProcess() {
  HostEnvironment where;
  where.Environment = EnvironmentSnapshot::Process();
  std::error_code ec;
  where.ProgramPath = stdfs::read_symlink("/proc/self/exe", ec);
  where.CurrentDir = stdfs::current_path(ec);
  return where;
}

const std::vector<std::string>& AppHost::KnownCredentials() {
  static const std::vector<std::string> names = {
      "FAL_KEY",          "ELEVENLABS_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
      "GEMINI_API_KEY",   "MINIMAX_API_KEY",    "HEYGEN_API_KEY", "REPLICATE_API_TOKEN",
      "AZURE_SPEECH_KEY", "AZURE_SPEECH_REGION"};
  return names;
}

http::HttpClient& AppHost::Http() {
  static http::HttpClient client(http::HttpClientOptions{
      .RequestTimeout = std::chrono::minutes(10),
      .AutomaticDecoding = true,
      .MaxConnectionsPerHost = 8,
      .ConnectionLifetime = std::chrono::minutes(10),
  });
  return client;
}

http::HttpClient& AppHost::DownloadHttp() {
  static http::HttpClient client(http::HttpClientOptions{
      .ConnectTimeout = std::chrono::seconds(20),
      .RequestTimeout = std::chrono::minutes(30),
      .AutomaticDecoding = false,
      .MaxConnectionsPerHost = 16,
      .ConnectionLifetime = std::chrono::minutes(5),
  });
  return client;
}

stdfs::path AppHost::UpdatesRoot(const EnvironmentSnapshot& environment) {
  return stdfs::path(KnownFolders::FromEnvironment(environment).LocalDir) / "updates";
}

ToolDownloads AppHost::ToolDownloadsFor(std::string_view command) {
  return command == "tools" || command == "serve" || command == "app" ? ToolDownloads::Resolve
                                                                      : ToolDownloads::Skip;
}

std::string AppHost::ToolsManifestUrl(const AppConfig& config) {
  if (!text::IsNullOrWhiteSpace(config.ToolsManifestUrl)) return config.ToolsManifestUrl;
  return std::string(DefaultDownloadBase) + "/tools/manifest.json";
}

std::optional<std::string> AppHost::MusicUrl(const AppConfig& config,
                                             const EnvironmentSnapshot& environment) {
  std::string_view setting = text::Trim(config.MusicLibraryUrl);
  if (setting == "off") return std::nullopt;
  if (!setting.empty()) return std::string(setting);
  std::string feed = FeedUrl(config, environment);
  if (!http::ParseUrl(feed)) return std::nullopt;
  return http::ResolveUrl(feed, "../music-library/index.json");
}

std::string AppHost::FeedUrl(const AppConfig& config, const EnvironmentSnapshot& environment) {
  if (!text::IsNullOrWhiteSpace(config.SkillsFeedUrl)) return config.SkillsFeedUrl;
  if (auto fromEnv = environment.GetNonEmpty("WRENFOLD_SKILLS_FEED")) return *fromEnv;
  return std::string(DefaultDownloadBase) + "/skills-feed/index.json";
}

std::vector<std::string> AppHost::ResolveSkillRoots(const std::vector<std::string>& candidates,
                                                    const HostEnvironment& where) {
  std::vector<std::string> list = candidates;
  if (auto fromEnv = where.Environment->GetNonEmpty("WRENFOLD_SKILLS")) {
    for (std::string_view part : text::Split(*fromEnv, ';'))
      if (!part.empty()) list.emplace_back(part);
  }
  if (list.empty()) {
    std::optional<stdfs::path> found = FindUpward(where.ProgramDir());
    if (!found && !where.ProgramPath.empty()) {
      // ProgramPath is already resolved (/proc/self/exe), so ".." may be taken lexically.
      stdfs::path installed =
          (where.ProgramDir() / ".." / "share" / "wrenfold" / "skills").lexically_normal();
      if (IsStyleFolder(installed)) found = installed;
    }
    if (!found) found = FindUpward(where.CurrentDir);
    if (found) list.push_back(found->string());
  }
  std::vector<std::string> roots;
  for (const std::string& entry : list) {
    std::string full = FullPath(entry, where.CurrentDir);
    if (std::find(roots.begin(), roots.end(), full) == roots.end()) roots.push_back(full);
  }
  return roots;
}

namespace {

// The configuration file, the command-line overrides, and the rules once more.
AppConfig LoadConfig(const CliOptions& options, const AppHost& host, const HostEnvironment& where) {
  stdfs::path configPath = options.Flag("config")
                               ? stdfs::path(FullPath(*options.Flag("config"), where.CurrentDir))
                               : stdfs::path(host.DataDir) / "config.json";
  AppConfig config = AppConfig::Load(configPath);
  if (auto port = options.Flag("port")) {
    auto parsed = ParsePort(*port);
    if (!parsed) throw InvalidDataException("--port must be a number");
    config.Port = *parsed;
  }
  if (auto jobs = options.Flag("jobs")) config.JobsRoot = FullPath(*jobs, where.CurrentDir);
  config.Validate();
  return config;
}

// Style roots, then the feed client whose folder is always the last root.
void MakeStyleSources(AppHost& host, const CliOptions& options, const AppConfig& config,
                      const HostEnvironment& where) {
  std::vector<std::string> candidates = options.All("skills");
  candidates.insert(candidates.end(), config.SkillsDirs.begin(), config.SkillsDirs.end());
  host.SkillRoots = AppHost::ResolveSkillRoots(candidates, where);
  std::string feed = AppHost::FeedUrl(config, *where.Environment);
  host.Sync = std::make_shared<SkillSync>(SkillSyncOptions{
      .IndexUrl = feed,
      .LocalRoot = stdfs::path(host.LocalDir) / "skills",
      .Http = &AppHost::Http(),
      .AppVersion = host.Version,
      .Media = MediaModeFromPolicy(config.SkillsMediaPolicy),
      .Parallelism = 8,
  });
  host.SkillRoots.push_back(host.Sync->LocalRoot().string());
}

// What an earlier start that was killed left behind: its runs' processes and its approval
// folders. From here on every run is recorded, so a crash of this start leaves nothing unfound.
void EndWhatAKilledStartLeft(const AppHost& host) {
  try {
    ProcessHost::RecordRunsIn(stdfs::path(host.LocalDir) / "runs");
  } catch (const std::system_error& e) {
    std::cerr << "wrenfold: run records: " << e.what() << "\n";
  }
  ApprovalBridge::RemoveAbandoned(ApprovalBridge::DefaultBaseDir());
}

// The tool manager, and the requirement checks that see what it installed.
void MakeTools(AppHost& host, const CliOptions& options, const AppConfig& config,
               const HostEnvironment& where) {
  std::string manifest = AppHost::ToolsManifestUrl(config);
  host.ToolBuiltIns.BundleBase = tools::ManifestFolder(manifest);
  if (AppHost::ToolDownloadsFor(options.Command) == ToolDownloads::Resolve) {
    ExecutableResolver resolver(where.Environment);
    ProcessHost processes(
        ProcessHostOptions{.Environment = where.Environment, .Resolver = &resolver});
    host.ToolBuiltIns.NpmRegistry =
        tools::NpmRegistry(
            {.Configured = config.NpmRegistry,
             .Environment = where.Environment.get(),
             .GlobalConfigs = tools::DefaultGlobalNpmConfigs(*where.Environment, resolver),
             .Host = &processes,
             .Resolver = &resolver})
            .value_or("");
  }
  host.Tools = std::make_shared<ToolManager>(ToolManagerOptions{
      .Root = where.Environment->GetNonEmpty("WRENFOLD_TOOLS_DIR")
                  .value_or((stdfs::path(host.LocalDir) / "tools").string()),
      .Http = &AppHost::DownloadHttp(),
      .ManifestUrl = manifest,
      .BuiltIns = host.ToolBuiltIns,
      .ParallelThreshold = 16 * tools::kMiB,
  });
  host.Checks = std::make_shared<Preflight>(PreflightOptions{
      .Environment = where.Environment,
      .Tools = std::make_shared<InstalledToolsOf>(host.Tools),
  });
}

// The runners, with the program itself as the approval server Claude Code starts.
void MakeRunners(AppHost& host, const CliOptions& options, const AppConfig& config,
                 const HostEnvironment& where) {
  RunnerOptions runnerOptions{.StopGrace = TimeSpan::FromSeconds(config.StopGraceSeconds),
                              .RepeatWarnAt = config.RepeatWarnAt,
                              .RepeatAbortAt = config.RepeatAbortAt};
  std::optional<std::string> approvalCommand;
  if (!where.ProgramPath.empty()) approvalCommand = where.ProgramPath.string();
  host.Runners = RunnerRegistry::CreateAll(options.Flag("fixture"), runnerOptions, approvalCommand);
}

// The style registry (not scanned here), credentials, approvals and preferences.
void MakeStores(AppHost& host, const AppConfig& config, const HostEnvironment& where) {
  std::vector<stdfs::path> rootPaths(host.SkillRoots.begin(), host.SkillRoots.end());
  host.Skills = std::make_shared<SkillRegistry>(std::move(rootPaths));
  host.Credentials = std::make_shared<CredentialStore>(
      stdfs::path(host.DataDir) / "credentials.dat", where.Environment);
  host.Approvals =
      std::make_shared<ApprovalService>(TimeSpan::FromSeconds(config.ApprovalTimeoutSeconds));
  host.Prefs =
      std::make_shared<SharedPreferences>(host.PrefsPath(), Preferences::Load(host.PrefsPath()));
}

// The agent manager, which installs Node.js through the tool manager when npm is missing.
void MakeAgents(AppHost& host, const HostEnvironment& where) {
  host.Agents = std::make_shared<AgentManager>(AgentManagerOptions{
      .AgentsDir = stdfs::path(host.LocalDir) / "agents",
      .Http = &AppHost::Http(),
      .Prefs = host.Prefs.get(),
      .Tools = host.Tools.get(),
      .Environment = where.Environment,
  });
}

// The updater, for the program's own folder.
void MakeUpdater(AppHost& host, const AppConfig& config, const HostEnvironment& where) {
  host.Updater = std::make_shared<AppUpdater>(UpdaterOptions{
      .CurrentVersion = host.Version,
      .FeedUrl = config.UpdateFeedUrl,
      .Paths = {.BaseFolder = where.ProgramDir(),
                .UpdatesRoot = AppHost::UpdatesRoot(*where.Environment)},
      .Http = &AppHost::DownloadHttp(),
  });
}

}  // namespace

std::unique_ptr<AppHost> AppHost::Create(const CliOptions& options, std::string version,
                                         const HostEnvironment& where) {
  auto host = std::make_unique<AppHost>();
  const EnvironmentSnapshot& env = *where.Environment;
  KnownFolders folders = KnownFolders::FromEnvironment(env);
  host->Environment = where.Environment;
  host->DataDir = folders.RoamingDir;
  host->LocalDir = folders.LocalDir;
  host->Version = std::move(version);

  const AppConfig config = LoadConfig(options, *host, where);
  host->Config = config;
  MakeStyleSources(*host, options, config, where);
  if (!BuildsServices(options.Command)) {
    // The music address is the last setting whose refusal the command line reports.
    MakeMusic(*host, config, env);
    return host;
  }
  EndWhatAKilledStartLeft(*host);
  MakeTools(*host, options, config, where);
  MakeRunners(*host, options, config, where);
  MakeStores(*host, config, where);
  MakeAgents(*host, where);
  MakeMusic(*host, config, env);
  // Only for the commands that use jobs: the engine makes the jobs folder.
  if (UsesJobs(options.Command)) host->Jobs = MakeJobs(*host, config, options.Command);
  MakeUpdater(*host, config, where);
  return host;
}

AppHost::~AppHost() {
  // The jobs use the other services; they go first.
  Jobs.reset();
}

stdfs::path AppHost::PrefsPath() const {
  return stdfs::path(DataDir) / "preferences.json";
}

std::optional<SyncResult> AppHost::SyncSkills(bool force, std::stop_token stop) {
  if (!Sync) return std::nullopt;
  if (!force && Sync->Healthy()) {
    if (auto checked = Sync->LastChecked()) {
      TimeSpan since = SystemClock::Instance().UtcNow() - *checked;
      if (since < TimeSpan::FromMinutes(Config.SkillsSyncMinutes)) return LastSync();
    }
  }
  SyncResult result = Sync->Sync(force, stop);
  {
    std::lock_guard lock(syncMu_);
    lastSync_ = result;
  }
  if (result.Changed) Skills->Refresh();
  return result;
}

std::optional<SyncResult> AppHost::LastSync() const {
  std::lock_guard lock(syncMu_);
  return lastSync_;
}

SyncStatus AppHost::SyncStatusRecord() const {
  if (!Sync) return SkillSync::DisabledStatus();
  return Sync->Status(LastSync());
}

}  // namespace wf
