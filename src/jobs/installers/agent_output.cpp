#include "jobs/installers/agent_output.h"

#include "base/json/json.h"
#include "base/text/text.h"

namespace wf::agents {

namespace {

std::optional<std::string> NonBlankString(const json::Value& root, std::string_view name) {
  const json::Value* value = root.Find(name);
  if (value == nullptr || !value->IsString() || text::IsNullOrWhiteSpace(value->Str()))
    return std::nullopt;
  return std::string(text::Trim(value->Str()));
}

// Claude Code's JSON status: who is signed in, and how.
std::optional<std::string> JsonAccount(const json::Value& root) {
  auto who = NonBlankString(root, "email");
  if (!who) who = NonBlankString(root, "orgName");
  std::optional<std::string> how = NonBlankString(root, "authMethod");
  if (auto source = NonBlankString(root, "apiKeySource"); source && source != "none")
    how = how ? *how + ", " + *source : *source;
  if (who && how) return *who + " (" + *how + ")";
  return who ? who : how;
}

}  // namespace

std::optional<std::string> FirstNonBlankLine(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second) {
  for (const auto* lines : {&first, &second}) {
    for (const auto& line : *lines) {
      if (!text::IsNullOrWhiteSpace(line)) return std::string(text::Trim(line));
    }
  }
  return std::nullopt;
}

SignInStatus ReadSignInStatus(std::optional<int32_t> exit, const std::vector<std::string>& out,
                              const std::vector<std::string>& err, size_t maxAccountChars) {
  auto cut = [maxAccountChars](std::optional<std::string> account) {
    if (account) account = std::string(text::CutUtf16(*account, maxAccountChars));
    return account;
  };
  std::string joined = text::Join(out, "\n");
  std::string_view trimmed = text::Trim(joined);
  if (trimmed.starts_with('{')) {
    try {
      auto doc = json::Document::Parse(std::string(trimmed));
      const json::Value& root = doc.Root();
      const json::Value* loggedIn = root.IsObject() ? root.Find("loggedIn") : nullptr;
      if (loggedIn != nullptr && loggedIn->IsBool()) {
        if (!loggedIn->AsBool()) return {"out", std::nullopt};
        return {"in", cut(JsonAccount(root))};
      }
      if (root.IsObject() && exit == 0) return {"in", cut(JsonAccount(root))};
    } catch (const json::JsonException&) {
      // Not JSON after all: read as text.
    }
  }
  if (exit == 0) return {"in", cut(FirstNonBlankLine(out, err))};
  std::vector<std::string> all = out;
  all.insert(all.end(), err.begin(), err.end());
  std::string text = text::Join(all, "\n");
  bool unknown = text::ContainsIgnoreCase(text, "unknown command") ||
                 text::ContainsIgnoreCase(text, "unrecognized");
  return {unknown ? "unknown" : "out", std::nullopt};
}

std::optional<std::string> FirstHttpsLink(std::string_view line) {
  constexpr std::string_view kPrefix = "https://";
  size_t start = line.find(kPrefix);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = start;
  while (end < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[end]);
    if (c == '"' || c == '\'' || c == '<' || c == '>') break;
    if (c < 0x80) {
      if (text::IsWhiteSpace(c)) break;
      ++end;
      continue;
    }
    // Unicode white space (a no-break space after a link) ends it too.
    size_t pos = end;
    char32_t cp = 0;
    if (!text::DecodeUtf8(line, pos, cp)) {
      ++end;
      continue;
    }
    if (text::IsWhiteSpace(cp)) break;
    end = pos;
  }
  std::string_view link = line.substr(start, end - start);
  while (!link.empty() && std::string_view(".,);").find(link.back()) != std::string_view::npos)
    link.remove_suffix(1);
  if (link.size() <= kPrefix.size()) return std::nullopt;
  return std::string(link);
}

std::vector<AgentModel> ParseTabbedModels(const std::vector<std::string>& lines) {
  std::vector<AgentModel> models;
  for (const auto& line : lines) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string_view id(line.data(), tab);
    if (text::IsNullOrWhiteSpace(id) || id.find(' ') != std::string_view::npos) continue;
    models.push_back(
        AgentModel{.Id = std::string(text::Trim(id)),
                   .Name = std::string(text::Trim(std::string_view(line).substr(tab + 1)))});
  }
  return models;
}

std::string Quote(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace wf::agents
