#pragma once

// The output parsers of the command-line agent tools. Each tool prints one JSON object per line
// on standard output; its parser turns every line into session events and remembers three facts
// of the turn: the final result the tool reported, its session id and the last error it reported.
//
// LineParserBase does the line handling common to all tools: blank lines give nothing, a line
// cut at the reader's cap gives a "warn" notice and the events of its salvaged prefix, a line
// that is not a JSON object gives one "unparsed" notice, and a line whose members have the wrong
// kind (ReadFault) gives one "unparsed" notice in place of its events. A derived parser implements
// Handle and reads members through the helpers below, which raise ReadFault where a value is not
// of the kind the read needs.
//
// Threads: a parser belongs to one run and is used by that run's pump only, one line at a time;
// nothing is locked.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/ordered_map.h"
#include "core/events.h"

namespace wf {

// The final result a tool reported.
struct ParsedResult {
  bool IsError = false;
  std::optional<std::string> Text;          // the tool's final answer
  std::optional<std::string> ErrorMessage;  // the failure text when IsError
  std::optional<ErrorKind> Error;           // set when the tool made the kind of failure plain
  // The tool retried a rate limit or an overload itself until its own retries ran out: another
  // run at once meets the same limit.
  bool RetriesSpent = false;
  bool operator==(const ParsedResult&) const = default;
};

class ILineParser {
 public:
  virtual ~ILineParser() = default;
  // The events of one standard-output line, in order. Never throws because of the line's content.
  virtual std::vector<SessionEvent> Parse(std::string_view line) = 0;
  // Absent until the tool's final result line was seen.
  virtual const std::optional<ParsedResult>& Result() const = 0;
  // Absent until the tool announced its session.
  virtual const std::optional<std::string>& SessionId() const = 0;
  // Absent until the tool reported an error.
  virtual const std::optional<std::string>& LastError() const = 0;
  // True once the tool reported a failure that its own retries cannot mend (a rejected key): the
  // run stops the child and ends the turn from Result() instead of waiting for the tool's end.
  virtual bool Doomed() const { return false; }
  // What the user can do about a failure the tool described in `text` (its message and the tail
  // of its standard error), to be added to the turn's message; absent when there is no advice.
  virtual std::optional<std::string> Advice(std::string_view text) const {
    (void)text;
    return std::nullopt;
  }
};

// A member of a line read as the wrong kind (a member of something that is not an object, a
// number that does not fit). Parse turns it into an "unparsed" notice.
class ReadFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LineParserBase : public ILineParser {
 public:
  static constexpr size_t UnparsedLineUnits = 400;  // a line that is not a JSON object
  static constexpr size_t FaultLineUnits = 300;     // a line whose reading failed, after the fault

  std::vector<SessionEvent> Parse(std::string_view line) final;
  const std::optional<ParsedResult>& Result() const final { return result_; }
  const std::optional<std::string>& SessionId() const final { return sessionId_; }
  const std::optional<std::string>& LastError() const final { return lastError_; }

  // The text when it has at most n UTF-16 units, else its first n and "…".
  static std::string Truncate(std::string_view text, size_t n);
  // A ToolResult for a tool's whole output: preview of 2000 units, FullText when longer.
  static ToolResult MakeResult(std::string id, bool isError, std::string output);
  // The member as a whole 64-bit number; 0 when missing, not a number, fractional or too large.
  // ReadFault when `object` is not an object.
  static int64_t Long(const json::Value& object, std::string_view name);
  // The plain text of a tool's content value: an array joins its parts' "text" (or their own
  // text) with line feeds; a string is its value; null is empty; anything else its own text.
  static std::string TextOf(const json::Value& value);
  // The value's own text: raw JSON of an object, array or number; a string's value; "True" or
  // "False"; "" for null.
  static std::string OwnText(const json::Value& value);

  // The member, or null when missing. ReadFault when `object` is not an object.
  static const json::Value* Member(const json::Value& object, std::string_view name);
  // The member when it is a string; absent when missing or of another kind. ReadFault when
  // `object` is not an object.
  static std::optional<std::string> StringMember(const json::Value& object, std::string_view name);
  // A member that must be an object when present (ReadFault otherwise); null when missing.
  static const json::Value* ObjectMember(const json::Value& object, std::string_view name);

  // For a line the output reader cut at its cap (it ends with kLineTruncatedMarker): the JSON
  // document its prefix begins, completed so it parses. A string value cut short keeps its text
  // with the marker at its end; a cut member name, number or literal is dropped with the rest;
  // open arrays and objects are closed. Absent when the line was not cut or its prefix opens no
  // object or array. One pass over the line.
  static std::optional<std::string> SalvageCutLine(std::string_view line);

  // A compact JSON object of the entries, in order; an absent value is written as null. The form
  // of the small inputs a parser builds for tool calls ({"command":"ls"}).
  static std::string WriteInput(const OrderedMap<std::optional<std::string>>& entries);

 protected:
  // Appends the events of one line's root object to `out`. May update the state members (and a
  // derived parser's own state) as it goes; a ReadFault drops what it appended, keeps the state.
  virtual void Handle(const json::Value& root, std::vector<SessionEvent>& out) = 0;

  std::optional<ParsedResult> result_;
  std::optional<std::string> sessionId_;
  std::optional<std::string> lastError_;
};

}  // namespace wf
