#pragma once

// Zip archives of the skills feed's boot bundles, over libarchive.
//
// FeedZipWriter writes one archive entry by entry: regular files only, no folder entries, each
// either stored or deflated at the default level, every entry with the same fixed modification
// time and neutral owner and mode, so equal contents give equal archives. Entry names are UTF-8
// and carry the zip UTF-8 flag only when they hold non-ASCII characters.
//
// FeedZipReader walks an archive's entries in order (from its central directory) and streams an
// entry's data to a sink under a byte cap.
//
// Both are used by one thread at a time; errors are FeedDataError (a damaged archive) or
// std::system_error (I/O).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wf::feed {

enum class ZipMethod { Stored, Deflated };

class FeedZipWriter {
 public:
  // Starts an archive on an open, writable descriptor. The writer does not own the descriptor.
  // entryTime is the Unix time every entry carries.
  FeedZipWriter(int fd, time_t entryTime);
  ~FeedZipWriter();
  FeedZipWriter(const FeedZipWriter&) = delete;
  FeedZipWriter& operator=(const FeedZipWriter&) = delete;

  // Adds one entry with the content of `source`, which must hold exactly `size` bytes.
  void AddFile(std::string_view name, const std::filesystem::path& source, int64_t size,
               ZipMethod method);
  // Writes the central directory. Must be called for a complete archive.
  void Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ZipEntryInfo {
  std::string Name;             // UTF-8
  std::optional<int64_t> Size;  // uncompressed length, when the archive records it
  bool IsRegularFile = false;
};

class FeedZipReader {
 public:
  // Opens the archive read-only. Throws FeedDataError when it cannot be opened as a zip archive.
  explicit FeedZipReader(const std::filesystem::path& file);
  ~FeedZipReader();
  FeedZipReader(const FeedZipReader&) = delete;
  FeedZipReader& operator=(const FeedZipReader&) = delete;

  // Moves to the next entry; false after the last.
  bool Next(ZipEntryInfo& entry);
  // Streams the current entry's data to `sink` in blocks. Throws FeedDataError when the data is
  // damaged or longer than maxBytes. Returns the number of bytes handed over.
  int64_t ReadData(const std::function<void(std::string_view)>& sink, int64_t maxBytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The time that every bundle entry carries: 2020-01-01 00:00:00 as a wall-clock time (zip stores
// wall-clock times, so the archive shows exactly that whatever the machine's time zone).
time_t BundleEntryTime();

}  // namespace wf::feed
