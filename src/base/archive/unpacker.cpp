#include "base/archive/unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/archive/archive_api.h"
#include "base/fs/fs.h"

namespace wf::archive {

namespace {

constexpr size_t kReadBuffer = 256 * 1024;

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

[[noreturn]] void Damaged(struct archive* a, const std::string& entry) {
  const char* detail = LibArchive().archive_error_string(a);
  throw ArchiveError(
      ArchiveProblem::Damaged, entry,
      std::string("archive is damaged") + (detail ? ": " + std::string(detail) : ""));
}

[[noreturn]] void Refuse(ArchiveProblem problem, const std::string& entry) {
  switch (problem) {
    case ArchiveProblem::Limits:
      throw ArchiveError(problem, entry, "archive exceeds the unpacking limits");
    case ArchiveProblem::UnsafePath:
      throw ArchiveError(problem, entry, "archive contains an unsafe path: " + entry);
    default:
      throw ArchiveError(problem, entry, "archive contains an unsafe entry: " + entry);
  }
}

void CheckStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw UnpackCancelled();
}

ArchivePtr Open(const std::filesystem::path& file, ArchiveFormat format) {
  ArchivePtr a(LibArchive().archive_read_new(), LibArchive().archive_read_free);
  if (!a) throw std::bad_alloc();
  if (format == ArchiveFormat::Zip) {
    // The seekable reader takes names, sizes and types from the central directory, which is what
    // the limits are decided on.
    LibArchive().archive_read_support_format_zip_seekable(a.get());
  } else {
    LibArchive().archive_read_support_filter_gzip(a.get());
    LibArchive().archive_read_support_format_tar(a.get());
  }
  if (LibArchive().archive_read_open_filename(a.get(), file.c_str(), kReadBuffer) != ARCHIVE_OK) {
    // A file that cannot be opened at all is a file-system failure, not a bad archive.
    const int err = LibArchive().archive_errno(a.get());
    if (err == ENOENT || err == EACCES || err == EISDIR || err == ENOTDIR) {
      throw std::system_error(err, std::generic_category(), "open " + file.string());
    }
    Damaged(a.get(), "");
  }
  return a;
}

// Next header, or nullptr at the end.
struct archive_entry* NextEntry(struct archive* a) {
  struct archive_entry* entry = nullptr;
  const int r = LibArchive().archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) Damaged(a, "");
  return entry;
}

std::string EntryName(struct archive_entry* entry) {
  const char* utf8 = LibArchive().archive_entry_pathname_utf8(entry);
  const char* raw = utf8 != nullptr ? utf8 : LibArchive().archive_entry_pathname(entry);
  return raw != nullptr ? raw : "";
}

// The zip entry's place below the target: separators of either kind, ".." resolved. nullopt when
// it would land outside (or on) the target.
std::optional<std::filesystem::path> ZipPlace(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::filesystem::path normal = std::filesystem::path(name).lexically_normal();
  if (normal.empty() || *normal.begin() == "..") return std::nullopt;
  return normal;
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return std::string(s);
}

// Permission bits a written file gets: the archive's, without set-id and sticky bits, always
// readable and writable by the owner. An entry without bits (zip made on another system) is 0644.
mode_t FileMode(struct archive_entry* entry) {
  mode_t perm = LibArchive().archive_entry_perm(entry) & 0777;
  if (perm == 0) perm = 0644;
  return perm | 0600;
}

// A name the archive already used, or a path through a non-folder: two entries claim one place.
bool IsCollision(const std::system_error& e) {
  const int code = e.code().value();
  return e.code().category() == std::generic_category() &&
         (code == EEXIST || code == EISDIR || code == ENOTDIR || code == ELOOP ||
          code == ENOTEMPTY);
}

// Runs a write step; a collision of entries is the archive's fault, not the file system's.
template <class Step>
void Placing(const std::string& name, Step&& step) {
  try {
    step();
  } catch (const std::system_error& e) {
    if (IsCollision(e)) {
      throw ArchiveError(ArchiveProblem::UnsafeEntry, name,
                         "archive contains an unsafe entry: " + name +
                             " (it collides with "
                             "another entry)");
    }
    throw;
  }
}

class Writer {
 public:
  Writer(const std::filesystem::path& target, const UnpackOptions& options)
      : target_(target), options_(options) {
    std::filesystem::create_directories(target_);
  }

  void Folder(const std::filesystem::path& rel, const std::string& name) {
    if (rel.empty() || rel == ".") return;
    Placing(name, [&] { fs::CreateDirectoriesNoFollow(target_, rel); });
  }

  // Streams the current entry's data into target/rel. `declared`: the size the archive gives.
  void File(struct archive* a, const std::filesystem::path& rel, const std::string& name,
            mode_t mode, std::optional<int64_t> declared) {
    fs::UniqueFd fd;
    Placing(name, [&] {
      fs::UniqueFd dir =
          fs::OpenDirectoryNoFollow(target_, rel.parent_path(), fs::MissingFolders::Create);
      const std::string leaf = rel.filename().string();
      int raw;
      do {
        raw = ::openat(dir.Get(), leaf.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      } while (raw < 0 && errno == EINTR);
      if (raw < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "create " + (target_ / rel).string());
      }
      fd = fs::UniqueFd(raw);
    });
    if (buffer_.empty()) buffer_.resize(kReadBuffer);
    int64_t written = 0;
    for (;;) {
      CheckStop(options_.Stop);
      const la_ssize_t n = LibArchive().archive_read_data(a, buffer_.data(), buffer_.size());
      if (n < 0) Damaged(a, name);
      if (n == 0) break;
      written += n;
      bytes_ += n;
      // Counted on what arrives, so an entry that declares less than it holds stops here.
      if (bytes_ > options_.Limits.MaxBytes || (declared && written > *declared)) {
        Refuse(ArchiveProblem::Limits, name);
      }
      WriteAll(fd.Get(), buffer_.data(), static_cast<size_t>(n), rel);
    }
    if (::fchmod(fd.Get(), mode) != 0) {
      throw std::system_error(errno, std::generic_category(), "chmod " + (target_ / rel).string());
    }
  }

  // Makes a symbolic link at rel pointing to `link`, which must stay inside the target. `links`:
  // the places of every link of the archive, made or still to come.
  void Link(const std::filesystem::path& rel, const std::string& link, const std::string& name,
            const std::set<std::string>& links) {
    if (link.empty() || link.front() == '/') Refuse(ArchiveProblem::UnsafeEntry, name);
    // The target is walked step by step from the link's own folder, a real folder (folders on
    // the way are opened without following links). A step through another link is refused: what
    // lies behind it ("b -> ." then "a -> b/..") is not what the text says, whichever order the
    // links come in.
    std::vector<std::string> at;
    for (const auto& part : rel.parent_path())
      at.push_back(part.string());
    const std::filesystem::path text(link);
    for (auto it = text.begin(); it != text.end();) {
      const std::string part = it->string();
      const bool last = ++it == text.end();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (at.empty()) Refuse(ArchiveProblem::UnsafeEntry, name);
        at.pop_back();
        continue;
      }
      at.push_back(part);
      if (last) break;
      std::string walked;
      for (const std::string& step : at)
        walked += (walked.empty() ? "" : "/") + step;
      if (links.contains(walked)) Refuse(ArchiveProblem::UnsafeEntry, name);
    }
    Placing(name, [&] {
      fs::UniqueFd dir =
          fs::OpenDirectoryNoFollow(target_, rel.parent_path(), fs::MissingFolders::Create);
      if (::symlinkat(link.c_str(), dir.Get(), rel.filename().c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "link " + (target_ / rel).string());
      }
    });
  }

  int64_t Bytes() const { return bytes_; }

 private:
  static void WriteAll(int fd, const char* data, size_t size, const std::filesystem::path& rel) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write " + rel.string());
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  std::filesystem::path target_;
  const UnpackOptions& options_;
  std::vector<char> buffer_;
  int64_t bytes_ = 0;
};

UnpackResult UnpackZip(const std::filesystem::path& file, const std::filesystem::path& target,
                       const UnpackOptions& options) {
  // The whole archive is judged on its central directory before anything is written.
  {
    ArchivePtr a = Open(file, ArchiveFormat::Zip);
    int64_t count = 0;
    int64_t declared = 0;
    while (struct archive_entry* entry = NextEntry(a.get())) {
      CheckStop(options.Stop);
      ++count;
      if (LibArchive().archive_entry_size_is_set(entry))
        declared += std::max<int64_t>(0, LibArchive().archive_entry_size(entry));
      if (count > options.Limits.MaxEntries || declared > options.Limits.MaxBytes) {
        Refuse(ArchiveProblem::Limits, "");
      }
    }
  }
  ArchivePtr a = Open(file, ArchiveFormat::Zip);
  Writer writer(target, options);
  UnpackResult result;
  while (struct archive_entry* entry = NextEntry(a.get())) {
    CheckStop(options.Stop);
    ++result.Entries;
    const std::string name = EntryName(entry);
    const auto place = ZipPlace(name);
    const mode_t type = LibArchive().archive_entry_filetype(entry);
    if (!place || type == AE_IFLNK || LibArchive().archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      Refuse(ArchiveProblem::UnsafePath, name);
    }
    if (type == AE_IFDIR || name.back() == '/' || name.back() == '\\') {
      writer.Folder(*place, name);
    } else {
      if (*place == ".") Refuse(ArchiveProblem::UnsafePath, name);
      const std::optional<int64_t> declared =
          LibArchive().archive_entry_size_is_set(entry)
              ? std::optional(LibArchive().archive_entry_size(entry))
              : std::nullopt;
      writer.File(a.get(), *place, name, FileMode(entry), declared);
    }
  }
  result.Bytes = writer.Bytes();
  return result;
}

UnpackResult UnpackTar(const std::filesystem::path& file, const std::filesystem::path& target,
                       const UnpackOptions& options) {
  struct PendingLink {
    std::filesystem::path Rel;
    std::string Target;
    std::string Name;
  };
  ArchivePtr a = Open(file, ArchiveFormat::Tar);
  Writer writer(target, options);
  std::vector<PendingLink> links;
  UnpackResult result;
  int64_t declared = 0;
  while (struct archive_entry* entry = NextEntry(a.get())) {
    CheckStop(options.Stop);
    const std::string name = EntryName(entry);
    if (++result.Entries > options.Limits.MaxEntries) Refuse(ArchiveProblem::Limits, name);
    declared += std::max<int64_t>(0, LibArchive().archive_entry_size(entry));
    if (declared > options.Limits.MaxBytes) Refuse(ArchiveProblem::Limits, name);

    const mode_t type = LibArchive().archive_entry_filetype(entry);
    const bool link = type == AE_IFLNK && options.Links == LinkPolicy::InsideOnly;
    if (name.compare(0, options.RequiredPrefix.size(), options.RequiredPrefix) != 0 ||
        LibArchive().archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && !link)) {
      Refuse(ArchiveProblem::UnsafeEntry, name);
    }
    const std::string rel =
        TrimSlashes(std::string_view(name).substr(options.RequiredPrefix.size()));
    if (type == AE_IFDIR && rel.empty()) continue;
    if (!IsSafeRelativePath(rel)) Refuse(ArchiveProblem::UnsafePath, name);
    const std::filesystem::path place = std::filesystem::path(rel).lexically_normal();
    if (place == "." && type != AE_IFDIR) Refuse(ArchiveProblem::UnsafePath, name);

    if (type == AE_IFDIR) {
      writer.Folder(place, name);
    } else if (link) {
      const char* to = LibArchive().archive_entry_symlink(entry);
      links.push_back({place, to != nullptr ? to : "", name});
    } else {
      writer.File(a.get(), place, name, FileMode(entry), LibArchive().archive_entry_size(entry));
    }
  }
  // Links last: no file above was written through one.
  std::set<std::string> places;
  for (const PendingLink& link : links)
    places.insert(link.Rel.generic_string());
  for (const PendingLink& link : links) {
    CheckStop(options.Stop);
    writer.Link(link.Rel, link.Target, link.Name, places);
  }
  result.Bytes = writer.Bytes();
  return result;
}

}  // namespace

UnpackResult Unpack(const std::filesystem::path& archive, const std::filesystem::path& target,
                    const UnpackOptions& options) {
  return options.Format == ArchiveFormat::Zip ? UnpackZip(archive, target, options)
                                              : UnpackTar(archive, target, options);
}

bool IsSafeRelativePath(std::string_view text) {
  if (text.empty() || text.size() >= 260) return false;
  if (text.front() == '/' || text.front() == '\\') return false;
  if (text.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of("/\\", start);
    const std::string_view segment =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (segment.empty() || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace wf::archive
