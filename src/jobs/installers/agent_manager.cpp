#include "jobs/installers/agent_manager.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "base/fs/fs.h"
#include "base/text/text.h"
#include "jobs/installers/agent_manager_internal.h"
#include "jobs/installers/agent_output.h"
#include "jobs/installers/agent_terminal.h"
#include "jobs/installers/background_ops.h"
#include "jobs/installers/tool_manager.h"
#include "platform/known_folders.h"

namespace wf {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What one bounded run keeps of a chatty program; later lines are read and dropped.
constexpr size_t kMaxRunBytes = 4u << 20;

std::string NotFoundMessage(std::string_view id) {
  return "unknown agent '" + std::string(id) + "'";
}

const AgentSlash* FindSlash(const AgentDef& def, std::string_view action, std::string_view name) {
  for (const auto& row : def.Slash) {
    if (row.Action == action && row.Name == name) return &row;
  }
  return nullptr;
}

}  // namespace

AgentManager::AgentManager(AgentManagerOptions options)
    : agents_(options.Agents ? std::move(*options.Agents) : AgentCatalog::Agents()),
      agentsDir_(std::filesystem::absolute(options.AgentsDir)),
      http_(options.Http),
      prefs_(options.Prefs),
      installNode_(std::move(options.InstallNode)),
      resolver_(options.Resolver ? *options.Resolver : ExecutableResolver::Default()),
      environment_(options.Environment ? options.Environment : resolver_.Environment()),
      publishAgy_(std::move(options.PublishAgyModels)),
      efforts_(std::move(options.Efforts)),
      root_(options.RunningAsRoot.value_or(::geteuid() == 0)),
      timings_(options.Timings),
      host_(ProcessHostOptions{.Environment = environment_, .Resolver = &resolver_}),
      changed_(timings_.Throttle) {
  if (!installNode_ && options.Tools) {
    ToolManager* tools = options.Tools;
    installNode_ = [tools](std::stop_token stop) { return tools->Install("node", stop); };
  }
  if (!publishAgy_) publishAgy_ = [](std::vector<AgentModel> m) { AgentEfforts::SetAgyModels(m); };
  if (!efforts_) efforts_ = [] { return EffortSources::Process(); };
  KnownFolders folders = KnownFolders::FromEnvironment(*environment_);
  tempDir_ = folders.Temp;
  profileDir_ = folders.Profile;
  PublishDirs();
}

AgentManager::~AgentManager() {
  StopAndJoinAll(opsMu_, ops_, &Op::Cancellation, &Op::Task);
  std::lock_guard lock(windowsMu_);
  for (auto& window : windows_)
    window->Dispose();
}

const AgentDef* AgentManager::Find(std::string_view id) const {
  return AgentCatalog::FindIn(agents_, id);
}

const AgentDef& AgentManager::Require(const std::string& id) const {
  const AgentDef* def = Find(id);
  if (!def) throw AgentNotFoundError(NotFoundMessage(id));
  return *def;
}

// --- status ---------------------------------------------------------------------------------

std::vector<AgentStatus> AgentManager::List(bool refresh, std::stop_token stop) {
  std::vector<std::optional<AgentStatus>> results(agents_.size());
  std::vector<std::exception_ptr> errors(agents_.size());
  {
    std::vector<std::jthread> probes;
    for (size_t i = 0; i < agents_.size(); ++i) {
      probes.emplace_back([&, i] {
        try {
          results[i] = Get(agents_[i].Id, refresh, stop);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
  }
  for (auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  std::vector<AgentStatus> list;
  for (auto& result : results)
    list.push_back(std::move(*result));
  return list;
}

AgentStatus AgentManager::Get(const std::string& id, bool refresh, std::stop_token stop) {
  const AgentDef& def = Require(id);
  Core core = CoreOf(def, refresh, stop);
  auto op = OpFor(id);
  AgentStatus status{.Id = def.Id,
                     .Name = def.Name,
                     .Installed = core.Installed,
                     .Version = core.Version,
                     .Path = core.Path,
                     .Login = core.Login,
                     .Account = core.Account,
                     .Model = prefs_ ? prefs_->ModelFor(def.Id) : std::nullopt,
                     .FreeModel = def.FreeModel,
                     .InstallKind = std::string(InstallKindName(def.Install)),
                     .InstallSource = def.InstallSource,
                     .NoteKey = def.NoteKey,
                     .CanDeviceLogin = def.LoginDeviceArgs.has_value(),
                     .CanLogout = def.LogoutArgs.has_value(),
                     .LogoutUnverified = def.LogoutUnverified,
                     .Slash = def.Slash,
                     .Effort = EffortFor(def.Id)};
  if (!status.NoteKey && root_ && def.Id == "claude-code") {
    status.NoteKey = std::string(kClaudeRootNoteKey);
  }
  {
    std::lock_guard lock(op->Mu);
    status.State = op->State;
    status.Url = op->Url;
    status.Error = op->Error;
  }
  std::lock_guard lock(op->LogMu);
  status.Log.assign(op->Log.begin(), op->Log.end());
  return status;
}

std::optional<std::string> AgentManager::ModelFor(std::string_view runner) const {
  if (!prefs_) return std::nullopt;
  auto model = prefs_->ModelFor(AgentCatalog::IdForRunner(runner));
  if (text::IsNullOrWhiteSpace(model)) return std::nullopt;
  return model;
}

std::optional<std::string> AgentManager::EffortFor(std::string_view runner) const {
  if (!prefs_) return std::nullopt;
  return prefs_->EffortFor(AgentCatalog::IdForRunner(runner));
}

AgentManager::Core AgentManager::CoreOf(const AgentDef& def, bool refresh, std::stop_token stop) {
  if (!refresh) {
    std::lock_guard lock(cacheMu_);
    auto it = cores_.find(def.Id);
    if (it != cores_.end() && SteadyClock::now() - it->second.At < timings_.CacheTtl) {
      return it->second;
    }
  }
  Core core = Probe(def, stop);
  std::lock_guard lock(cacheMu_);
  cores_[def.Id] = core;
  return core;
}

AgentManager::Core AgentManager::Probe(const AgentDef& def, std::stop_token stop) {
  auto command = resolver_.Resolve(def.Exe);
  if (!command) return Core{.At = SteadyClock::now()};
  RunResult version = Run(def, *command, {"--version"}, timings_.VersionTimeout, stop);
  Core core{.Version = agents::FirstNonBlankLine(version.Out, {}), .Path = command->Display};
  if (version.Exit == 0) {
    core.Installed = true;
    LoginState login = CheckLogin(def, *command, stop);
    core.Login = login.Login;
    core.Account = login.Account;
  }
  core.At = SteadyClock::now();
  return core;
}

AgentManager::LoginState AgentManager::CheckLogin(const AgentDef& def,
                                                  const ResolvedCommand& command,
                                                  std::stop_token stop) {
  if (def.ModelsArgs && !def.StatusArgs) {
    // agy has no status command: a model list means it is signed in.
    RunResult run = Run(def, command, *def.ModelsArgs, timings_.AgyModelsTimeout, stop);
    auto models = AgentEfforts::GroupAgy(agents::ParseTabbedModels(run.Out));
    bool listed = !models.empty();
    if (listed) StoreModels(def.Id, std::move(models));
    if (run.Exit == 0 && listed) return {"in", std::nullopt};
    return {run.TimedOut ? "unknown" : "out", std::nullopt};
  }
  if (!def.StatusArgs) return {"unknown", std::nullopt};
  RunResult run = Run(def, command, *def.StatusArgs, timings_.StatusTimeout, stop);
  if (run.TimedOut) return {"unknown", std::nullopt};
  auto status = agents::ReadSignInStatus(run.Exit, run.Out, run.Err, kMaxAccountChars);
  return {std::move(status.Login), std::move(status.Account)};
}

ProcessSpec AgentManager::SpecFor(const AgentDef& def, const ResolvedCommand& command,
                                  const std::vector<std::string>& args,
                                  const EnvOverrides& extraEnv, bool closeInput) const {
  EnvOverrides env{{"NO_COLOR", "1"}};
  for (const auto& [name, value] : extraEnv)
    env[name] = value;
  return ProcessSpec{.Command = command,
                     .Args = args,
                     .WorkDir = tempDir_,
                     .Env = std::move(env),
                     .EnvPassthrough = def.AuthEnv,
                     .StdinText = closeInput ? std::optional<std::string>("") : std::nullopt};
}

AgentManager::RunResult AgentManager::Run(const AgentDef& def, const ResolvedCommand& command,
                                          const std::vector<std::string>& args, Millis timeout,
                                          std::stop_token stop) {
  if (stop.stop_requested()) throw AgentCancelledError();
  std::shared_ptr<ProcessRun> run;
  try {
    run = host_.Start(SpecFor(def, command, args, {}, true));
  } catch (const std::exception& error) {
    return RunResult{.Err = {error.what()}};
  }
  RunResult result;
  size_t kept = 0;
  bool ended = ReadUntilExit(
      *run, SteadyClock::now() + timeout, timings_.ExitWait, stop, [&](ProcessLine& line) {
        kept += line.Text.size();
        if (kept > kMaxRunBytes) return;
        (line.IsStderr ? result.Err : result.Out).push_back(std::move(line.Text));
      });
  if (!ended) {
    run->Stop(StopRequest::Timeout, Millis(0)).Wait();
    run->Dispose();
    if (stop.stop_requested()) throw AgentCancelledError();
    result.TimedOut = true;
    return result;
  }
  result.Exit = run->Exited().Get().ExitCode;
  run->Dispose();
  return result;
}

bool ReadUntilExit(ProcessRun& run, std::chrono::steady_clock::time_point deadline, Millis exitWait,
                   std::stop_token stop, const std::function<void(ProcessLine&)>& onLine) {
  auto lines = run.Lines();
  for (;;) {
    auto line = lines.ReadUntil(deadline, stop);
    if (line.Status == ChannelReadStatus::Closed) break;
    if (line.Status != ChannelReadStatus::Item) return false;
    onLine(*line.Value);
  }
  return run.Exited().WaitFor(exitWait, stop);
}

// --- notifications, log, caches -------------------------------------------------------------

void AgentManager::Append(Op& op, std::string_view line) {
  std::string cut(text::CutUtf16(line, kMaxLogLineChars));
  {
    std::lock_guard lock(op.LogMu);
    op.Log.push_back(std::move(cut));
    while (op.Log.size() > kMaxLogLines)
      op.Log.pop_front();
  }
  Raise(false);
}

void AgentManager::Forget(const std::string& id, bool models) {
  std::lock_guard lock(cacheMu_);
  cores_.erase(id);
  if (models) models_.erase(id);
}

void AgentManager::StoreModels(const std::string& id, std::vector<AgentModel> models) {
  {
    std::lock_guard lock(cacheMu_);
    models_[id] = {models, SteadyClock::now()};
  }
  if (id == "agy") publishAgy_(std::move(models));
}

void AgentManager::PublishDirs() {
  std::error_code error;
  if (!std::filesystem::is_directory(agentsDir_, error)) {
    resolver_.SetAgentDirs({});
    return;
  }
  FolderList dirs;
  try {
    for (const auto& agentDir : fs::SortedListing(agentsDir_)) {
      auto bin = agentDir / "bin";
      if (!std::filesystem::is_directory(bin, error)) continue;
      for (const auto& file : fs::SortedListing(bin)) {
        if (ExecutableResolver::IsExecutableFile(file.string())) {
          dirs.push_back(bin.string());
          break;
        }
      }
    }
  } catch (const std::exception&) {
    return;  // the list published before stays
  }
  resolver_.SetAgentDirs(std::move(dirs));
}

// --- models and slash commands --------------------------------------------------------------

std::vector<AgentModel> AgentManager::Models(const std::string& id, bool refresh,
                                             std::stop_token stop) {
  const AgentDef& def = Require(id);
  if (def.Id == "codex") return CodexModels::Read(efforts_().CodexHome);
  if (!def.ModelsArgs) return def.StaticModels;
  if (!refresh) {
    std::lock_guard lock(cacheMu_);
    auto it = models_.find(def.Id);
    if (it != models_.end() && SteadyClock::now() - it->second.second < timings_.ModelsTtl) {
      return it->second.first;
    }
  }
  auto command = resolver_.Resolve(def.Exe);
  if (!command) return {};
  RunResult run = Run(def, *command, *def.ModelsArgs, timings_.ModelsTimeout, stop);
  auto models = AgentEfforts::GroupAgy(agents::ParseTabbedModels(run.Out));
  if (!models.empty()) StoreModels(def.Id, models);
  return models;
}

bool AgentManager::SetModel(const std::string& id, std::optional<std::string> model,
                            std::optional<std::string> effort) {
  const AgentDef* def = Find(id);
  if (!def || !prefs_) return false;
  if (model) model = std::string(text::Trim(*model));
  if (!IsValidModel(model)) return false;
  std::optional<std::string> chosen = model && !model->empty() ? model : std::nullopt;
  if (!AgentEfforts::Supports(def->Id, chosen, effort, efforts_())) return false;
  prefs_->SetAgentChoice(def->Id, chosen, effort && !effort->empty() ? effort : std::nullopt);
  Raise(true);
  return true;
}

std::string AgentManager::Print(const std::string& id, const std::string& name,
                                std::stop_token stop) {
  const AgentDef& def = Require(id);
  const AgentSlash* row = FindSlash(def, "print", name);
  if (!row) throw AgentOperationError("'" + name + "' cannot be run from the app");
  auto command = resolver_.Resolve(def.Exe);
  if (!command) throw AgentOperationError("'" + def.Exe + "' is not installed");
  RunResult run = Run(def, *command, {"-p", row->Arg.value_or("")}, timings_.PrintTimeout, stop);
  std::string output(text::Trim(text::Join(run.Out, "\n")));
  if (run.Exit != 0 && output.empty()) output = std::string(text::Trim(text::Join(run.Err, "\n")));
  return AgentText::FromOutput(output).Text;
}

std::shared_ptr<ProcessRun> AgentManager::StartWindow(const AgentDef& def,
                                                      const ResolvedCommand& command,
                                                      const std::vector<std::string>& args,
                                                      const char* failurePrefix) {
  agents::TerminalPlan plan = agents::PlanTerminal(resolver_, *environment_, command, args);
  if (!plan.Command) throw Failure(std::string(failurePrefix) + ": " + plan.Problem);
  // The window is for people: colours stay, and the agent's own keys reach it.
  ProcessSpec spec{.Command = plan.Command->Terminal,
                   .Args = plan.Command->Args,
                   .WorkDir = profileDir_,
                   .EnvPassthrough = def.AuthEnv,
                   .StdinText = ""};
  try {
    return host_.Start(spec);
  } catch (const std::exception& error) {
    throw Failure(std::string(failurePrefix) + ": " + error.what());
  }
}

void AgentManager::OpenInTerminal(const std::string& id, const std::string& name) {
  const AgentDef& def = Require(id);
  const AgentSlash* row = FindSlash(def, "terminal", name);
  if (!row) throw AgentOperationError("'" + name + "' cannot be opened in a terminal");
  auto command = resolver_.Resolve(def.Exe);
  if (!command) throw AgentOperationError("'" + def.Exe + "' is not installed");
  std::shared_ptr<ProcessRun> window;
  try {
    window = StartWindow(def, *command, {row->Name}, "the terminal window did not open");
  } catch (const Failure& failure) {
    throw AgentOperationError(failure.what());
  }
  std::lock_guard lock(windowsMu_);
  std::erase_if(windows_, [](const auto& open) {
    if (!open->Exited().IsSettled()) return false;
    open->Dispose();
    return true;
  });
  windows_.push_back(std::move(window));
}

}  // namespace wf
