#include "agents/codex_runner.h"

#include <cstdio>

#include "agents/codex_parser.h"

namespace wf {

namespace {

void AddOverride(std::vector<std::string>& args, std::string_view key, std::string value) {
  args.push_back("-c");
  args.push_back(std::string(key) + "=" + value);
}

}  // namespace

std::vector<std::string> CodexRunner::AuthEnv() const {
  return {"OPENAI_API_KEY", "CODEX_API_KEY"};
}

std::string CodexRunner::TomlString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", u);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> CodexRunner::BuildArgs(const AgentRunSpec& spec) const {
  std::vector<std::string> args;
  AddOverride(
      args, "sandbox_mode",
      TomlString(spec.Preset == PermissionPreset::Full ? "danger-full-access" : "workspace-write"));
  AddOverride(args, "approval_policy", TomlString("never"));
  if (spec.Effort) AddOverride(args, "model_reasoning_effort", TomlString(*spec.Effort));
  if (spec.Preset == PermissionPreset::Standard)
    AddOverride(args, "sandbox_workspace_write.network_access", "true");
  args.push_back("exec");
  if (spec.ResumeSessionId) {
    args.push_back("resume");
    args.push_back(*spec.ResumeSessionId);
  }
  args.push_back("--json");
  args.push_back("--skip-git-repo-check");
  if (spec.Model) {
    args.push_back("-m");
    args.push_back(*spec.Model);
  }
  args.push_back("-");
  return args;
}

std::unique_ptr<ILineParser> CodexRunner::CreateParser() const {
  return std::make_unique<CodexParser>();
}

}  // namespace wf
