#pragma once

// ClaudeCodeRunner ("claude-code"): drives "claude -p --output-format stream-json" for one turn,
// the prompt on standard input, and reads its output with ClaudeParser.
//
// Under the safe preset, when the turn carries an approval callback and the runner knows the
// program's own executable (the approval command), each permission question of the tool comes
// back to the callback: the runner starts an ApprovalBridge for the turn, has it write
// ".wrenfold/mcp-approval.json" into the workspace (the program's "mcp-approval" mode as the MCP
// server "wrenfold", with the bridge's address and secret in its environment) and points Claude
// Code at it with "--mcp-config" and "--permission-prompt-tool". The run releases the bridge when
// the tool has ended.
//
// Threads: stateless after construction; serves several turns at once.

#include <optional>
#include <string>

#include "agents/cli_runner_base.h"

namespace wf {

class ClaudeCodeRunner final : public CliRunnerBase {
 public:
  explicit ClaudeCodeRunner(RunnerOptions options = RunnerOptions::Default(),
                            std::optional<std::string> approvalCommand = std::nullopt,
                            RunnerServices services = {});

  std::string_view Name() const override { return "claude-code"; }
  std::string_view DisplayName() const override { return "Claude Code"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".claude/skills"}; }

  std::string_view Executable() const override { return "claude"; }
  std::vector<std::string> AuthEnv() const override;
  std::vector<std::string> BuildArgs(const AgentRunSpec& spec) const override;
  std::unique_ptr<ILineParser> CreateParser() const override;
  RunPreparation Prepare(const AgentRunSpec& spec) const override;

  // The program's own executable, written into the approval configuration; absent when none, and
  // then no turn can ask.
  const std::optional<std::string>& ApprovalCommand() const { return approvalCommand_; }

 private:
  std::optional<std::string> approvalCommand_;
};

}  // namespace wf
