#pragma once
// The standard-error side of an agent run: each non-blank line is cut like an unparsed output line
// and reported as a notice, and the last lines are kept for the message of a failed turn. Used by
// one thread (the run's reader).

#include <deque>
#include <optional>
#include <string>

#include "agents/line_parser.h"
#include "base/text/text.h"

namespace wf {

class StderrTail {
 public:
  static constexpr size_t MaxLines = 20;

  // The line as it is reported, or nothing for a blank line, which is not kept either.
  std::optional<std::string> Add(const std::string& line) {
    if (text::IsNullOrWhiteSpace(line)) return std::nullopt;
    std::string cut = LineParserBase::Truncate(line, LineParserBase::UnparsedLineUnits);
    lines_.push_back(cut);
    while (lines_.size() > MaxLines)
      lines_.pop_front();
    return cut;
  }

  // The kept lines, oldest first, joined by line feeds.
  std::string Text() const {
    std::string out;
    for (const auto& line : lines_) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }

 private:
  std::deque<std::string> lines_;
};

}  // namespace wf
