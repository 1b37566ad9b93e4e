#pragma once

// Small helpers shared by the platform tests: temporary folders, the helper child program, open
// descriptor counts and process liveness.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_host.h"

namespace wf::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wf-proc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }

  // Writes a file (folders created) with the given permission bits; returns its path.
  std::string Write(const std::string& relative, const std::string& content,
                    std::filesystem::perms perms = std::filesystem::perms::owner_all) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
    std::filesystem::permissions(file, perms);
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string HelperPath() {
  return std::string(WF_TEST_TOOLS_DIR) + "/proc_helper";
}

inline ProcessSpec HelperSpec(std::vector<std::string> args) {
  return ProcessSpec{
      .Command = {.FileName = HelperPath(), .PrefixArgs = {}, .Display = HelperPath()},
      .Args = std::move(args)};
}

inline int CountOpenFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* item = ::readdir(dir)) {
    if (item->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

// True when the process no longer runs: gone from /proc, or a zombie nobody reaped yet.
inline bool IsGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits up to `limit` for the process to be gone.
inline bool EventuallyGone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!IsGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads the run's lines until they complete (bounded, so a fault fails instead of hanging).
inline std::vector<ProcessLine> ReadAll(
    ProcessRun& run, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<ProcessLine> lines;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto channel = run.Lines();
  while (true) {
    auto result = channel.ReadUntil(deadline);
    if (result.Status != ChannelReadStatus::Item) break;
    lines.push_back(std::move(*result.Value));
  }
  return lines;
}

inline std::vector<std::string> Texts(const std::vector<ProcessLine>& lines, bool isStderr) {
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    if (line.IsStderr == isStderr) texts.push_back(line.Text);
  }
  return texts;
}

}  // namespace wf::testing
