#include "core/events.h"

#include "base/text/text.h"

namespace wf {

namespace {

// Each kind's string must sit at its variant index.
template <size_t... I>
constexpr bool KindTableMatches(std::index_sequence<I...>) {
  return ((SessionEventKinds[I] == std::variant_alternative_t<I, SessionEventData>::KindName) &&
          ...);
}
static_assert(KindTableMatches(std::make_index_sequence<SessionEventKindCount>{}));

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Puts an empty record of the kind at `index` into the event (every member at its empty value).
template <size_t... I>
void EmplaceKind(SessionEventData& data, size_t index, std::index_sequence<I...>) {
  ((index == I ? (void)(json::ResetMembers(data.template emplace<I>())) : (void)0), ...);
}

void Position(std::string_view text, size_t pos, int64_t& line, int64_t& column) {
  line = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  column = static_cast<int64_t>(pos - lineStart);
}

[[noreturn]] void FailNoDiscriminator(const json::Reader& r) {
  int64_t line = 0;
  int64_t column = 0;
  Position(r.Text(), r.TokenStart(), line, column);
  std::string message =
      "The JSON payload for polymorphic interface or abstract type 'SessionEvent' must specify a "
      "type discriminator. Path: ";
  message += r.CurrentPath();
  message += " | LineNumber: ";
  message += std::to_string(line);
  message += " | BytePositionInLine: ";
  message += std::to_string(column);
  message += '.';
  throw json::TypeException(message);
}

}  // namespace

std::optional<size_t> FindEventKind(std::string_view kind) {
  for (size_t i = 0; i < SessionEventKinds.size(); ++i)
    if (SessionEventKinds[i] == kind) return i;
  return std::nullopt;
}

std::string Ellipsize(std::string_view text, size_t maxUnits) {
  if (text::Utf16Length(text) <= maxUnits) return std::string(text);
  std::string out(text::CutUtf16(text, maxUnits));
  out += kEllipsis;
  return out;
}

ToolResult ToolResult::FromOutput(std::string id, bool isError, std::string output) {
  ToolResult result{.Id = std::move(id), .IsError = isError};
  if (text::Utf16Length(output) <= PreviewUnits) {
    result.Preview = std::move(output);
    return result;
  }
  result.Preview = Ellipsize(output, PreviewUnits);
  result.Truncated = true;
  result.FullText = std::move(output);
  return result;
}

std::string RetryScheduled::ReasonFor(ErrorKind kind, const std::optional<std::string>& message) {
  std::string reason = json::EnumToString(kind);
  reason += ": ";
  if (message) reason += Ellipsize(*message, ReasonMessageUnits);
  return reason;
}

void AppendEventLine(std::string& out, const SessionEvent& event) {
  // The line is made apart and appended whole, so the caller's text is untouched when the event
  // cannot be written (a non-finite number) and earlier lines are never copied again. One buffer
  // per thread serves every line.
  thread_local json::Writer w;
  w.Clear();
  json::WriteJson(w, event);
  w.RawText("\r\n");
  out.append(w.View());
}

std::string WriteEventLine(const SessionEvent& event) {
  std::string out;
  AppendEventLine(out, event);
  return out;
}

bool IsBlankLine(std::string_view line) {
  return text::IsNullOrWhiteSpace(line);
}

std::optional<SessionEvent> ReadEventLine(std::string_view line) {
  if (IsBlankLine(line)) return std::nullopt;
  return json::FromJson<SessionEvent>(line, json::ReadOptions::Strict());
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachLine(text, /*final=*/true, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

}  // namespace wf

namespace wf::json {

void Binding<SessionEvent>::Write(Writer& w, const SessionEvent& event) {
  w.StartObject();
  w.RawName("\"kind\":");
  w.String(event.Kind());
  event.Visit([&](const auto& kind) { WriteMembers(w, kind); });
  w.RawName("\"seq\":");
  w.Int(event.Seq);
  w.RawName("\"ts\":");
  WriteJson(w, event.Ts);
  w.RawName("\"turn\":");
  w.Int(event.Turn);
  w.EndObject();
}

void Binding<SessionEvent>::Read(Reader& r, SessionEvent& event) {
  if (r.Current() != Token::StartObject) r.FailConversion("an object");
  // The kind decides the record, so it must come first.
  r.Next();
  if (r.Current() != Token::PropertyName || r.GetString() != "kind") FailNoDiscriminator(r);
  r.Next();
  std::optional<size_t> index;
  if (r.Current() == Token::String) {
    index = FindEventKind(r.GetString());
    if (!index)
      r.Fail("Read unrecognized type discriminator id '" + std::string(r.GetString()) + "'.");
  } else if (r.Current() == Token::Number) {
    r.Fail("Read unrecognized type discriminator id '" + std::string(r.TokenText()) + "'.");
  } else {
    r.FailConversion("text");
  }

  SessionEvent read;
  EmplaceKind(read.Data, *index, std::make_index_sequence<SessionEventKindCount>{});
  while (r.Next() && r.Current() == Token::PropertyName) {
    std::string_view name = r.GetString();
    if (detail::NameMatches(r, "seq", name)) {
      r.Next();
      ReadJson(r, read.Seq);
    } else if (detail::NameMatches(r, "ts", name)) {
      r.Next();
      ReadJson(r, read.Ts);
    } else if (detail::NameMatches(r, "turn", name)) {
      r.Next();
      ReadJson(r, read.Turn);
    } else {
      bool known = std::visit([&](auto& kind) { return json::ReadDeclaredMember(r, kind, name); },
                              read.Data);
      if (!known) r.Skip();
    }
  }
  event = std::move(read);
}

template <>
std::string ToDisplayString<SessionEvent>(const SessionEvent& event) {
  std::string own = event.Visit([](const auto& kind) { return ToDisplayString(kind); });
  std::string base = "Seq = " + std::to_string(event.Seq) + ", Ts = " + ToDisplayString(event.Ts) +
                     ", Turn = " + std::to_string(event.Turn);
  // Every kind has members, so its own form is "<Name> { <members> }".
  size_t open = own.find(" { ");
  if (open == std::string::npos) return own;
  return own.substr(0, open) + " { " + base + ", " + own.substr(open + 3);
}

}  // namespace wf::json
