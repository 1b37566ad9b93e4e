#include "agents/claude_parser.h"

#include "base/text/text.h"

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

// An HTTP status that says the key or login was refused: no retry changes that.
bool IsAuthStatus(int64_t status) {
  return status == 401 || status == 403;
}

// A rate limit (429) or an overloaded service (529): the statuses the tool waits out on its own.
bool IsBusyStatus(int64_t status) {
  return status == 429 || status == 529;
}

// The sums of the per-model figures of "modelUsage", the session's totals; absent when the member
// is missing or not an object.
std::optional<Usage> ModelUsageTotals(const json::Value& root) {
  const json::Value* models = LineParserBase::Member(root, "modelUsage");
  if (models == nullptr || !models->IsObject()) return std::nullopt;
  Usage sum;
  for (const auto& [name, model] : models->Members()) {
    if (!model.IsObject()) continue;
    int64_t cacheRead = LineParserBase::Long(model, "cacheReadInputTokens");
    int64_t cacheWrite = LineParserBase::Long(model, "cacheCreationInputTokens");
    sum.InputTokens = Usage::AddTokens(sum.InputTokens,
                                       Usage::AddTokens(LineParserBase::Long(model, "inputTokens"),
                                                        Usage::AddTokens(cacheRead, cacheWrite)));
    sum.OutputTokens =
        Usage::AddTokens(sum.OutputTokens, LineParserBase::Long(model, "outputTokens"));
    sum.CacheReadTokens = Usage::AddTokens(sum.CacheReadTokens, cacheRead);
    sum.CacheWriteTokens = Usage::AddTokens(sum.CacheWriteTokens, cacheWrite);
  }
  return sum;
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
  auto subtype = StringMember(root, "subtype");
  if (subtype == "api_retry") return HandleRetry(root, out);
  if (subtype != "init") return;
  sessionId_ = StringMember(root, "session_id");
  out.push_back(TurnStart{.Runner = "claude-code",
                          .SessionId = sessionId_,
                          .Model = StringMember(root, "model"),
                          .CliVersion = std::nullopt});
}

void ClaudeParser::HandleRetry(const json::Value& root, std::vector<SessionEvent>& out) {
  int64_t status = Long(root, "error_status");
  std::string error = StringMember(root, "error").value_or("error");
  std::string text = "API call failed";
  if (status != 0) text += " (" + std::to_string(status) + ")";
  text += ": " + error + "; retry " + std::to_string(Long(root, "attempt"));
  if (int64_t max = Long(root, "max_retries"); max > 0) text += " of " + std::to_string(max);
  text += " in " + std::to_string(Long(root, "retry_delay_ms")) + " ms";
  out.push_back(RunnerNotice{.Level = "warn", .Text = text});
  int64_t max = Long(root, "max_retries");
  lastRetrySpent_ = IsBusyStatus(status) && max > 0 && Long(root, "attempt") >= max;
  if (!IsAuthStatus(status) || doomed_) return;
  // The tool would go on retrying a refused key for minutes; the turn ends here.
  doomed_ = true;
  std::string message = "not logged in: the API refused the credentials (" +
                        std::to_string(status) + " " + error +
                        "); log in again or set a valid API key";
  lastError_ = message;
  result_ = ParsedResult{.IsError = true,
                         .Text = std::nullopt,
                         .ErrorMessage = std::move(message),
                         .Error = ErrorKind::NotLoggedIn};
}

void ClaudeParser::HandleAssistant(const json::Value& root, std::vector<SessionEvent>& out) {
  const json::Value* content = MessageContent(root);
  if (content == nullptr) return;
  // The message Claude makes up for a failed API call repeats the error of the result line.
  const json::Value* apiError = Member(root, "isApiErrorMessage");
  if (apiError == nullptr) apiError = Member(root, "is_api_error_message");
  bool synthetic = (apiError != nullptr && apiError->GetKind() == json::Value::Kind::True) ||
                   StringMember(*Member(root, "message"), "model") == "<synthetic>";
  // Real progress after a retry: the retries were not what ended the turn.
  if (!synthetic) lastRetrySpent_ = false;
  for (const auto& block : content->Items()) {
    auto blockType = StringMember(block, "type");
    if (blockType == "text") {
      auto text = StringMember(block, "text");
      if (!text || text->empty()) continue;
      if (synthetic)
        lastError_ = std::move(text);
      else
        out.push_back(AssistantText{.Text = *text, .Delta = false});
    } else if (blockType == "tool_use") {
      const json::Value* input = Member(block, "input");
      out.push_back(ToolCall{.Id = StringMember(block, "id").value_or(""),
                             .Name = StringMember(block, "name").value_or("tool"),
                             .Input = input ? std::string(input->Raw()) : "{}"});
    }
  }
}

void ClaudeParser::HandleUser(const json::Value& root, std::vector<SessionEvent>& out) {
  lastRetrySpent_ = false;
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
  std::optional<ErrorKind> kind;
  int64_t status = Long(root, "api_error_status");
  if (isError) {
    errorMessage = text ? text : subtype;
    if (IsAuthStatus(status)) kind = ErrorKind::NotLoggedIn;
    if (IsBusyStatus(status)) kind = ErrorKind::RateLimited;
  }
  // A turn already ended for a refused key keeps that end.
  if (!doomed_)
    result_ = ParsedResult{
        .IsError = isError,
        .Text = text,
        .ErrorMessage = errorMessage,
        .Error = kind,
        .RetriesSpent = isError && lastRetrySpent_ && (status == 0 || IsBusyStatus(status))};
  if (isError) lastError_ = errorMessage;

  const json::Value* usage = Member(root, "usage");
  if (usage == nullptr) return;
  std::optional<double> cost;
  if (const json::Value* costValue = Member(root, "total_cost_usd");
      costValue && costValue->IsNumber()) {
    cost = costValue->AsDouble();
    if (!cost)
      throw ReadFault("The JSON value '" + costValue->Str() + "' cannot be read as a number.");
  }
  // "total_cost_usd" and "modelUsage" count the whole session, also after --resume; "usage"
  // counts this turn only and stands in when the per-model figures are missing.
  Usage totals;
  if (auto models = ModelUsageTotals(root)) {
    totals = *models;
  } else {
    int64_t cacheRead = Long(*usage, "cache_read_input_tokens");
    int64_t cacheWrite = Long(*usage, "cache_creation_input_tokens");
    totals = Usage{.InputTokens = Usage::AddTokens(Long(*usage, "input_tokens"),
                                                   Usage::AddTokens(cacheRead, cacheWrite)),
                   .OutputTokens = Long(*usage, "output_tokens"),
                   .CacheReadTokens = cacheRead,
                   .CacheWriteTokens = cacheWrite};
  }
  totals.CostUsd = cost;
  totals.SessionTotal = true;
  out.push_back(totals);
}

std::optional<std::string> ClaudeParser::Advice(std::string_view text) const {
  if (!text::ContainsIgnoreCase(text, "root/sudo")) return std::nullopt;
  return std::string(
      "Claude Code does not skip permission checks when run as root: run Wrenfold as an ordinary "
      "user, or choose the Standard preset for this job.");
}

}  // namespace wf
