#pragma once

// AntigravityRunner ("agy"): drives one turn of the Antigravity tool `agy` in one of two ways,
// chosen from the permission preset:
//   - over the Agent Client Protocol ("agy acp", an AcpRun) under Standard, and under Safe when the
//     turn has an approval callback: the tool's permission requests are answered by the program
//     (at once under Standard, by the callback under Safe);
//   - headless ("--input-format stream-json --output-format stream-json", the prompt as one JSON
//     user line on standard input, the output read by AgyParser in a CliAgentRun) under Full, and
//     under Safe without a callback: the tool cannot ask, and what it refuses on its own fails the
//     turn with "approval" notices.
// The reasoning effort reaches the headless tool as "--effort", the protocol mode only inside the
// model id ("<model>-<effort>", unless the model already ends in a level).
//
// Threads: stateless after construction; serves several turns at once.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cli_runner_base.h"

namespace wf {

class AntigravityRunner final : public CliRunnerBase {
 public:
  // The reasoning-effort level names, in order.
  static constexpr std::array<std::string_view, 5> EffortLevels = {"low", "medium", "high", "xhigh",
                                                                   "max"};
  // The session mode selected over the protocol.
  static constexpr std::string_view AcpMode = "accept-edits";

  explicit AntigravityRunner(RunnerOptions options = RunnerOptions::Default(),
                             RunnerServices services = {})
      : CliRunnerBase(options, std::move(services)) {}

  std::string_view Name() const override { return "agy"; }
  std::string_view DisplayName() const override { return "Antigravity CLI (agy)"; }
  SkillInstallLayout SkillLayout() const override { return {.SkillsDir = ".agents/skills"}; }

  std::string_view Executable() const override { return "agy"; }
  // No secret-looking variable of the program's own passes to the tool.
  std::vector<std::string> AuthEnv() const override { return {}; }
  // "acp" in the protocol mode; the headless arguments otherwise.
  std::vector<std::string> BuildArgs(const AgentRunSpec& spec) const override;
  std::unique_ptr<ILineParser> CreateParser() const override;
  // NO_COLOR=1.
  StringMap BaseEnv() const override;
  // Chooses the mode (UseAcp). Throws RunCancelledException or RunnerStartException, as the base.
  std::unique_ptr<IAgentRun> Start(const AgentRunSpec& spec, std::stop_token stop) const override;

  // Standard, or Safe with an approval callback.
  static bool UseAcp(const AgentRunSpec& spec);
  // The model name ends with "-" and one of the EffortLevels (case-sensitive).
  static bool HasLevel(const std::optional<std::string>& model);
  // The model id for the protocol mode: absent without a model; the model itself when it has a
  // level or no effort is given; else "<model>-<effort>".
  static std::optional<std::string> AcpModelId(const std::optional<std::string>& model,
                                               const std::optional<std::string>& effort);
  // The headless mode's standard input: {"event":"user","message":{"content":<prompt>}} and a
  // line feed.
  static std::string UserMessage(std::string_view prompt);
};

}  // namespace wf
