#pragma once

// Copies of folders that an agent could write: a run's output/ into versions/v<N>, and a whole
// workspace into a fork.
//
// Both sides are named as a trusted root plus a path below it, and nothing below a root is reached
// through a symbolic link: the source's links (to files or folders) are not copied, and a link
// found where the copy would create or enter a folder refuses the copy (std::system_error, ELOOP
// or ENOTDIR) instead of writing through it. Each file is written to a new temporary name and
// renamed into place, so a link or hard link already at a file's name is replaced, never written
// through. Only folders and regular files are copied; named pipes, sockets and devices are left
// out, and a folder named node_modules is left out at every level.
//
// Threads: any thread; two copies into the same target race like any two writers.

#include <filesystem>
#include <string>
#include <vector>

namespace wf {

// A place in the file system: Root is trusted as it is (it may itself be a link); Relative (no
// ".." component) is walked without following links. An empty Relative is the root itself.
struct TreePlace {
  std::filesystem::path Root;
  std::filesystem::path Relative;
};

enum class CopySkip {
  None,
  // At the top level only: "session.jsonl", "logs", "versions", "node_modules" and ".deleted".
  JobFiles,
};

// Creates the target (and the folders on its way) and copies the source's files into it,
// overwriting files of the same name. Throws std::system_error; a missing source folder is one.
void CopyDir(const TreePlace& source, const TreePlace& target, CopySkip skip);

// Every regular file below `dir` as a path relative to it with "/" separators, sorted ordinally;
// links are neither listed nor entered and folders named node_modules are left out. Empty when
// `dir` is missing or is not a folder; other failures throw std::system_error.
std::vector<std::string> ListFiles(const std::filesystem::path& dir);

// Removes a file or a folder with its content, links not followed; failures are ignored (for
// taking back what a failed step made).
void RemoveQuietly(const std::filesystem::path& path);

// Copies the open regular file `in` to dirFd/name through a temporary file renamed over the name.
// `shown` names the target in error messages. Throws std::system_error.
void CopyFileInto(int in, int dirFd, const std::string& name, const std::filesystem::path& shown);

}  // namespace wf
