#pragma once

// ExecutableResolver: turns a program name ("claude", "codex", "agy", "node", "npm", "git") or an
// absolute path into a command that can be started directly, without a shell.
//
// Search rules on Linux:
//   - Folders, in order: the absolute entries of PATH (split at ":"; empty and relative entries
//   such
//     as "." are never searched, so a job's workspace cannot plant a program; double quotes around
//     an entry are removed); the fallback folders of the name (below); ExtraDirs; AgentDirs.
//   - The name is used as it is: there are no extensions to try. A name containing "/" is searched
//     nowhere; only an absolute path resolves, to itself.
//   - A candidate must be a regular file (symbolic links followed) that the program's user may
//     execute. npm's launchers in <prefix>/bin are links to scripts starting with "#!/usr/bin/env
//     node"; they are started as they are, and the child finds node on its PATH, which carries the
//     tool folders.
//   - Fallback folders, each only when its base is known: for "claude", "codex" and "gemini" the
//     npm global prefix's "bin" ($NPM_CONFIG_PREFIX or $npm_config_prefix); for "agy" (any letter
//     case) DataHome/agy/bin; for "claude" (any letter case) $HOME/.local/bin.
//   - Nothing is cached: every call searches the disk again.
//
// The four process-wide lists (ExtraDirs, ExtraEnv, ShellDirs, AgentDirs) are published by the
// tool and agent managers and read by every search and by ProcessHost for every child start. Each
// setter replaces its list whole; readers see the old or the new list, never a mix.
//
// Threads: every member is safe from any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/snapshot.h"
#include "platform/environment.h"

namespace wf {

struct ResolvedCommand {
  std::string FileName;                 // the file to start, an absolute path
  std::vector<std::string> PrefixArgs;  // arguments placed before the caller's own
  std::string Display;                  // the file that was found, as users know it

  bool operator==(const ResolvedCommand&) const = default;
};

using FolderList = std::vector<std::string>;
using VariableMap = std::map<std::string, std::string>;

class ExecutableResolver {
 public:
  // `environment` supplies PATH and the bases of the fallback folders.
  explicit ExecutableResolver(std::shared_ptr<const EnvironmentSnapshot> environment);
  ExecutableResolver(const ExecutableResolver&) = delete;
  ExecutableResolver& operator=(const ExecutableResolver&) = delete;

  // The process-wide resolver over EnvironmentSnapshot::Process(); lives until the process ends.
  static ExecutableResolver& Default();

  // The first usable candidate as a command, or nullopt when nothing startable was found.
  std::optional<ResolvedCommand> Resolve(std::string_view name) const;
  // Every usable candidate file for a plain name, in search order (duplicates kept when a folder
  // is listed twice). Empty for an empty name, "." or "..", or a name containing "/".
  std::vector<std::string> Candidates(std::string_view name) const;
  // The path of the first usable candidate (an absolute name answers itself), or nullopt.
  std::optional<std::string> FindOnPath(std::string_view name) const;
  // Whether one of the ExtraDirs folders holds a regular file of exactly this name.
  bool AppToolHas(std::string_view fileName) const;
  // The shell that stands in for Git Bash: "bash" as found by Resolve, or nullopt.
  std::optional<std::string> GitBash() const;

  // Folders of installed tools' executables: searched, and appended to every child's PATH.
  void SetExtraDirs(FolderList dirs) { extraDirs_.Set(std::move(dirs)); }
  std::shared_ptr<const FolderList> ExtraDirs() const { return extraDirs_.Get(); }
  // Variables installed tools need: given to every child that has no value or an empty one.
  void SetExtraEnv(VariableMap variables) { extraEnv_.Set(std::move(variables)); }
  std::shared_ptr<const VariableMap> ExtraEnv() const { return extraEnv_.Get(); }
  // Folders put before every child's PATH (the shell's folder).
  void SetShellDirs(FolderList dirs) { shellDirs_.Set(std::move(dirs)); }
  std::shared_ptr<const FolderList> ShellDirs() const { return shellDirs_.Get(); }
  // Agent tool folders: searched after ExtraDirs, appended to every child's PATH after them.
  void SetAgentDirs(FolderList dirs) { agentDirs_.Set(std::move(dirs)); }
  std::shared_ptr<const FolderList> AgentDirs() const { return agentDirs_.Get(); }

  const std::shared_ptr<const EnvironmentSnapshot>& Environment() const { return environment_; }

  // Whether `path` is a regular file (links followed) that this process's user may execute.
  static bool IsExecutableFile(const std::string& path);

 private:
  std::vector<std::string> SearchFolders(std::string_view name) const;

  std::shared_ptr<const EnvironmentSnapshot> environment_;
  // The lists are replaced whole and handed out as shared copies.
  Snapshot<FolderList> extraDirs_;
  Snapshot<VariableMap> extraEnv_;
  Snapshot<FolderList> shellDirs_;
  Snapshot<FolderList> agentDirs_;
};

}  // namespace wf
