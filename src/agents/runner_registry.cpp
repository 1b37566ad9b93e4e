#include "agents/runner_registry.h"

#include "agents/agy_runner.h"
#include "agents/codex_runner.h"
#include "agents/fake_runner.h"

namespace wf {

RunnerList RunnerRegistry::CreateAll(const std::optional<std::string>& fixturePath,
                                     const std::optional<RunnerOptions>& options,
                                     const std::optional<std::string>& approvalCommand,
                                     RunnerServices services) {
  const RunnerOptions& shared = options ? *options : RunnerOptions::Default();
  RunnerList runners;
  runners.push_back(std::make_shared<const AntigravityRunner>(shared, services));
  runners.push_back(std::make_shared<const ClaudeCodeRunner>(shared, approvalCommand, services));
  runners.push_back(std::make_shared<const CodexRunner>(shared, services));
  runners.push_back(std::make_shared<const FakeRunner>(fixturePath, std::nullopt, services.Clock));
  return runners;
}

}  // namespace wf
