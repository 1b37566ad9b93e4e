#include "app/command_table.h"

#include <algorithm>
#include <array>

#include "app/cli_options.h"
#include "base/text/text.h"

namespace wf {
namespace {

constexpr std::string_view kHeading = "usage: wrenfold [command] [options]";
// Read while the program is built, whatever the command.
constexpr std::array<std::string_view, 5> kGlobalOptions = {"config", "port", "jobs", "skills",
                                                            "fixture"};
constexpr std::string_view kGlobal =
    "global: --skills <dir> (repeatable; or env WRENFOLD_SKILLS)   --jobs <dir>   --config <file>";

const std::vector<CommandEntry>& Table() {
  static const std::vector<CommandEntry> table = {
      {"app",
       {"  app (default)              desktop window (WebKitGTK)         [--devtools] "
        "[--keep-console]"},
       {"devtools", "keep-console", "after-update"}},
      {"serve",
       {"  serve                      same UI in the browser             [--port n] "
        "[--no-open]"},
       {"no-open", "after-update"}},
      {"run",
       {"  run                        run a job headless (same pipeline as the UI)",
        "      --skill <slug> | --prompt <text>     (both: prompt is appended to the brief)",
        "      --runner auto|agy|claude-code|codex|fake",
        "      --input key=value ...  --option key=value ...  --attach <file> ...",
        "      --preset safe|standard|full [--yes-full-access]  [--accept-cost]  [--no-autofix]",
        "      --model <m> --effort <level>   --fixture <events.jsonl> (fake runner)   --json"},
       {"skill", "prompt", "runner", "preset", "model", "effort", "input", "option", "attach",
        "yes-full-access", "accept-cost", "no-autofix", "json"}},
      {"refine",
       {"  refine <jobId> <message>   follow-up turn in the same session (new output version)"},
       {"yes-full-access", "json"}},
      {"fork",
       {"  fork <jobId> [version]     copy a job (optionally from version N) into a new job"}},
      {"jobs", {"  jobs list | jobs show <id> | jobs log <id>"}},
      {"doctor", {"  doctor                     probe agent CLIs, tools and API keys"}},
      {"skills",
       {"  skills list|check|dump <slug>|sync [--force]|pack <skillsDir> <outDir>"},
       {"force", "bundles"}},
      {"tools",
       {"  tools list|install <id|all>     download Node.js / FFmpeg / FFprobe / Python "
        "that skills need"}},
      {"music",
       {"  music list|get <id>|pick <text>  the music library (fallback tracks for "
        "styles that need music)"}},
      {"config", {"  config                     print the effective configuration"}},
      {"update",
       {"  update [--download]        check GitHub for a newer release (and stage it "
        "for the next start)"},
       {"download"}},
      {"mcp-approval",
       {"  mcp-approval               (internal) MCP approval server spawned by Claude Code"}},
      {"version", {"  version"}},
  };
  return table;
}

}  // namespace

std::span<const CommandEntry> Commands() {
  return Table();
}

const CommandEntry* FindCommand(std::string_view name) {
  for (const CommandEntry& entry : Table())
    if (entry.Name == name) return &entry;
  return nullptr;
}

std::optional<std::string> UnknownOptionError(const CliOptions& options) {
  const CommandEntry* entry = FindCommand(options.Command);
  if (entry == nullptr || entry->Name == "mcp-approval") return std::nullopt;
  auto known = [entry](std::string_view name) {
    return std::ranges::find(kGlobalOptions, name) != kGlobalOptions.end() ||
           std::ranges::find(entry->Options, name) != entry->Options.end();
  };
  std::optional<std::string> unknown;
  for (const auto& [name, values] : options.Values)
    if (!unknown && !known(name)) unknown = name;
  for (const auto& name : options.Switches)
    if (!unknown && !known(name)) unknown = name;
  // A value option given last without its value stays among the positional arguments.
  for (const auto& word : options.Rest)
    if (!unknown && word.starts_with("--") && !known(std::string_view(word).substr(2)))
      unknown = word.substr(2);
  if (!unknown) return std::nullopt;
  std::string message = std::string(entry->Name) + ": unknown option --" + *unknown + "\n";
  for (std::string_view line : entry->UsageLines) {
    message += line;
    message += '\n';
  }
  return message;
}

std::string UsageText() {
  std::string text(kHeading);
  text += '\n';
  for (const CommandEntry& entry : Table()) {
    for (std::string_view line : entry.UsageLines) {
      text += line;
      text += '\n';
    }
  }
  text += kGlobal;
  text += '\n';
  return text;
}

std::vector<std::string> ReadmeCommandLines() {
  std::vector<std::string> lines;
  for (const CommandEntry& entry : Table())
    lines.push_back("wrenfold " + std::string(text::TrimStart(entry.UsageLines.front())));
  return lines;
}

}  // namespace wf
