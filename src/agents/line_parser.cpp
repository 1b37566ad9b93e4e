#include "agents/line_parser.h"

#include "base/text/text.h"
#include "platform/line_splitter.h"

namespace wf {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The kind of a JSON value in the words a person reads in a notice.
std::string_view KindWords(const json::Value& value) {
  switch (value.GetKind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::False:
    case json::Value::Kind::True:
      return "true or false";
    case json::Value::Kind::Number:
      return "a number";
    case json::Value::Kind::String:
      return "text";
    case json::Value::Kind::Array:
      return "a list";
    case json::Value::Kind::Object:
      return "an object";
  }
  return "no value";
}

[[noreturn]] void WrongKind(std::string_view wanted, const json::Value& value) {
  throw ReadFault("The JSON value should be " + std::string(wanted) + ", but it is " +
                  std::string(KindWords(value)) + ".");
}

SessionEvent Unparsed(std::string text) {
  return RunnerNotice{.Level = "unparsed", .Text = std::move(text)};
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<std::string> LineParserBase::SalvageCutLine(std::string_view line) {
  if (!line.ends_with(kLineTruncatedMarker)) return std::nullopt;
  std::string_view prefix = line.substr(0, line.size() - kLineTruncatedMarker.size());

  std::string stack;   // the open containers, '{' or '['
  size_t safeEnd = 0;  // the prefix up to here, closed by `stack`, is a whole document
  char lastMark = 0;   // the last structural character seen: { [ , : or v after a value
  size_t i = 0;
  const size_t n = prefix.size();
  auto valueDone = [&] {
    lastMark = 'v';
    safeEnd = i;
  };
  while (i < n) {
    char c = prefix[i];
    if (IsJsonSpace(c)) {
      ++i;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
      lastMark = c;
      ++i;
      safeEnd = i;
    } else if (c == '}' || c == ']') {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
      ++i;
      valueDone();
      if (stack.empty()) return std::string(prefix.substr(0, i));  // whole before the cut
    } else if (c == ',' || c == ':') {
      lastMark = c;
      ++i;
    } else if (c == '"') {
      bool isName = !stack.empty() && stack.back() == '{' && (lastMark == '{' || lastMark == ',');
      size_t start = i++;
      size_t escapeAt = std::string_view::npos;  // start of an escape not yet complete
      size_t hexLeft = 0;
      bool closed = false;
      while (i < n) {
        char d = prefix[i];
        if (hexLeft > 0) {
          --hexLeft;
          if (hexLeft == 0) escapeAt = std::string_view::npos;
        } else if (escapeAt != std::string_view::npos) {
          if (d == 'u')
            hexLeft = 4;
          else
            escapeAt = std::string_view::npos;
        } else if (d == '\\') {
          escapeAt = i;
        } else if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) {
        if (isName || stack.empty()) break;
        // A \uD83D cut before its low half would be a lone surrogate: drop that escape too.
        size_t end = escapeAt != std::string_view::npos ? escapeAt : n;
        if (end >= start + 7 && prefix.substr(end - 6, 2) == "\\u") {
          auto high = prefix.substr(end - 4, 4);
          if ((high[0] == 'd' || high[0] == 'D') &&
              std::string_view("89abAB").find(high[1]) != std::string_view::npos)
            end -= 6;
        }
        std::string out(prefix.substr(0, end));
        out += kLineTruncatedMarker;
        out += '"';
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
          out += *it == '{' ? '}' : ']';
        return out;
      }
      if (isName) {
        lastMark = 'k';
      } else {
        valueDone();
      }
    } else {
      // A number or literal: whole only when something follows it.
      size_t start = i;
      while (i < n && !IsJsonSpace(prefix[i]) && prefix[i] != ',' && prefix[i] != '}' &&
             prefix[i] != ']')
        ++i;
      if (i == n || i == start) break;
      valueDone();
    }
  }
  if (stack.empty() || safeEnd == 0) return std::nullopt;
  std::string out(prefix.substr(0, safeEnd));
  for (auto it = stack.rbegin(); it != stack.rend(); ++it)
    out += *it == '{' ? '}' : ']';
  return out;
}

std::vector<SessionEvent> LineParserBase::Parse(std::string_view line) {
  while (line.starts_with(kByteOrderMark))
    line.remove_prefix(kByteOrderMark.size());
  std::vector<SessionEvent> events;
  if (text::IsNullOrWhiteSpace(line)) return events;

  std::optional<json::Document> document;
  std::optional<std::string> salvaged = SalvageCutLine(line);
  if (salvaged) {
    events.push_back(RunnerNotice{
        .Level = "warn",
        .Text = "an output line of the agent was longer than the limit and was cut; its events "
                "come from its first part"});
  }
  try {
    document.emplace(json::Document::Parse(salvaged ? *salvaged : std::string(line)));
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
    events.erase(events.begin() + (salvaged ? 1 : 0), events.end());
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
  if (!object.IsObject()) WrongKind("an object", object);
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
  if (member != nullptr && !member->IsObject()) WrongKind("an object", *member);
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
