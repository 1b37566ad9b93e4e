/*
 * Finds the processes that belong to a child's tree by reading /proc, and kills them.
 * ListProcesses takes a snapshot, TreeMembers picks the tree's pids out of it without further
 * reads of its own, and KillProcessTree repeats both until a pass turns up nobody new, then sends
 * SIGKILL. The last two functions each answer a yes-or-no question about one pid, the kind a stray
 * filter needs to recognise a process that has left the group, session and parent chain. No state
 * is kept between calls, so a result describes only the moment it was read.
 */
#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/fs/fs.h"
#include "base/text/text.h"

namespace wf {
namespace {

// Reads /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."; comm may hold spaces and
// parentheses, so the fields are found after its last ")".
bool ReadEntry(int procFd, const char* name, ProcessEntry& entry) {
  std::string path = std::string(name) + "/stat";
  fs::UniqueFd fd(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  char buffer[1024];
  const ssize_t got = fs::ReadRetry(fd.Get(), buffer, sizeof buffer - 1);
  if (got <= 0) return false;
  std::string_view stat(buffer, static_cast<size_t>(got));
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  auto fields = text::Split(stat.substr(close + 1), ' ');
  // fields[0] is empty (the space after ")"), then state (field 3), ppid, pgrp, session, ...,
  // starttime (field 22).
  if (fields.size() < 21) return false;
  // The split begins after the name, so stat field n sits at fields[n - 2]: the parent pid, field
  // 4, is fields[2] and the start time, field 22, is fields[20].
  auto pid = text::ParseInt32(stat.substr(0, stat.find(' ')));
  auto ppid = text::ParseInt32(fields[2]);
  auto group = text::ParseInt32(fields[3]);
  auto session = text::ParseInt32(fields[4]);
  auto started = text::ParseInt64(fields[20]);
  if (!pid || !ppid || !group || !session || !started) return false;
  entry = {*pid, *ppid, *group, *session, static_cast<uint64_t>(*started)};
  return true;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return processes;
  // On success the stream owns procFd and closedir closes it; only the failure branch may close it
  // directly.
  DIR* dir = ::fdopendir(procFd);
  if (!dir) {
    ::close(procFd);
    return processes;
  }
  while (dirent* item = ::readdir(dir)) {
    if (item->d_name[0] < '1' || item->d_name[0] > '9') continue;
    ProcessEntry entry;
    // A process can exit between readdir and the read of its stat; it is then left out and the
    // listing goes on.
    if (ReadEntry(::dirfd(dir), item->d_name, entry)) processes.push_back(entry);
  }
  ::closedir(dir);
  return processes;
}

// Seeds the set with the leader's group and session plus accepted strays, then follows parent
// links downwards. If leader 50 has child 60, which called setsid and started 70, neither needs to
// share group 50: 60 is reached from 50, and 70 from 60.
std::vector<pid_t> TreeMembers(pid_t leader, const std::vector<ProcessEntry>& processes,
                               const StrayFilter& ownsStray, uint64_t since) {
  pid_t self = ::getpid();
  const bool grouped = leader > 1;
  std::set<pid_t> members;
  std::multimap<pid_t, pid_t> children;
  for (const auto& p : processes) {
    children.emplace(p.ParentPid, p.Pid);
    if (p.Pid == self || p.Pid <= 1) continue;
    if (grouped && (p.Pid == leader || p.Group == leader || p.Session == leader)) {
      members.insert(p.Pid);
    } else if (ownsStray && p.StartTime >= since && ownsStray(p.Pid)) {
      members.insert(p.Pid);
    }
  }
  std::vector<pid_t> pending(members.begin(), members.end());
  if (grouped) pending.push_back(leader);
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      // Only a pid that is new to the set is queued, so the walk ends even if a snapshot taken
      // while pids change contains a loop.
      if (members.insert(it->second).second) pending.push_back(it->second);
    }
  }
  members.erase(self);
  members.erase(1);
  members.erase(0);
  return {members.begin(), members.end()};
}

std::vector<pid_t> KillProcessTree(pid_t leader, const StrayFilter& ownsStray, uint64_t since) {
  // Negating a leader of 1 or 0 would make kill address every process it may signal, or the
  // caller's own group.
  const bool grouped = leader > 1;
  if (!grouped && !ownsStray) return {};
  std::set<pid_t> frozen;
  // A bounded number of sweeps: each one freezes what it finds, so new processes can only appear
  // from those not yet frozen.
  for (int sweep = 0; sweep < 16; ++sweep) {
    if (grouped) ::kill(-leader, SIGSTOP);
    bool found = false;
    for (pid_t pid : TreeMembers(leader, ListProcesses(), ownsStray, since)) {
      if (pid == leader) continue;  // the unreaped leader is found on every sweep
      // If the first sweep stops 60 just after it forked 70, the second finds 70 and the third
      // finds nothing new and ends the loop.
      if (frozen.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        found = true;
      }
    }
    if (!found) break;
  }
  if (grouped) {
    ::kill(-leader, SIGKILL);
    ::kill(leader, SIGKILL);
  }
  // SIGKILL also ends stopped processes, so no SIGCONT is needed, which would let them fork again.
  for (pid_t pid : frozen)
    ::kill(pid, SIGKILL);
  return {frozen.begin(), frozen.end()};
}

std::optional<ProcessEntry> ReadProcess(pid_t pid) {
  int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return std::nullopt;
  ProcessEntry entry;
  bool found = ReadEntry(procFd, std::to_string(pid).c_str(), entry);
  ::close(procFd);
  if (!found) return std::nullopt;
  return entry;
}

// Both ends of a pipe report the same inode, so holding either one counts. A process that is gone
// or whose descriptors may not be read gives false.
bool HoldsInode(pid_t pid, const std::vector<ino_t>& inodes) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool holds = false;
  while (dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    struct stat st {};
    // Flag 0 follows the link to the open pipe itself. The FIFO test matters because inode numbers
    // are unique only within a filesystem, and a regular file could carry the same one.
    if (::fstatat(::dirfd(dir), item->d_name, &st, 0) == 0 && S_ISFIFO(st.st_mode) &&
        std::find(inodes.begin(), inodes.end(), st.st_ino) != inodes.end()) {
      holds = true;
      break;
    }
  }
  ::closedir(dir);
  return holds;
}

}  // namespace wf

namespace wf {

bool HasEnvironmentEntry(pid_t pid, std::string_view entry) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  // Entries end with NUL. The search keeps the unfinished last entry of each chunk, so an entry
  // split across two reads is still found; the memory it needs is bounded by the entry's length.
  std::string pending;
  char buffer[16 * 1024];
  ssize_t got;
  while ((got = fs::ReadRetry(fd.Get(), buffer, sizeof buffer)) > 0) {
    std::string_view chunk(buffer, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t end = chunk.find('\0');
      if (end == std::string_view::npos) {
        // One byte beyond the entry's length is enough to rule out a match: for "A=1", a long
        // "A=12345" is kept as "A=12", which already differs.
        if (pending.size() <= entry.size()) pending.append(chunk.substr(0, entry.size() + 1));
        break;
      }
      if (pending.size() <= entry.size()) pending.append(chunk.substr(0, end));
      if (pending == entry) return true;
      pending.clear();
      chunk.remove_prefix(end + 1);
    }
  }
  return pending == entry;
}

}  // namespace wf
