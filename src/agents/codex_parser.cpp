#include "agents/codex_parser.h"

#include <limits>

namespace wf {

namespace {

// The member "exit_code" as a signed 32-bit number: absent when missing or not a number; a read
// fault for a number with a fraction or out of range.
std::optional<int32_t> ExitCode(const json::Value& item) {
  const json::Value* code = LineParserBase::Member(item, "exit_code");
  if (code == nullptr || !code->IsNumber()) return std::nullopt;
  auto value = code->AsInt64();
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max())
    throw ReadFault("The JSON value '" + code->Str() + "' cannot be read as a whole number.");
  return static_cast<int32_t>(*value);
}

}  // namespace

void CodexParser::Handle(const json::Value& root, std::vector<SessionEvent>& out) {
  auto type = StringMember(root, "type");
  if (!type) return;
  if (*type == "thread.started") {
    sessionId_ = StringMember(root, "thread_id");
    out.push_back(TurnStart{.Runner = "codex", .SessionId = sessionId_});
  } else if (*type == "item.started" || *type == "item.completed") {
    if (const json::Value* item = Member(root, "item"))
      HandleItem(*item, *type == "item.completed", out);
  } else if (*type == "turn.completed") {
    result_ = ParsedResult{.IsError = false, .Text = lastAgentText_, .ErrorMessage = std::nullopt};
    if (const json::Value* usage = Member(root, "usage")) {
      // The figures count the whole thread, also after "exec resume".
      out.push_back(Usage{.InputTokens = Long(*usage, "input_tokens"),
                          .OutputTokens = Long(*usage, "output_tokens"),
                          .CostUsd = std::nullopt,
                          .CacheReadTokens = Long(*usage, "cached_input_tokens"),
                          .CacheWriteTokens = 0,
                          .SessionTotal = true});
    }
  } else if (*type == "turn.failed") {
    std::optional<std::string> message;
    if (const json::Value* error = ObjectMember(root, "error"))
      message = StringMember(*error, "message");
    if (message) lastError_ = message;
    result_ = ParsedResult{
        .IsError = true, .Text = std::nullopt, .ErrorMessage = message.value_or("turn failed")};
  } else if (*type == "error") {
    if (auto message = StringMember(root, "message")) lastError_ = std::move(message);
    out.push_back(RunnerNotice{.Level = "error", .Text = lastError_.value_or("error")});
  }
}

void CodexParser::Announce(const std::string& id, ToolCall call, std::vector<SessionEvent>& out) {
  if (announced_.insert(id).second) out.push_back(std::move(call));
}

void CodexParser::HandleItem(const json::Value& item, bool completed,
                             std::vector<SessionEvent>& out) {
  std::string id = StringMember(item, "id").value_or("");
  auto type = StringMember(item, "type");
  if (!type) return;

  if (*type == "agent_message") {
    if (!completed) return;
    if (auto text = StringMember(item, "text")) {
      lastAgentText_ = text;
      out.push_back(AssistantText{.Text = std::move(*text), .Delta = false});
    }
  } else if (*type == "command_execution") {
    Announce(id,
             ToolCall{.Id = id,
                      .Name = "shell",
                      .Input = WriteInput({{"command", StringMember(item, "command")}})},
             out);
    if (!completed) return;
    bool failed = StringMember(item, "status") == "failed";
    if (!failed) {
      auto code = ExitCode(item);
      failed = code.has_value() && *code != 0;
    }
    out.push_back(MakeResult(id, failed, StringMember(item, "aggregated_output").value_or("")));
  } else if (*type == "file_change") {
    if (!completed) return;
    std::string text;
    if (const json::Value* changes = Member(item, "changes"); changes && changes->IsArray()) {
      bool first = true;
      for (const auto& change : changes->Items()) {
        if (!first) text += '\n';
        first = false;
        text += StringMember(change, "kind").value_or("");
        text += ' ';
        text += StringMember(change, "path").value_or("");
      }
    }
    Announce(id, ToolCall{.Id = id, .Name = "file_change", .Input = "{}"}, out);
    out.push_back(MakeResult(id, StringMember(item, "status") == "failed", std::move(text)));
  } else if (*type == "mcp_tool_call") {
    const json::Value* arguments = Member(item, "arguments");
    Announce(id,
             ToolCall{.Id = id,
                      .Name = StringMember(item, "server").value_or("") + "." +
                              StringMember(item, "tool").value_or(""),
                      .Input = arguments ? std::string(arguments->Raw()) : "{}"},
             out);
    if (!completed) return;
    bool failed = StringMember(item, "status") == "failed";
    std::string text;
    const json::Value* result = Member(item, "result");
    const json::Value* error = Member(item, "error");
    if (result != nullptr && !result->IsNull())
      text = OwnText(*result);
    else if (error != nullptr && error->IsObject())
      text = StringMember(*error, "message").value_or(OwnText(*error));
    else if (error != nullptr)
      text = OwnText(*error);
    out.push_back(MakeResult(id, failed, std::move(text)));
  } else if (*type == "web_search") {
    Announce(id,
             ToolCall{.Id = id,
                      .Name = "web_search",
                      .Input = WriteInput({{"query", StringMember(item, "query")}})},
             out);
  } else if (*type == "error") {
    // An error item does not end the turn ("Model metadata ... not found"): a warning. What
    // fails a turn comes as "turn.failed" or a top-level "error".
    if (!completed) return;
    out.push_back(
        RunnerNotice{.Level = "warn", .Text = StringMember(item, "message").value_or("error")});
  }
}

}  // namespace wf
