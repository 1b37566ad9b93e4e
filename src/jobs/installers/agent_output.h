#pragma once

// Readers of what the agent tools print, and the quoting of one argument for a command line
// shown to people. Each reads its input once, in linear time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/config/agent_records.h"

namespace wf::agents {

// The first run of characters in `line` that starts with "https://" and ends before white space,
// a double or single quote, "<" or ">", with trailing ".", ",", ")" and ";" removed; nullopt when
// the line holds none (or only "https://" itself).
std::optional<std::string> FirstHttpsLink(std::string_view line);

// agy's model list: one "id<TAB>name" a line. A line without a tab, or whose id part is blank or
// holds a space, is skipped; id and name are trimmed. No efforts.
std::vector<AgentModel> ParseTabbedModels(const std::vector<std::string>& lines);

// The first line that is not blank among `first` and then `second`, trimmed.
std::optional<std::string> FirstNonBlankLine(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second);

// What an agent's sign-in status command said.
struct SignInStatus {
  std::string Login;                   // "in", "out" or "unknown"
  std::optional<std::string> Account;  // the account or sign-in method it names; "in" only
  bool operator==(const SignInStatus&) const = default;
};

// Reads a status command's outcome (`exit` none: it did not end by itself). Output that is one
// JSON object (Claude Code's "auth status") is read as such: "loggedIn" decides, and the account is
// the "email" (else the organisation) with the "authMethod" (and "apiKeySource") in brackets.
// Other output is text: exit 0 is "in" with the first non-blank line of standard output, then
// standard error, as the account; another exit is "unknown" when the text says "unknown command"
// or "unrecognized", else "out". The account is cut to `maxAccountChars` UTF-16 units.
SignInStatus ReadSignInStatus(std::optional<int32_t> exit, const std::vector<std::string>& out,
                              const std::vector<std::string>& err, size_t maxAccountChars);

// A non-empty argument without space, tab or double quote as it is; any other in double quotes,
// each inner double quote written as \".
std::string Quote(std::string_view argument);

}  // namespace wf::agents
