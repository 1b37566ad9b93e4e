#pragma once

// A sandbox for driving the command-line runners end to end: a temporary PATH folder holding the
// fake agent program under the tools' names, a workspace, and a resolver and process host that see
// only that PATH and a made-up environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_test_support.h"
#include "agents/runner_options.h"
#include "base/json/json.h"
#include "core/runner.h"
#include "platform/environment.h"
#include "platform/executable_resolver.h"
#include "platform/process_host.h"

namespace wf::testing_agents {

class RunnerSandbox {
 public:
  // The program's own variables as the runners see them: two credentials, one other secret.
  RunnerSandbox()
      : bin_(root_.Path() / "bin"),
        workspace_(root_.Path() / "workspace"),
        environment_(
            std::make_shared<const EnvironmentSnapshot>(std::vector<EnvironmentSnapshot::Variable>{
                {"PATH", bin_.string()},
                {"HOME", (root_.Path() / "home").string()},
                {"LANG", "C.UTF-8"},
                {"ANTHROPIC_API_KEY", "anthropic-secret"},
                {"OPENAI_API_KEY", "openai-secret"},
                {"GH_TOKEN", "gh-secret"},
            })),
        resolver_(std::make_unique<ExecutableResolver>(environment_)),
        host_(std::make_shared<const ProcessHost>(
            ProcessHostOptions{.Environment = environment_,
                               .Resolver = resolver_.get(),
                               .DrainLimit = std::chrono::milliseconds(500)})) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(workspace_);
  }

  RunnerServices Services(TimeSpan probeTimeout = TimeSpan::FromSeconds(15)) const {
    return {.Resolver = resolver_.get(), .Host = host_, .ProbeTimeout = probeTimeout};
  }

  // Puts the fake agent on PATH under `name`.
  void Install(const std::string& name) const {
    std::filesystem::create_symlink(WF_TEST_TOOLS_DIR "/fake_agent", bin_ / name);
  }
  // The script the fake agent plays for a turn (or for --version).
  void Script(const std::string& name, const std::vector<std::string>& lines,
              bool version = false) const {
    std::string text;
    for (const auto& line : lines)
      text += line + "\n";
    WriteText(bin_ / (name + (version ? ".version.script" : ".script")), text);
  }
  // Every start of the tool: args, cwd, env, stdin.
  std::vector<json::Document> Records(const std::string& name) const {
    std::vector<json::Document> records;
    for (const auto& line : ReadLines(bin_ / (name + ".record.jsonl")))
      if (!line.empty()) records.push_back(json::Document::Parse(line));
    return records;
  }
  static std::vector<std::string> Args(const json::Document& record) {
    std::vector<std::string> args;
    for (const auto& arg : record.Root()["args"].Items())
      args.push_back(arg.Str());
    return args;
  }

  AgentRunSpec Spec(std::string prompt = "Make a page.") const {
    return AgentRunSpec{.WorkspaceDir = workspace_.string(), .Prompt = std::move(prompt)};
  }

  const std::filesystem::path& Root() const { return root_.Path(); }
  const std::filesystem::path& Bin() const { return bin_; }
  const std::filesystem::path& Workspace() const { return workspace_; }

 private:
  TempDir root_;
  std::filesystem::path bin_;
  std::filesystem::path workspace_;
  std::shared_ptr<const EnvironmentSnapshot> environment_;
  std::unique_ptr<ExecutableResolver> resolver_;
  std::shared_ptr<const ProcessHost> host_;
};

// Reads the run's events to their end (failing the test when they do not end in time).
inline std::vector<SessionEvent> Drain(IAgentRun& run,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<SessionEvent> events;
  auto channel = run.Events();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto read = channel.ReadUntil(deadline);
    if (read.Status == ChannelReadStatus::Closed) break;
    if (read.Status != ChannelReadStatus::Item) {
      ADD_FAILURE() << "the run's events did not end in time";
      break;
    }
    events.push_back(std::move(*read.Value));
  }
  return events;
}

// The last event, which must be the run's TurnEnd.
inline TurnEnd EndOf(const std::vector<SessionEvent>& events) {
  if (events.empty() || !events.back().Is<TurnEnd>()) {
    ADD_FAILURE() << "the events do not end with a TurnEnd";
    return {};
  }
  return *events.back().As<TurnEnd>();
}

// The events without their stamps, for comparing with expected kinds.
inline std::vector<SessionEvent> Unstamped(const std::vector<SessionEvent>& events) {
  std::vector<SessionEvent> out;
  for (const auto& event : events)
    out.push_back(event.Stamped(0, DateTimeOffset{}));
  return out;
}

// "stdout <line>" for each line of a recorded transcript.
inline std::vector<std::string> PlayLines(const std::filesystem::path& transcript) {
  std::vector<std::string> script;
  for (const auto& line : ReadLines(transcript))
    script.push_back("stdout " + line);
  return script;
}

}  // namespace wf::testing_agents
