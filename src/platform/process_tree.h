#pragma once

// Ending a child together with everything it started: the Linux stand-in for a kill-on-close job
// object.
//
// Every child of the process host leads a session and process group of its own (see
// child_spawn.h), whose id is the child's pid. The host keeps the child unreaped until the run is
// disposed, so that id cannot be reused by an unrelated process while the run exists.
// KillProcessTree(leader) ends:
//   - every process of the group `leader`;
//   - every process of the session `leader` (those that moved to another group of it);
//   - every descendant of the above still linked by parentage (those that made a session of their
//     own while their parent lives).
// It freezes what it finds with SIGSTOP, looks again until nothing new appears (so a process
// cannot escape by forking during the sweep), then sends SIGKILL to all of it.
// A descendant that both made its own session and lost its parent (a daemon's double fork) is
// linked to none of the above; the caller says which other processes belong to the tree
// (`ownsStray`, asked only about processes started no earlier than `since`): the process host
// recognises its runs' processes by the marker in their environment and by the pipes they hold.
// Nothing is claimed for merely being a child of this program.
//
// Threads: safe from any thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace wf {

struct ProcessEntry {
  pid_t Pid = 0;
  pid_t ParentPid = 0;
  pid_t Group = 0;
  pid_t Session = 0;
  uint64_t StartTime = 0;  // clock ticks after boot

  bool operator==(const ProcessEntry&) const = default;
};

// The processes visible in /proc (entries that vanish while reading are skipped).
std::vector<ProcessEntry> ListProcesses();

// Decides whether a process outside the group and session of a tree's leader belongs to it.
using StrayFilter = std::function<bool(pid_t)>;

// The processes that belong to the tree of `leader` in `processes` (see above), leader included
// when listed, with the descendants of every process started at `since` or later that `ownsStray`
// accepts. A leader of 0 or 1 stands for no group and session: only what `ownsStray` accepts.
// This process and pid 1 are never part of it.
std::vector<pid_t> TreeMembers(pid_t leader, const std::vector<ProcessEntry>& processes,
                               const StrayFilter& ownsStray = {}, uint64_t since = 0);

// Kills the tree of `leader` with SIGKILL. Errors (processes already gone) are ignored. Returns
// the processes it killed besides the leader's group.
std::vector<pid_t> KillProcessTree(pid_t leader, const StrayFilter& ownsStray = {},
                                   uint64_t since = 0);

// Process `pid` as /proc shows it; nullopt when it does not exist.
std::optional<ProcessEntry> ReadProcess(pid_t pid);

// True when process `pid` holds a descriptor open on one of the pipes `inodes`.
bool HoldsInode(pid_t pid, const std::vector<ino_t>& inodes);

// True when the environment process `pid` was started with holds exactly `entry` ("NAME=VALUE").
// False when it cannot be read (gone, another user's).
bool HasEnvironmentEntry(pid_t pid, std::string_view entry);

}  // namespace wf
