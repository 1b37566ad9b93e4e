#include "base/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/crypto/crypto.h"

namespace wf::fs {
namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void Fail(int error, std::string_view what, const stdfs::path& path) {
  std::string message(what);
  message += " '";
  message += path.string();
  message += "'";
  throw std::system_error(error, std::generic_category(), message);
}

[[noreturn]] void FailErrno(std::string_view what, const stdfs::path& path) {
  Fail(errno, what, path);
}

// A temporary name beside `name`, unique by randomness; short enough for NAME_MAX.
std::string TemporaryName(const std::string& name) {
  const std::string suffix = ".tmp-" + crypto::RandomHex(12);
  if (name.size() + suffix.size() + 1 <= 255) return "." + name + suffix;
  return suffix;
}

// Writes content to a new file dirFd/tempName, flushes it and renames it to dirFd/name. Removes
// the temporary file on failure. `shown` names the target in messages.
void WriteTemporaryAndRename(int dirFd, const std::string& name, std::string_view content,
                             mode_t mode, const stdfs::path& shown) {
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.Valid(); ++attempt) {
    temp = TemporaryName(name);
    fd.Reset(OpenAtRetry(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode));
    if (!fd.Valid() && errno != EEXIST) FailErrno("cannot create a temporary file for", shown);
  }
  if (!fd.Valid()) FailErrno("cannot create a temporary file for", shown);
  const auto removeTemp = [&] {
    const int saved = errno;
    ::unlinkat(dirFd, temp.c_str(), 0);
    errno = saved;
  };
  if (!WriteAll(fd.Get(), content)) {
    removeTemp();
    FailErrno("cannot write", shown);
  }
  if (!SyncRetry(fd.Get())) {
    removeTemp();
    FailErrno("cannot flush", shown);
  }
  // close() can report a delayed write error; it must not be retried on EINTR (the descriptor is
  // gone either way on Linux).
  if (::close(fd.Release()) != 0 && errno != EINTR) {
    removeTemp();
    FailErrno("cannot close", shown);
  }
  if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    removeTemp();
    FailErrno("cannot replace", shown);
  }
  // Make the rename itself durable; a failure here leaves correct content, so it is not reported.
  SyncRetry(dirFd);
}

// The components of a workspace-relative path; refuses absolute paths and "..".
std::vector<std::string> RelativeComponents(const stdfs::path& relative) {
  if (relative.has_root_path()) Fail(EINVAL, "refusing an absolute path", relative);
  std::vector<std::string> parts;
  for (const stdfs::path& element : relative) {
    const std::string& part = element.native();
    if (part.empty() || part == ".") continue;
    if (part == "..") Fail(EINVAL, "refusing a path that leaves its folder", relative);
    if (part.find('\0') != std::string::npos) Fail(EINVAL, "refusing a path with NUL", relative);
    parts.push_back(part);
  }
  return parts;
}

// Opens dirFd/name as a folder without following a link; creates it when asked.
UniqueFd OpenChildFolder(int dirFd, const std::string& name, MissingFolders missing,
                         const stdfs::path& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(OpenAtRetry(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Valid()) return fd;
    if (errno == ELOOP) Fail(ELOOP, "refusing to follow a symbolic link at", shown);
    if (errno == ENOTDIR) {
      // O_NOFOLLOW together with O_DIRECTORY may report a link as "not a folder".
      Fail(ENOTDIR, "not a folder (or a symbolic link):", shown);
    }
    if (errno != ENOENT || missing == MissingFolders::Fail) FailErrno("cannot open folder", shown);
    if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      FailErrno("cannot create folder", shown);
    }
  }
  FailErrno("cannot open folder", shown);
}

UniqueFd WalkFolders(const stdfs::path& root, const std::vector<std::string>& parts, size_t count,
                     MissingFolders missing) {
  UniqueFd dir(OpenRetry(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) FailErrno("cannot open folder", root);
  stdfs::path shown = root;
  for (size_t i = 0; i < count; ++i) {
    shown /= parts[i];
    dir = OpenChildFolder(dir.Get(), parts[i], missing, shown);
  }
  return dir;
}

}  // namespace

int OpenRetry(const char* path, int flags, mode_t mode) {
  return RetryOnEintr([&] { return ::open(path, flags, mode); });
}

int OpenAtRetry(int dirFd, const char* name, int flags, mode_t mode) {
  return RetryOnEintr([&] { return ::openat(dirFd, name, flags, mode); });
}

ssize_t ReadRetry(int fd, void* buffer, size_t size) {
  return RetryOnEintr([&] { return ::read(fd, buffer, size); });
}

bool SyncRetry(int fd) {
  return RetryOnEintr([&] { return ::fsync(fd); }) == 0;
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, content.data(), content.size()); });
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void AtomicReplace(const stdfs::path& target, std::string_view content, mode_t mode) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") Fail(EINVAL, "not a file name:", target);
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) FailErrno("cannot open the folder of", target);
  WriteTemporaryAndRename(dir.Get(), name, content, mode, target);
}

std::string ReadFile(const stdfs::path& file, size_t maxBytes) {
  // Non-blocking, so that a pipe planted under the name cannot hold the open; it is refused below.
  UniqueFd fd(OpenRetry(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) FailErrno("cannot open", file);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) FailErrno("cannot read", file);
  if (!S_ISREG(st.st_mode)) Fail(EINVAL, "cannot read (not a regular file)", file);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) Fail(EFBIG, "cannot read", file);
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ReadRetry(fd.Get(), buffer, sizeof buffer);
    if (n < 0) FailErrno("cannot read", file);
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<size_t>(n) > maxBytes - content.size()) Fail(EFBIG, "cannot read", file);
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

std::optional<std::string> TryReadFile(const stdfs::path& file, size_t maxBytes) {
  try {
    return ReadFile(file, maxBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::vector<stdfs::path> SortedListing(const stdfs::path& dir) {
  // Names are read and sorted as plain strings, and made paths only once in order: sorting
  // paths, or making one per entry while reading, costs several times more in a large folder.
  auto failure = [&dir] {
    return stdfs::filesystem_error("cannot list folder", dir,
                                   std::error_code(errno, std::generic_category()));
  };
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), &::closedir);
  if (!folder) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw failure();
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) throw failure();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<stdfs::path> entries;
  entries.reserve(names.size());
  for (const std::string& name : names)
    entries.push_back(dir / name);
  return entries;
}

UniqueFd OpenDirectoryNoFollow(const stdfs::path& root, const stdfs::path& relative,
                               MissingFolders missing) {
  const std::vector<std::string> parts = RelativeComponents(relative);
  return WalkFolders(root, parts, parts.size(), missing);
}

void CreateDirectoriesNoFollow(const stdfs::path& root, const stdfs::path& relative) {
  OpenDirectoryNoFollow(root, relative, MissingFolders::Create);
}

void WriteFileNoFollow(const stdfs::path& root, const stdfs::path& relative,
                       std::string_view content, OpenMode mode, mode_t fileMode) {
  const std::vector<std::string> parts = RelativeComponents(relative);
  if (parts.empty()) Fail(EINVAL, "not a file name:", relative);
  const UniqueFd dir = WalkFolders(root, parts, parts.size() - 1, MissingFolders::Create);
  const std::string& name = parts.back();
  const stdfs::path shown = root / relative;

  if (mode == OpenMode::CreateNew) {
    UniqueFd fd(OpenAtRetry(dir.Get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode));
    if (!fd.Valid()) FailErrno("cannot create", shown);
    if (!WriteAll(fd.Get(), content) || !SyncRetry(fd.Get())) {
      const int saved = errno;
      fd.Reset();
      ::unlinkat(dir.Get(), name.c_str(), 0);
      Fail(saved, "cannot write", shown);
    }
    return;
  }

  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) Fail(ELOOP, "refusing to replace a symbolic link at", shown);
    if (!S_ISREG(st.st_mode)) Fail(EISDIR, "refusing to replace what is not a file at", shown);
  } else if (errno != ENOENT) {
    FailErrno("cannot inspect", shown);
  }
  // A rename replaces the name only, so neither a link planted after the check nor a hard link to
  // a file elsewhere is ever written through.
  WriteTemporaryAndRename(dir.Get(), name, content, fileMode, shown);
}

bool IsInside(const stdfs::path& root, const stdfs::path& candidate) {
  std::error_code ec;
  const stdfs::path absRoot = stdfs::absolute(root, ec);
  if (ec) return false;
  const stdfs::path absCandidate = stdfs::absolute(candidate, ec);
  if (ec) return false;
  const stdfs::path r = stdfs::weakly_canonical(absRoot, ec);
  if (ec) return false;
  const stdfs::path c = stdfs::weakly_canonical(absCandidate, ec);
  if (ec) return false;
  auto ci = c.begin();
  for (const stdfs::path& part : r) {
    if (part.empty()) continue;  // a trailing separator
    while (ci != c.end() && ci->empty())
      ++ci;
    if (ci == c.end() || ci->native() != part.native()) return false;
    ++ci;
  }
  return true;
}

}  // namespace wf::fs
