#pragma once

// RunnerRegistry: makes the program's runners once, at start-up. The list order is behaviour: it
// is the order in which runners are shown and, for the runner choice "auto", preferred.
//
// Threads: the list and its runners never change and may be read from any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_code_runner.h"
#include "agents/runner_options.h"
#include "core/runner.h"

namespace wf {

using RunnerList = std::vector<std::shared_ptr<const IAgentRunner>>;

class RunnerRegistry {
 public:
  // The runners, in order: "agy", "claude-code", "codex", "fake".
  //   fixturePath: the recorded event file the fake runner replays (the last --fixture), or none
  //     for its canned script;
  //   options: none for RunnerOptions::Default();
  //   approvalCommand: the program's own executable, which Claude Code starts in its
  //     "mcp-approval" mode; none means Claude Code never prepares an approval route;
  //   services: the resolver, process host and clock the command-line runners use.
  // Never fails and starts nothing: no runner probes or resolves anything when it is made.
  static RunnerList CreateAll(const std::optional<std::string>& fixturePath,
                              const std::optional<RunnerOptions>& options,
                              const std::optional<std::string>& approvalCommand,
                              RunnerServices services = {});
};

}  // namespace wf
