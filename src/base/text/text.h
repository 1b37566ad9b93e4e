#pragma once

// Text helpers over UTF-8 strings: UTF-16 lengths and cuts (limits and previews count UTF-16 code
// units), strict decoding, the white-space set, and the invariant (ordinal) case rules.
//
// Every function is pure and safe to call from any thread. Functions returning std::string_view
// return a view into their argument.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wf::text {

inline constexpr char32_t ReplacementCharacter = U'\uFFFD';

// --- UTF-8 decoding and encoding ---

// Decodes the code point starting at s[pos]. Strict: refuses overlong forms, surrogates (U+D800 to
// U+DFFF), values above U+10FFFF and truncated sequences. On success sets cp, moves pos past the
// sequence and returns true. On failure sets cp to U+FFFD, moves pos past the maximal subpart of
// the bad sequence (at least one byte) and returns false, so a loop always makes progress.
// Precondition: pos < s.size().
bool DecodeUtf8(std::string_view s, size_t& pos, char32_t& cp);
// Appends cp as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);
bool IsValidUtf8(std::string_view s);
// Each bad sequence (per maximal subpart, as the Unicode standard recommends) becomes U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

// UTF-16 conversions (bad UTF-8 input and unpaired surrogates become U+FFFD).
std::u16string ToUtf16(std::string_view s);
std::string FromUtf16(std::u16string_view s);

// --- UTF-16 lengths and cuts ---

// Number of UTF-16 code units the text has: 2 for a code point above U+FFFF, else 1. Each bad UTF-8
// sequence counts 1 (it would read as U+FFFD).
size_t Utf16Length(std::string_view s);
// The longest prefix of at most maxUnits UTF-16 code units that ends on a code point boundary; a
// surrogate pair is never split.
std::string_view CutUtf16(std::string_view s, size_t maxUnits);
// The longest prefix of at most maxBytes bytes that ends on a code point boundary (a bad sequence
// counts as one unit of its own bytes).
std::string_view CutUtf8(std::string_view s, size_t maxBytes);
// Number of code points (each bad sequence counts 1).
size_t CodePointCount(std::string_view s);

// --- White space (Unicode White_Space, as char.IsWhiteSpace in .NET) ---

// U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsWhiteSpace(char32_t cp);
std::string_view Trim(std::string_view s);
std::string_view TrimStart(std::string_view s);
std::string_view TrimEnd(std::string_view s);
// True when the text is absent, empty or white space only.
bool IsNullOrWhiteSpace(std::string_view s);
bool IsNullOrWhiteSpace(const std::string& s);
bool IsNullOrWhiteSpace(const char* s);
bool IsNullOrWhiteSpace(const std::optional<std::string>& s);

// --- Invariant case rules ---

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only the ASCII letters change; every other byte is kept as it is.
std::string ToLowerInvariant(std::string_view s);
std::string ToUpperInvariant(std::string_view s);
// Ordinal comparison ignoring case: ASCII letters fold to each other; other characters compare by
// their simple upper-case mapping (ICU), code point by code point. Bad UTF-8 compares byte-exact.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix);
bool ContainsIgnoreCase(std::string_view s, std::string_view part);
// Equal for two texts exactly when EqualsIgnoreCase says they are: a hash key for texts that
// compare ignoring case.
std::u32string CaseKey(std::string_view s);

// --- Small helpers ---

// Splits at every separator; empty pieces are kept ("a,,b" -> "a", "", "b"; "" -> one empty piece).
std::vector<std::string_view> Split(std::string_view s, char separator);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
std::string Join(const std::vector<std::string_view>& parts, std::string_view separator);
// Replaces every (non-overlapping, left to right) occurrence of from; an empty from changes
// nothing.
std::string Replace(std::string_view s, std::string_view from, std::string_view to);
// Strict decimal integers: an optional '-', digits only, within range; nothing else around them.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<int32_t> ParseInt32(std::string_view s);

}  // namespace wf::text
