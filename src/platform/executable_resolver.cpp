#include "platform/executable_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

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

// Joined as written: the kernel resolves links and ".." when the folder is used.
std::string Combine(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::filesystem::path(name)).string();
}

// A file in a folder as the kernel finds it: the folder's links and ".." resolved in order (a
// lexical ".." after a linked folder would name another file); the file's own name is kept, so a
// link to a program still runs under its own name. Nullopt when the folder cannot be resolved.
std::optional<std::string> InRealFolder(std::string_view folder, std::string_view name) {
  std::string folderText(folder);
  char* real = ::realpath(folderText.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string path(real);
  ::free(real);
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

ExecutableResolver::ExecutableResolver(std::shared_ptr<const EnvironmentSnapshot> environment)
    : environment_(environment ? std::move(environment)
                               : std::make_shared<const EnvironmentSnapshot>()) {}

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

  // Held while walked: a list published meanwhile must not free these.
  auto extraDirs = ExtraDirs();
  auto agentDirs = AgentDirs();
  for (const auto& dir : *extraDirs)
    add(dir);
  for (const auto& dir : *agentDirs)
    add(dir);
  return folders;
}

std::vector<std::string> ExecutableResolver::Candidates(std::string_view name) const {
  std::vector<std::string> found;
  if (!IsPlainName(name)) return found;
  for (const auto& folder : SearchFolders(name)) {
    auto candidate = InRealFolder(folder, name);
    if (candidate && IsExecutableFile(*candidate)) found.push_back(std::move(*candidate));
  }
  return found;
}

std::optional<std::string> ExecutableResolver::FindOnPath(std::string_view name) const {
  if (!name.empty() && name.front() == '/') {
    std::string path(name);
    if (path.find('\0') != std::string::npos || !IsExecutableFile(path)) return std::nullopt;
    std::filesystem::path given(path);
    auto file = given.filename().string();
    if (file.empty() || file == "." || file == "..") return std::nullopt;
    return InRealFolder(given.parent_path().string(), file);
  }
  if (!IsPlainName(name)) return std::nullopt;
  for (const auto& folder : SearchFolders(name)) {
    auto candidate = InRealFolder(folder, name);
    if (candidate && IsExecutableFile(*candidate)) return candidate;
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
  auto extraDirs = ExtraDirs();
  for (const auto& dir : *extraDirs) {
    auto folder = StripQuotes(dir);
    if (folder.empty() || folder.front() != '/') continue;
    auto file = InRealFolder(folder, fileName);
    if (file && IsRegularFile(*file)) return true;
  }
  return false;
}

std::optional<std::string> ExecutableResolver::GitBash() const {
  if (auto bash = Resolve("bash")) return bash->FileName;
  return std::nullopt;
}

}  // namespace wf
