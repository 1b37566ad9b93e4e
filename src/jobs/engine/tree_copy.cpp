#include "jobs/engine/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/scope_guard.h"

namespace wf {
namespace {

constexpr std::array<std::string_view, 5> kJobFiles = {"session.jsonl", "logs", "versions",
                                                       "node_modules", ".deleted"};

[[noreturn]] void ThrowErrno(int error, const std::string& what,
                             const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void WriteAll(int fd, const char* data, size_t size, const std::filesystem::path& path) {
  if (!fs::WriteAll(fd, std::string_view(data, size))) ThrowErrno(errno, "cannot write", path);
}

// The entry names of an open folder, sorted, without "." and "..".
std::vector<std::string> Names(int dirFd, const std::filesystem::path& shown) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) ThrowErrno(errno, "cannot list", shown);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int error = errno;
    ::close(copy);
    ThrowErrno(error, "cannot list", shown);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) ThrowErrno(error, "cannot list", shown);
  std::sort(names.begin(), names.end());
  return names;
}

fs::UniqueFd OpenFolderAt(int dirFd, const std::string& name, const std::filesystem::path& shown) {
  fs::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) ThrowErrno(errno, "cannot open folder", shown);
  return fd;
}

void CopyLevel(int from, int to, const std::filesystem::path& fromShown,
               const std::filesystem::path& toShown, bool skipJobFiles) {
  for (const auto& name : Names(from, fromShown)) {
    if (skipJobFiles && std::find(kJobFiles.begin(), kJobFiles.end(), name) != kJobFiles.end()) {
      continue;
    }
    struct stat info {};
    if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      ThrowErrno(errno, "cannot read", fromShown / name);
    }
    if (S_ISDIR(info.st_mode)) {
      if (name == "node_modules") continue;
      if (::mkdirat(to, name.c_str(), 0755) != 0 && errno != EEXIST) {
        ThrowErrno(errno, "cannot create folder", toShown / name);
      }
      auto source = OpenFolderAt(from, name, fromShown / name);
      auto target = OpenFolderAt(to, name, toShown / name);
      CopyLevel(source.Get(), target.Get(), fromShown / name, toShown / name, false);
    } else if (S_ISREG(info.st_mode)) {
      // O_NONBLOCK: a file swapped for a named pipe since the check must not hang the open.
      fs::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!in.Valid()) {
        if (errno == ENOENT) continue;
        ThrowErrno(errno, "cannot open", fromShown / name);
      }
      struct stat opened {};
      if (::fstat(in.Get(), &opened) != 0) ThrowErrno(errno, "cannot read", fromShown / name);
      if (!S_ISREG(opened.st_mode)) continue;
      CopyFileInto(in.Get(), to, name, toShown / name);
    }
  }
}

void ListLevel(const std::filesystem::path& dir, const std::string& prefix,
               std::vector<std::string>& out) {
  for (const auto& entry : fs::SortedListing(dir)) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(entry, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;  // gone since the listing
      throw std::filesystem::filesystem_error("cannot read", entry, error);
    }
    std::string name = prefix + entry.filename().string();
    if (status.type() == std::filesystem::file_type::directory) {
      if (entry.filename() != "node_modules") ListLevel(entry, name + "/", out);
    } else if (status.type() == std::filesystem::file_type::regular) {
      out.push_back(std::move(name));
    }
  }
}

}  // namespace

std::vector<std::string> ListFiles(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  std::error_code error;
  if (std::filesystem::symlink_status(dir, error).type() != std::filesystem::file_type::directory) {
    return files;
  }
  ListLevel(dir, "", files);
  std::sort(files.begin(), files.end());
  return files;
}

void CopyFileInto(int in, int dirFd, const std::string& name, const std::filesystem::path& shown) {
  std::string temp = "." + name + "." + crypto::RandomHex(12) + ".tmp";
  fs::UniqueFd out(
      ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.Valid()) ThrowErrno(errno, "cannot create", shown.parent_path() / temp);
  UndoOnFailure removeTemp([&] { ::unlinkat(dirFd, temp.c_str(), 0); });
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t got = fs::ReadRetry(in, buffer.data(), buffer.size());
    if (got < 0) ThrowErrno(errno, "cannot read the source of", shown);
    if (got == 0) break;
    WriteAll(out.Get(), buffer.data(), static_cast<size_t>(got), shown);
  }
  out.Reset();
  // rename replaces a link at the target itself, never what it points to.
  if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    ThrowErrno(errno, "cannot replace", shown);
  }
}

void CopyDir(const TreePlace& source, const TreePlace& target, CopySkip skip) {
  auto from = fs::OpenDirectoryNoFollow(source.Root, source.Relative, fs::MissingFolders::Fail);
  auto to = fs::OpenDirectoryNoFollow(target.Root, target.Relative, fs::MissingFolders::Create);
  CopyLevel(from.Get(), to.Get(), source.Root / source.Relative, target.Root / target.Relative,
            skip == CopySkip::JobFiles);
}

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace wf
