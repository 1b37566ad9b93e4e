#include "platform/executable_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/text/text.h"
#include "platform/known_folders.h"

namespace wf {
namespace {

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view StripQuotes(std::string_view folder) {
  if (!folder.empty() && (folder.front() == '"' || folder.back() == '"')) {
    while (!folder.empty() && folder.front() == '"')
      folder.remove_prefix(1);
    while (!folder.empty() && folder.back() == '"')
      folder.remove_suffix(1);
  }
  return folder;
}

std::string Combine(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::filesystem::path(name)).lexically_normal().string();
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

ExecutableResolver::ExecutableResolver(std::shared_ptr<const EnvironmentSnapshot> environment)
    : environment_(environment ? std::move(environment)
                               : std::make_shared<const EnvironmentSnapshot>()),
      extraDirs_(std::make_shared<const FolderList>()),
      extraEnv_(std::make_shared<const VariableMap>()),
      shellDirs_(std::make_shared<const FolderList>()),
      agentDirs_(std::make_shared<const FolderList>()) {}

ExecutableResolver& ExecutableResolver::Default() {
  // Never destroyed: children's starts and searches may run while static objects are torn down.
  static ExecutableResolver* resolver = new ExecutableResolver(EnvironmentSnapshot::Process());
  return *resolver;
}

bool ExecutableResolver::IsExecutableFile(const std::string& path) {
  return IsRegularFile(path) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<std::string> ExecutableResolver::SearchFolders(std::string_view name) const {
  std::vector<std::string> folders;
  auto add = [&](std::string_view folder) {
    folder = StripQuotes(folder);
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
  };
  if (auto path = environment_->Get("PATH")) {
    for (auto entry : text::Split(*path, ':'))
      add(entry);
  }

  std::string lower = text::ToLowerInvariant(name);
  if (lower == "claude" || lower == "codex" || lower == "gemini") {
    auto prefix = environment_->GetNonEmpty("NPM_CONFIG_PREFIX");
    if (!prefix) prefix = environment_->GetNonEmpty("npm_config_prefix");
    if (prefix) add(Combine(*prefix, "bin"));
  }
  if (lower == "agy" || lower == "claude") {
    if (lower == "agy") {
      add(Combine(Combine(KnownFolders::FromEnvironment(*environment_).DataHome, "agy"), "bin"));
    }
    if (lower == "claude") {
      if (auto home = environment_->GetNonEmpty("HOME"))
        add(Combine(Combine(*home, ".local"), "bin"));
    }
  }

  for (const auto& dir : *ExtraDirs())
    add(dir);
  for (const auto& dir : *AgentDirs())
    add(dir);
  return folders;
}

std::vector<std::string> ExecutableResolver::Candidates(std::string_view name) const {
  std::vector<std::string> found;
  if (!IsPlainName(name)) return found;
  for (const auto& folder : SearchFolders(name)) {
    auto candidate = Combine(folder, name);
    if (IsExecutableFile(candidate)) found.push_back(std::move(candidate));
  }
  return found;
}

std::optional<std::string> ExecutableResolver::FindOnPath(std::string_view name) const {
  if (!name.empty() && name.front() == '/') {
    std::string path(name);
    if (path.find('\0') != std::string::npos || !IsExecutableFile(path)) return std::nullopt;
    return std::filesystem::path(path).lexically_normal().string();
  }
  if (!IsPlainName(name)) return std::nullopt;
  for (const auto& folder : SearchFolders(name)) {
    auto candidate = Combine(folder, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<ResolvedCommand> ExecutableResolver::Resolve(std::string_view name) const {
  auto path = FindOnPath(name);
  if (!path) return std::nullopt;
  return ResolvedCommand{.FileName = *path, .PrefixArgs = {}, .Display = *path};
}

bool ExecutableResolver::AppToolHas(std::string_view fileName) const {
  if (!IsPlainName(fileName)) return false;
  for (const auto& dir : *ExtraDirs()) {
    auto folder = StripQuotes(dir);
    if (!folder.empty() && folder.front() == '/' && IsRegularFile(Combine(folder, fileName))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ExecutableResolver::GitBash() const {
  if (auto bash = Resolve("bash")) return bash->FileName;
  return std::nullopt;
}

void ExecutableResolver::SetExtraDirs(FolderList dirs) {
  extraDirs_.store(std::make_shared<const FolderList>(std::move(dirs)));
}
std::shared_ptr<const FolderList> ExecutableResolver::ExtraDirs() const {
  return extraDirs_.load();
}

void ExecutableResolver::SetExtraEnv(VariableMap variables) {
  extraEnv_.store(std::make_shared<const VariableMap>(std::move(variables)));
}
std::shared_ptr<const VariableMap> ExecutableResolver::ExtraEnv() const {
  return extraEnv_.load();
}

void ExecutableResolver::SetShellDirs(FolderList dirs) {
  shellDirs_.store(std::make_shared<const FolderList>(std::move(dirs)));
}
std::shared_ptr<const FolderList> ExecutableResolver::ShellDirs() const {
  return shellDirs_.load();
}

void ExecutableResolver::SetAgentDirs(FolderList dirs) {
  agentDirs_.store(std::make_shared<const FolderList>(std::move(dirs)));
}
std::shared_ptr<const FolderList> ExecutableResolver::AgentDirs() const {
  return agentDirs_.load();
}

}  // namespace wf
