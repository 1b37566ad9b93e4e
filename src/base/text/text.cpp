#include "base/text/text.h"

#include <charconv>

#include "base/text/icu_api.h"

namespace wf::text {
namespace {

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Folds one code point for ordinal ignore-case comparison.
char32_t FoldForCompare(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(ToUpperAscii(static_cast<char>(cp)));
  return static_cast<char32_t>(IcuCommon().u_toupper(static_cast<UChar32>(cp)));
}

// Folded code points; a bad byte sequence keeps its raw bytes, offset above the code point range
// so that it only matches the same bytes.
std::u32string FoldAll(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    char32_t cp = 0;
    if (DecodeUtf8(s, pos, cp)) {
      out.push_back(FoldForCompare(cp));
    } else {
      for (size_t i = start; i < pos; ++i) {
        out.push_back(0x110000 + static_cast<unsigned char>(s[i]));
      }
    }
  }
  return out;
}

bool StartsWithAsciiIgnoreCase(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToLowerAscii(s[i]) != ToLowerAscii(prefix[i])) return false;
  }
  return true;
}

template <class Parts>
std::string JoinImpl(const Parts& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

template <class T>
std::optional<T> ParseInteger(std::string_view s) {
  if (s.empty() || s[0] == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

bool DecodeUtf8(std::string_view s, size_t& pos, char32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    cp = ReplacementCharacter;
    ++pos;
    return false;
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    const unsigned char lower = k == 0 ? lo : 0x80;
    const unsigned char upper = k == 0 ? hi : 0xBF;
    if (i >= s.size() || byte(i) < lower || byte(i) > upper) {
      cp = ReplacementCharacter;
      pos = i;  // the maximal subpart: the lead byte and the continuation bytes that fit
      return false;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  cp = value;
  pos = i;
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = ReplacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!DecodeUtf8(s, pos, cp)) return false;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    if (DecodeUtf8(s, pos, cp)) {
      out.append(s.substr(start, pos - start));
    } else {
      AppendUtf8(out, ReplacementCharacter);
    }
  }
  return out;
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    DecodeUtf8(s, pos, cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

size_t Utf16Length(std::string_view s) {
  size_t units = 0;
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      ++units;
      continue;
    }
    DecodeUtf8(s, pos, cp);
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string_view CutUtf16(std::string_view s, size_t maxUnits) {
  size_t units = 0;
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    size_t next = pos;
    DecodeUtf8(s, next, cp);
    const size_t width = cp >= 0x10000 ? 2 : 1;
    if (units + width > maxUnits) break;
    units += width;
    pos = next;
  }
  return s.substr(0, pos);
}

std::string_view CutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    size_t next = pos;
    DecodeUtf8(s, next, cp);
    if (next > maxBytes) break;
    pos = next;
  }
  return s.substr(0, pos);
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < s.size()) {
    DecodeUtf8(s, pos, cp);
    ++count;
  }
  return count;
}

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimStart(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    char32_t cp = 0;
    if (!DecodeUtf8(s, next, cp) || !IsWhiteSpace(cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view TrimEnd(std::string_view s) {
  size_t end = 0;  // just past the last code point that is not white space
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    const bool ok = DecodeUtf8(s, pos, cp);
    if (!ok || !IsWhiteSpace(cp)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view Trim(std::string_view s) {
  return TrimEnd(TrimStart(s));
}

bool IsNullOrWhiteSpace(std::string_view s) {
  return TrimStart(s).empty();
}
bool IsNullOrWhiteSpace(const std::string& s) {
  return IsNullOrWhiteSpace(std::string_view(s));
}
bool IsNullOrWhiteSpace(const char* s) {
  return s == nullptr || IsNullOrWhiteSpace(std::string_view(s));
}
bool IsNullOrWhiteSpace(const std::optional<std::string>& s) {
  return !s || IsNullOrWhiteSpace(std::string_view(*s));
}

std::string ToLowerInvariant(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ToLowerAscii(c);
  return out;
}

std::string ToUpperInvariant(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ToUpperAscii(c);
  return out;
}

std::u32string CaseKey(std::string_view s) {
  return FoldAll(s);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) {
    return a.size() == b.size() && StartsWithAsciiIgnoreCase(a, b);
  }
  return FoldAll(a) == FoldAll(b);
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (IsAscii(prefix) && IsAscii(s.substr(0, prefix.size()))) {
    return StartsWithAsciiIgnoreCase(s, prefix);
  }
  const std::u32string fs = FoldAll(s);
  const std::u32string fp = FoldAll(prefix);
  return std::u32string_view(fs).starts_with(fp);
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  if (IsAscii(s) && IsAscii(suffix)) {
    return suffix.size() <= s.size() &&
           StartsWithAsciiIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
  }
  const std::u32string fs = FoldAll(s);
  const std::u32string fx = FoldAll(suffix);
  return std::u32string_view(fs).ends_with(fx);
}

bool ContainsIgnoreCase(std::string_view s, std::string_view part) {
  if (IsAscii(s) && IsAscii(part)) {
    if (part.size() > s.size()) return false;
    for (size_t i = 0; i + part.size() <= s.size(); ++i) {
      if (StartsWithAsciiIgnoreCase(s.substr(i), part)) return true;
    }
    return false;
  }
  const std::u32string fs = FoldAll(s);
  const std::u32string fp = FoldAll(part);
  return fs.find(fp) != std::u32string::npos;
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  return JoinImpl(parts, separator);
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view separator) {
  return JoinImpl(parts, separator);
}

std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    const size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  return ParseInteger<int64_t>(s);
}
std::optional<int32_t> ParseInt32(std::string_view s) {
  return ParseInteger<int32_t>(s);
}

}  // namespace wf::text
