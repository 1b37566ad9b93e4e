#pragma once

// CodexRunner ("codex"): drives "codex exec --json" for one turn, the prompt on standard input, and
// reads its output with CodexParser. Codex never asks: every turn runs with the approval policy
// "never"; the preset chooses the sandbox and whether it may reach the network.
//
// Threads: stateless after construction; serves several turns at once.

#include "agents/cli_runner_base.h"

namespace wf {

class CodexRunner final : public CliRunnerBase {
 public:
  explicit CodexRunner(RunnerOptions options = RunnerOptions::Default(),
                       RunnerServices services = {})
      : CliRunnerBase(options, std::move(services)) {}

  std::string_view Name() const override { return "codex"; }
  std::string_view DisplayName() const override { return "OpenAI Codex"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".agents/skills"}; }

  std::string_view Executable() const override { return "codex"; }
  std::vector<std::string> AuthEnv() const override;
  std::vector<std::string> BuildArgs(const AgentRunSpec& spec) const override;
  std::unique_ptr<ILineParser> CreateParser() const override;

  // The value as a TOML basic string, quotes included: a model or effort text can never end the
  // string early and add settings of its own.
  static std::string TomlString(std::string_view value);
};

}  // namespace wf
