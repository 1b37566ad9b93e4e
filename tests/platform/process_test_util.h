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
#include "support/test_files.h"

namespace wf::testing {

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
