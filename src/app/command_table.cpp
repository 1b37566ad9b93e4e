#include "app/command_table.h"

#include <array>

#include "base/text/text.h"

namespace wf {
namespace {

constexpr std::string_view kHeading = "usage: wrenfold [command] [options]";
constexpr std::string_view kGlobal =
    "global: --skills <dir> (repeatable; or env WRENFOLD_SKILLS)   --jobs <dir>   --config <file>";

const std::vector<CommandEntry>& Table() {
  static const std::vector<CommandEntry> table = {
      {"app",
       {"  app (default)              desktop window (WebKitGTK)         [--devtools] "
        "[--keep-console]"}},
      {"serve",
       {"  serve                      same UI in the browser             [--port n] "
        "[--no-open]"}},
      {"run",
       {"  run                        run a job headless (same pipeline as the UI)",
        "      --skill <slug> | --prompt <text>     (both: prompt is appended to the brief)",
        "      --runner auto|agy|claude-code|codex|fake",
        "      --input key=value ...  --option key=value ...  --attach <file> ...",
        "      --preset safe|standard|full [--yes-full-access]  [--accept-cost]  [--no-autofix]",
        "      --model <m> --effort <level>   --fixture <events.jsonl> (fake runner)   --json"}},
      {"refine",
       {"  refine <jobId> <message>   follow-up turn in the same session (new output version)"}},
      {"fork",
       {"  fork <jobId> [version]     copy a job (optionally from version N) into a new job"}},
      {"jobs", {"  jobs list | jobs show <id> | jobs log <id>"}},
      {"doctor", {"  doctor                     probe agent CLIs, tools and API keys"}},
      {"skills", {"  skills list|check|dump <slug>|sync [--force]|pack <skillsDir> <outDir>"}},
      {"tools",
       {"  tools list|install <id|all>     download Node.js / FFmpeg / FFprobe / Python "
        "that skills need"}},
      {"music",
       {"  music list|get <id>|pick <text>  the music library (fallback tracks for "
        "styles that need music)"}},
      {"config", {"  config                     print the effective configuration"}},
      {"update",
       {"  update [--download]        check GitHub for a newer release (and stage it "
        "for the next start)"}},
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
