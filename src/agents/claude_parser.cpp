#include "agents/claude_parser.h"

namespace wf {

namespace {

// The "content" array of the line's "message", or null when either is missing or the content is
// not an array. A "message" that is not an object is a read fault.
const json::Value* MessageContent(const json::Value& root) {
  const json::Value* message = LineParserBase::Member(root, "message");
  if (message == nullptr) return nullptr;
  const json::Value* content = LineParserBase::Member(*message, "content");
  if (content == nullptr || !content->IsArray()) return nullptr;
  return content;
}

}  // namespace

void ClaudeParser::Handle(const json::Value& root, std::vector<SessionEvent>& out) {
  auto type = StringMember(root, "type");
  if (!type) return;
  if (*type == "system")
    HandleSystem(root, out);
  else if (*type == "assistant")
    HandleAssistant(root, out);
  else if (*type == "user")
    HandleUser(root, out);
  else if (*type == "result")
    HandleResult(root, out);
}

void ClaudeParser::HandleSystem(const json::Value& root, std::vector<SessionEvent>& out) {
  if (StringMember(root, "subtype") != "init") return;
  sessionId_ = StringMember(root, "session_id");
  out.push_back(TurnStart{.Runner = "claude-code",
                          .SessionId = sessionId_,
                          .Model = StringMember(root, "model"),
                          .CliVersion = std::nullopt});
}

void ClaudeParser::HandleAssistant(const json::Value& root, std::vector<SessionEvent>& out) {
  const json::Value* content = MessageContent(root);
  if (content == nullptr) return;
  for (const auto& block : content->Items()) {
    auto blockType = StringMember(block, "type");
    if (blockType == "text") {
      auto text = StringMember(block, "text");
      if (text && !text->empty()) out.push_back(AssistantText{.Text = *text, .Delta = false});
    } else if (blockType == "tool_use") {
      const json::Value* input = Member(block, "input");
      out.push_back(ToolCall{.Id = StringMember(block, "id").value_or(""),
                             .Name = StringMember(block, "name").value_or("tool"),
                             .Input = input ? std::string(input->Raw()) : "{}"});
    }
  }
}

void ClaudeParser::HandleUser(const json::Value& root, std::vector<SessionEvent>& out) {
  const json::Value* content = MessageContent(root);
  if (content == nullptr) return;
  for (const auto& block : content->Items()) {
    if (StringMember(block, "type") != "tool_result") continue;
    const json::Value* isError = Member(block, "is_error");
    const json::Value* text = Member(block, "content");
    out.push_back(MakeResult(StringMember(block, "tool_use_id").value_or(""),
                             isError != nullptr && isError->GetKind() == json::Value::Kind::True,
                             text ? TextOf(*text) : std::string()));
  }
}

void ClaudeParser::HandleResult(const json::Value& root, std::vector<SessionEvent>& out) {
  if (auto session = StringMember(root, "session_id")) sessionId_ = std::move(session);

  const json::Value* isErrorMember = Member(root, "is_error");
  auto subtype = StringMember(root, "subtype");
  bool isError = isErrorMember != nullptr && isErrorMember->GetKind() == json::Value::Kind::True;
  if (!isError && subtype && *subtype != "success") isError = true;

  auto text = StringMember(root, "result");
  std::optional<std::string> errorMessage;
  if (isError) errorMessage = text ? text : subtype;
  result_ = ParsedResult{.IsError = isError, .Text = text, .ErrorMessage = errorMessage};
  if (isError) lastError_ = errorMessage;

  const json::Value* usage = Member(root, "usage");
  if (usage == nullptr) return;
  int64_t input = Long(*usage, "input_tokens");
  int64_t cacheRead = Long(*usage, "cache_read_input_tokens");
  int64_t cacheWrite = Long(*usage, "cache_creation_input_tokens");
  std::optional<double> cost;
  if (const json::Value* costValue = Member(root, "total_cost_usd");
      costValue && costValue->IsNumber()) {
    cost = costValue->AsDouble();
    if (!cost)
      throw ReadFault("The JSON value '" + costValue->Str() + "' cannot be read as a Double.");
  }
  // The tool's figures are outside input: a sum that overflows wraps instead of being undefined.
  auto total =
      static_cast<int64_t>(static_cast<uint64_t>(input) + static_cast<uint64_t>(cacheRead) +
                           static_cast<uint64_t>(cacheWrite));
  out.push_back(Usage{.InputTokens = total,
                      .OutputTokens = Long(*usage, "output_tokens"),
                      .CostUsd = cost,
                      .CacheReadTokens = cacheRead,
                      .CacheWriteTokens = cacheWrite});
}

}  // namespace wf
