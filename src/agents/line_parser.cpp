#include "agents/line_parser.h"

#include "base/text/text.h"

namespace wf {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view KindName(const json::Value& value) {
  switch (value.GetKind()) {
    case json::Value::Kind::Null:
      return "Null";
    case json::Value::Kind::False:
      return "False";
    case json::Value::Kind::True:
      return "True";
    case json::Value::Kind::Number:
      return "Number";
    case json::Value::Kind::String:
      return "String";
    case json::Value::Kind::Array:
      return "Array";
    case json::Value::Kind::Object:
      return "Object";
  }
  return "Undefined";
}

[[noreturn]] void WrongKind(std::string_view wanted, const json::Value& value) {
  throw ReadFault("The requested operation requires an element of type '" + std::string(wanted) +
                  "', but the target element has type '" + std::string(KindName(value)) + "'.");
}

SessionEvent Unparsed(std::string text) {
  return RunnerNotice{.Level = "unparsed", .Text = std::move(text)};
}

}  // namespace

std::vector<SessionEvent> LineParserBase::Parse(std::string_view line) {
  while (line.starts_with(kByteOrderMark))
    line.remove_prefix(kByteOrderMark.size());
  std::vector<SessionEvent> events;
  if (text::IsNullOrWhiteSpace(line)) return events;

  std::optional<json::Document> document;
  try {
    document.emplace(json::Document::Parse(std::string(line)));
  } catch (const json::JsonException&) {
    events.push_back(Unparsed(Truncate(line, UnparsedLineUnits)));
    return events;
  }
  const json::Value& root = document->Root();
  if (!root.IsObject()) {
    events.push_back(Unparsed(Truncate(line, UnparsedLineUnits)));
    return events;
  }
  try {
    Handle(root, events);
  } catch (const ReadFault& fault) {
    events.clear();
    events.push_back(Unparsed(std::string(fault.what()) + ": " + Truncate(line, FaultLineUnits)));
  }
  return events;
}

std::string LineParserBase::Truncate(std::string_view text, size_t n) {
  return Ellipsize(text, n);
}

ToolResult LineParserBase::MakeResult(std::string id, bool isError, std::string output) {
  return ToolResult::FromOutput(std::move(id), isError, std::move(output));
}

const json::Value* LineParserBase::Member(const json::Value& object, std::string_view name) {
  if (!object.IsObject()) WrongKind("Object", object);
  return object.Find(name);
}

std::optional<std::string> LineParserBase::StringMember(const json::Value& object,
                                                        std::string_view name) {
  const json::Value* member = Member(object, name);
  if (member == nullptr || !member->IsString()) return std::nullopt;
  return member->Str();
}

const json::Value* LineParserBase::ObjectMember(const json::Value& object, std::string_view name) {
  const json::Value* member = Member(object, name);
  if (member != nullptr && !member->IsObject()) WrongKind("Object", *member);
  return member;
}

int64_t LineParserBase::Long(const json::Value& object, std::string_view name) {
  const json::Value* member = Member(object, name);
  if (member == nullptr || !member->IsNumber()) return 0;
  return member->AsInt64().value_or(0);
}

std::string LineParserBase::OwnText(const json::Value& value) {
  switch (value.GetKind()) {
    case json::Value::Kind::Null:
      return {};
    case json::Value::Kind::True:
      return "True";
    case json::Value::Kind::False:
      return "False";
    case json::Value::Kind::String:
      return value.Str();
    case json::Value::Kind::Number:
    case json::Value::Kind::Array:
    case json::Value::Kind::Object:
      break;
  }
  // Values built in code have no source text; parsed ones always do.
  if (!value.Raw().empty()) return std::string(value.Raw());
  return value.ToJson();
}

std::string LineParserBase::TextOf(const json::Value& value) {
  if (!value.IsArray()) return OwnText(value);
  std::string text;
  bool first = true;
  for (const auto& part : value.Items()) {
    if (!first) text += '\n';
    first = false;
    if (part.IsObject()) {
      if (const json::Value* inner = part.Find("text"); inner != nullptr && inner->IsString()) {
        text += inner->Str();
        continue;
      }
    }
    text += OwnText(part);
  }
  return text;
}

std::string LineParserBase::WriteInput(const OrderedMap<std::optional<std::string>>& entries) {
  json::Writer w;
  w.StartObject();
  for (const auto& [name, value] : entries) {
    w.Name(name);
    if (value)
      w.String(*value);
    else
      w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace wf
