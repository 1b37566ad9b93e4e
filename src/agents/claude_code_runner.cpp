/*
 * Turns one turn's spec into the `claude` command line and, where questions can be asked, into a
 * live approval channel. The arguments are built from the spec alone; Prepare contributes the
 * approval arguments and hands over the object that keeps the bridge alive until the run disposes
 * of it. A failure while preparing leaves no bridge behind and reaches the caller.
 */
#include "agents/claude_code_runner.h"

#include "agents/approval_bridge.h"
#include "agents/claude_parser.h"

namespace wf {

namespace {

// The bridge as the run's resource: released when the tool has ended.
class BridgeResource final : public IRunResource {
 public:
  explicit BridgeResource(std::shared_ptr<ApprovalBridge> bridge) : bridge_(std::move(bridge)) {}
  void Dispose() override { bridge_->Dispose(); }

 private:
  std::shared_ptr<ApprovalBridge> bridge_;
};

}  // namespace

ClaudeCodeRunner::ClaudeCodeRunner(RunnerOptions options,
                                   std::optional<std::string> approvalCommand,
                                   RunnerServices services)
    : CliRunnerBase(options, std::move(services)), approvalCommand_(std::move(approvalCommand)) {}

std::vector<std::string> ClaudeCodeRunner::AuthEnv() const {
  return {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
}

std::vector<std::string> ClaudeCodeRunner::BuildArgs(const AgentRunSpec& spec) const {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose",
                                   "--permission-mode"};
  args.push_back(spec.Preset == PermissionPreset::Full ? "bypassPermissions" : "acceptEdits");
  // Safe and Standard both run under acceptEdits; the difference is that Standard pre-approves
  // Bash, while under Safe a Bash command can still raise a permission question.
  if (spec.Preset == PermissionPreset::Standard) {
    args.push_back("--allowedTools");
    args.push_back("Bash");
  }
  if (spec.Model) {
    args.push_back("--model");
    args.push_back(*spec.Model);
  }
  if (spec.Effort) {
    args.push_back("--effort");
    args.push_back(*spec.Effort);
  }
  if (spec.ResumeSessionId) {
    args.push_back("--resume");
    args.push_back(*spec.ResumeSessionId);
  }
  return args;
}

std::unique_ptr<ILineParser> ClaudeCodeRunner::CreateParser() const {
  return std::make_unique<ClaudeParser>();
}

RunPreparation ClaudeCodeRunner::Prepare(const AgentRunSpec& spec) const {
  // All three are needed: a preset that leaves questions open, a callback to answer them and an
  // executable to relay them.
  if (spec.Preset != PermissionPreset::Safe || !spec.Approve || !approvalCommand_)
    return RunPreparation::None();

  auto bridge = std::make_shared<ApprovalBridge>(spec.Approve);
  std::string file;
  try {
    file = bridge->WriteMcpConfig(spec.WorkspaceDir, *approvalCommand_);
  } catch (...) {
    // The run never receives the bridge, so it is released here.
    bridge->Dispose();
    throw;
  }
  // The bridge moves into the resource, which becomes its only owner here; dropping the resource
  // early would close the socket the child asks through.
  return RunPreparation{.ExtraArgs = {"--mcp-config", file, "--permission-prompt-tool",
                                      std::string(ApprovalBridge::PermissionPromptTool)},
                        .Resource = std::make_shared<BridgeResource>(std::move(bridge))};
}

}  // namespace wf
