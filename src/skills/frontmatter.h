#pragma once

// The frontmatter of a style's SKILL.md: a block of flat "key: value" lines between two "---" lines
// at the very top, followed by the Markdown body. It is deliberately not YAML: a value never spans
// lines and the only escapes are \" and \\ inside a double-quoted value.
//
// Pure functions over text; safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wf {

class Frontmatter {
 public:
  struct Result {
    // Keys as first written, values as read; keys compare ignoring case and a later line of the
    // same key replaces the value (the key keeps its first spelling).
    std::vector<std::pair<std::string, std::string>> Fields;
    // Every line after the closing "---", joined with LF, not trimmed.
    std::string Body;

    // The value of key (ignoring case), or nothing. An empty value is returned as empty text;
    // Value() below treats it as absent.
    const std::string* Find(std::string_view key) const;
    // The value when present and not empty, else nothing.
    std::optional<std::string> Value(std::string_view key) const;

    bool operator==(const Result&) const = default;
  };

  // Nothing when the text has no valid frontmatter (no "---" at the very start, or no closing
  // line). A leading byte-order mark (any number of U+FEFF) is ignored; CR LF counts as LF.
  static std::optional<Result> Parse(std::string_view text);
};

}  // namespace wf
