#pragma once

// The table of commands: their names in the order the usage text lists them and the usage lines
// each one contributes. The usage text and the README's list of commands are both generated from
// it, so neither can drift from the other.
//
// Exit codes of the whole program are here too, since every command returns one of them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wf {

inline constexpr std::string_view ProgramVersion = "0.4.3";

enum ExitCode : int {
  ExitOk = 0,
  ExitFailed = 1,      // the command ran and failed
  ExitUsage = 2,       // usage or configuration error, refused request
  ExitCancelled = 130  // a followed job ended cancelled
};

struct CommandEntry {
  std::string_view Name;
  std::vector<std::string_view> UsageLines;  // each with its leading blanks
  // The options and switches the command reads besides the global ones, names without dashes.
  std::vector<std::string_view> Options = {};
};

struct CliOptions;

// Every command, in usage order ("app" first, "version" last).
std::span<const CommandEntry> Commands();
// The entry of a command name (exact), or null.
const CommandEntry* FindCommand(std::string_view name);

// The usage error for the first option the command does not know ("run: unknown option --x"
// and the command's usage lines), or nothing when every option is known. A name that stands last
// without its value counts too. Commands the table does not hold, and "mcp-approval" (started by
// Claude Code, not by people), are not checked.
std::optional<std::string> UnknownOptionError(const CliOptions& options);

// The usage text: the heading, every command's lines and the global options, each line ended by a
// line feed.
std::string UsageText();

// One line per command for the README: "wrenfold " and the command's first usage line.
std::vector<std::string> ReadmeCommandLines();

}  // namespace wf
