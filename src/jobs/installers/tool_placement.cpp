#include "jobs/installers/tool_placement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/scope_guard.h"
#include "base/text/text.h"
#include "jobs/config/invalid_data.h"
#include "jobs/installers/tool_catalog.h"

namespace wf::tools {

namespace {

namespace stdfs = std::filesystem;

stdfs::path Join(const stdfs::path& base, std::string_view rel) {
  std::string clean(rel);
  for (char& c : clean)
    if (c == '\\') c = '/';
  return base / clean;
}

bool NonEmptyFile(const stdfs::path& file) {
  std::error_code ec;
  return stdfs::is_regular_file(file, ec) && stdfs::file_size(file, ec) > 0 && !ec;
}

// The message a refused archive gives the user.
[[noreturn]] void Refused(const archive::ArchiveError& e, bool npm) {
  switch (e.Problem()) {
    case archive::ArchiveProblem::Limits:
      throw InvalidDataException("archive exceeds the install limits");
    case archive::ArchiveProblem::UnsafePath:
      throw InvalidDataException((npm ? "unsafe npm path: " : "archive contains an unsafe path: ") +
                                 e.Entry());
    case archive::ArchiveProblem::UnsafeEntry:
      throw InvalidDataException(
          (npm ? "npm archive contains an unsafe entry: " : "archive contains an unsafe path: ") +
          e.Entry());
    case archive::ArchiveProblem::Damaged:
      break;
  }
  throw InvalidDataException(e.what());
}

// Programs are started by name, so the entry file must be executable whatever the archive said.
void MakeExecutable(const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const mode_t read = st.st_mode & 0444;
  ::chmod(file.c_str(), (st.st_mode & 07777) | (read >> 2));
}

}  // namespace

ToolFileOps RealFileOps() {
  return {
      .Rename = [](const stdfs::path& from, const stdfs::path& to) { stdfs::rename(from, to); }};
}

archive::UnpackLimits ZipInstallLimits() {
  return {.MaxEntries = 100'000, .MaxBytes = int64_t{4} << 30};
}

archive::UnpackLimits NpmInstallLimits() {
  return {.MaxEntries = 100'000, .MaxBytes = int64_t{512} << 20};
}

// ---- paths ----

ToolPaths::ToolPaths(stdfs::path root, stdfs::path profile)
    : root_(std::move(root)), profile_(std::move(profile)) {}

std::optional<stdfs::path> ToolPaths::Target(const ToolDef& d) const {
  return d.TargetPathFor(profile_);
}

stdfs::path ToolPaths::Folder(const ToolDef& d) const {
  return root_ / d.Id;
}

stdfs::path ToolPaths::EntryPath(const ToolDef& d) const {
  if (auto target = Target(d)) return *target / d.FileName;
  return Join(Folder(d), d.Rel());
}

stdfs::path ToolPaths::Marker(const ToolDef& d) const {
  return Folder(d) / ".sha256";
}

bool ToolPaths::AppInstalled(const ToolDef& d) const {
  return NonEmptyFile(EntryPath(d));
}

bool ToolPaths::Current(const ToolDef& d) const {
  if (auto marker = fs::TryReadFile(Marker(d));
      marker && text::EqualsIgnoreCase(text::Trim(*marker), d.Sha256)) {
    return true;
  }
  if (Target(d) && d.Size > 0) {
    std::error_code ec;
    const auto size = stdfs::file_size(EntryPath(d), ec);
    return !ec && static_cast<int64_t>(size) == d.Size;
  }
  return false;
}

// ---- lock ----

ToolsRootLock::ToolsRootLock(const stdfs::path& root, Mode mode) {
  const stdfs::path file = root / ".lock";
  fd_ = fs::UniqueFd(fs::OpenRetry(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd_.Valid()) {
    throw std::system_error(errno, std::generic_category(), "open " + file.string());
  }
  const int op = mode == Mode::SharedWait ? LOCK_SH : LOCK_EX | LOCK_NB;
  held_ = fs::RetryOnEintr([&] { return ::flock(fd_.Get(), op); }) == 0;
}

ToolInstallLock::ToolInstallLock(const stdfs::path& root, const std::string& id,
                                 std::stop_token stop) {
  const stdfs::path file = root / ("." + id + ".lock");
  fd_ = fs::UniqueFd(fs::OpenRetry(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd_.Valid()) {
    throw std::system_error(errno, std::generic_category(), "open " + file.string());
  }
  // Another process installs this tool: wait for it, but stay cancellable.
  while (fs::RetryOnEintr([&] { return ::flock(fd_.Get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "lock " + file.string());
    }
    if (stop.stop_requested()) throw archive::UnpackCancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---- placement ----

ToolPlacer::ToolPlacer(ToolPaths paths, ToolFileOps ops)
    : paths_(std::move(paths)), ops_(std::move(ops)) {}

void ToolPlacer::TryDeleteDir(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove_all(path, ignored);
}

void ToolPlacer::PlaceInStaging(const ToolDef& d, const stdfs::path& download,
                                const stdfs::path& staging, std::stop_token stop) {
  if (d.Kind == "zip" || d.Kind == "npm-tgz") {
    const bool npm = d.Kind == "npm-tgz";
    archive::UnpackOptions options{
        .Format = npm ? archive::ArchiveFormat::Tar : archive::ArchiveFormat::Zip,
        .Limits = npm ? NpmInstallLimits() : ZipInstallLimits(),
        .RequiredPrefix = npm ? "package/" : "",
        .Links = npm ? archive::LinkPolicy::InsideOnly : archive::LinkPolicy::Refuse,
        .Stop = stop};
    try {
      archive::Unpack(download, Join(staging, NpmPackageFolder(d)), options);
    } catch (const archive::ArchiveError& e) {
      Refused(e, npm);
    }
  } else {
    stdfs::copy_file(download, staging / d.FileName, stdfs::copy_options::overwrite_existing);
  }
  std::vector<std::string> needed{d.Rel()};
  needed.insert(needed.end(), d.RequiredFiles.begin(), d.RequiredFiles.end());
  for (const std::string& rel : needed) {
    if (!NonEmptyFile(Join(staging, rel))) {
      throw InvalidDataException("package is missing a required file: " + rel);
    }
  }
  MakeExecutable(Join(staging, d.Rel()));
  fs::AtomicReplace(staging / ".sha256", text::ToLowerInvariant(d.Sha256));
}

void ToolPlacer::InstallToTarget(const ToolDef& d, const stdfs::path& target,
                                 const stdfs::path& download) {
  stdfs::create_directories(target);
  const stdfs::path destination = target / d.FileName;
  const stdfs::path temporary = destination.string() + ".wf-" + crypto::RandomHex(8);
  {
    UndoOnFailure removeTemporary([&] {
      std::error_code ignored;
      stdfs::remove(temporary, ignored);
    });
    stdfs::copy_file(download, temporary, stdfs::copy_options::overwrite_existing);
    ops_.Rename(temporary, destination);
  }
  stdfs::create_directories(paths_.Folder(d));
  fs::AtomicReplace(paths_.Marker(d), text::ToLowerInvariant(d.Sha256));
}

void ToolPlacer::InstallFrom(const ToolDef& d, const stdfs::path& download, std::stop_token stop) {
  if (auto target = paths_.Target(d)) {
    InstallToTarget(d, *target, download);
    return;
  }
  const stdfs::path final = paths_.Folder(d);
  const stdfs::path staging = final.string() + ".install-" + crypto::RandomHex(32);
  const stdfs::path backup = final.string() + ".backup-" + crypto::RandomHex(32);
  try {
    stdfs::create_directory(staging);
    PlaceInStaging(d, download, staging, stop);
    if (stop.stop_requested()) throw archive::UnpackCancelled();
    // No cancellation from here on: the swap either completes or is undone.
    const bool hadOld = stdfs::exists(final);
    try {
      if (hadOld) ops_.Rename(final, backup);
      try {
        ops_.Rename(staging, final);
      } catch (...) {
        if (hadOld) {
          std::error_code ignored;
          stdfs::rename(backup, final, ignored);
        }
        throw;
      }
    } catch (const std::system_error& e) {
      // Only a failed move of the folders is the old folder being held; the system's reason is
      // named once.
      std::error_code ec;
      if (!hadOld || !stdfs::exists(final, ec)) throw;
      throw std::runtime_error("cannot replace " + d.Name +
                               ": it is probably running or locked by an antivirus scan (" +
                               e.code().message() + ")");
    }
  } catch (...) {
    TryDeleteDir(staging);
    throw;
  }
  TryDeleteDir(staging);
  TryDeleteDir(backup);
}

void ToolPlacer::CleanStale() {
  try {
    ToolsRootLock lock(paths_.Root(), ToolsRootLock::Mode::ExclusiveTry);
    if (!lock.Held()) return;  // an install elsewhere owns these leftovers
    for (const stdfs::path& entry : fs::SortedListing(paths_.Root())) {
      const std::string name = entry.filename().string();
      std::error_code ec;
      if (stdfs::is_directory(stdfs::symlink_status(entry, ec))) {
        if (name.find(".install-") != std::string::npos) {
          TryDeleteDir(entry);
        } else if (const size_t at = name.find(".backup-"); at != std::string::npos) {
          // The old folder was moved aside when the program ended; it is the only copy left
          // unless the new one arrived.
          const stdfs::path folder = paths_.Root() / name.substr(0, at);
          if (at > 0 && !stdfs::exists(stdfs::symlink_status(folder, ec))) {
            stdfs::rename(entry, folder, ec);
            if (!ec) continue;
          }
          TryDeleteDir(entry);
        }
      } else if (name.size() > 9 && name.ends_with(".download")) {
        stdfs::remove(entry, ec);
      }
    }
  } catch (const std::system_error&) {
    // Leftovers are tried again at the next start.
  }
}

}  // namespace wf::tools
