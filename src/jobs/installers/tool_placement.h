#pragma once

// Turns a verified tool download into an installed tool, and keeps the tools root tidy.
//
// Layout under the tools root:
//   <id>/                  the installed tool; <id>/.sha256 holds the installed digest
//   <id>.install-<hex32>/  staging folder of one install (unpacked, checked, marker written)
//   <id>.backup-<hex32>/   the old tool folder while the new one is moved in
//   <id>.<hex32>.download  the download of one run
//   .lock                  flock: installs hold it shared, the stale clean-up exclusively
// Readers never see a half-filled tool folder: files are written only into the staging folder,
// which becomes the tool folder by one rename. A tool with a target folder (the background-removal
// model) is written there through a temporary file and renamed over the old one.
//
// Threads: placements of one id must not overlap (the tool manager's install gate sees to it);
// placements of different ids may run at once. The path functions are safe from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/archive/unpacker.h"
#include "base/fs/fs.h"
#include "jobs/config/tool_records.h"

namespace wf::tools {

// File-system steps that tests replace to show how a failure is handled (permission bits do not
// stop root, so a refused rename cannot be provoked otherwise).
struct ToolFileOps {
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> Rename;
};
ToolFileOps RealFileOps();

// Unpacking limits of tool archives.
archive::UnpackLimits ZipInstallLimits();
archive::UnpackLimits NpmInstallLimits();

// Paths of a definition below a tools root, and what is on disk there. `profile` is the home folder
// that target folders ("%USERPROFILE%/...") are read against.
class ToolPaths {
 public:
  ToolPaths(std::filesystem::path root, std::filesystem::path profile);
  const std::filesystem::path& Root() const { return root_; }

  // The definition's target folder below this profile; nullopt for a tool kept in the root.
  std::optional<std::filesystem::path> Target(const ToolDef& d) const;
  std::filesystem::path Folder(const ToolDef& d) const;     // root/<id>
  std::filesystem::path EntryPath(const ToolDef& d) const;  // target file, or root/<id>/<Rel>
  std::filesystem::path Marker(const ToolDef& d) const;     // root/<id>/.sha256
  // The entry file exists and is not empty.
  bool AppInstalled(const ToolDef& d) const;
  // The marker names the definition's digest (any letter case); for a target-folder tool with a
  // size, also a file of exactly that size.
  bool Current(const ToolDef& d) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path profile_;
};

// An flock on the tools root's lock file, released on destruction.
class ToolsRootLock {
 public:
  enum class Mode { SharedWait, ExclusiveTry };
  // Throws std::system_error when the lock file cannot be opened.
  ToolsRootLock(const std::filesystem::path& root, Mode mode);
  bool Held() const { return held_; }

 private:
  fs::UniqueFd fd_;
  bool held_ = false;
};

// Serialises the installs of one tool across processes: an flock on "<root>/.<id>.lock", waited
// for until it is free or `stop` is requested (then archive::UnpackCancelled). Released on
// destruction.
class ToolInstallLock {
 public:
  ToolInstallLock(const std::filesystem::path& root, const std::string& id, std::stop_token stop);

 private:
  fs::UniqueFd fd_;
};

class ToolPlacer {
 public:
  ToolPlacer(ToolPaths paths, ToolFileOps ops);

  // Places a verified download (see the layout above). Throws InvalidDataException with the
  // message the user sees (unsafe or damaged archive, limits, a missing required file),
  // std::runtime_error ("cannot replace ..." when the old tool folder cannot be moved aside),
  // std::system_error for another failure of the file system, or archive::UnpackCancelled.
  // On failure the old tool folder is as it was and the staging folder is gone.
  void InstallFrom(const ToolDef& definition, const std::filesystem::path& download,
                   std::stop_token stop);

  // Removes what interrupted installs left: staging folders and downloads are deleted; a backup
  // is moved back when its tool folder is missing, else deleted. Does nothing when another
  // process holds the tools root lock or the root cannot be listed.
  void CleanStale();

  // Deletes a folder with everything in it; failures are ignored.
  static void TryDeleteDir(const std::filesystem::path& path);

 private:
  void PlaceInStaging(const ToolDef& d, const std::filesystem::path& download,
                      const std::filesystem::path& staging, std::stop_token stop);
  void InstallToTarget(const ToolDef& d, const std::filesystem::path& target,
                       const std::filesystem::path& download);

  ToolPaths paths_;
  ToolFileOps ops_;
};

}  // namespace wf::tools
