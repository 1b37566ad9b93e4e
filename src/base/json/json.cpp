#include "base/json/json.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/json/binding.h"

namespace wf::json {

namespace {

std::string CharText(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(c));
    return buf;
  }
  return std::string(1, c);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size();
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 >= n || (b(i + 1) & 0xC0) != 0x80) return 0;
    cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 ||
        (b(i + 3) & 0xC0) != 0x80)
      return 0;
    cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
         (b(i + 3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool PlainInString(unsigned char c) {
  return c != '"' && c != '\\' && c >= 0x20 && c < 0x80;
}

#if defined(__x86_64__) || defined(__i386__)
// 32 bytes at a time where the processor has AVX2; the first full-width block decides.
__attribute__((target("avx2"))) size_t ScanPlainAvx2(const char* p, size_t n) {
  size_t i = 0;
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i m = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpgt_epi8(space, v));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(m));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  return i;
}
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// Length of the prefix of p[0..n) that needs no attention inside a string: no quote, backslash,
// control character or non-ASCII byte. Wide blocks first (AVX2, then SSE2), bytes at the end and
// where neither exists.
size_t ScanPlain(const char* p, size_t n) {
  size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (n >= 64 && kHasAvx2) {
    i = ScanPlainAvx2(p, n);
    if (i + 32 <= n) return i;
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes >= 0x80 are negative, so "0x20 > v" catches them and the controls.
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpgt_epi8(space, v));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && PlainInString(static_cast<unsigned char>(p[i])))
    ++i;
  return i;
}

char* PutUtf8(char* p, uint32_t cp) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

// Undoes the escapes of a string body already checked by the reader, appending to out. Returns
// npos, or the offset of a lone surrogate escape. The text is written in place: undoing escapes
// never makes it longer.
size_t Unescape(std::string_view body, std::string& out) {
  const size_t base = out.size();
  out.resize(base + body.size());
  char* const start = out.data() + base;
  char* p = start;
  auto hex4 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k)
      v = v * 16 + static_cast<uint32_t>(HexDigit(body[at + k]));
    return v;
  };
  size_t i = 0;
  while (i < body.size()) {
    const void* found = std::memchr(body.data() + i, '\\', body.size() - i);
    size_t j =
        found ? static_cast<size_t>(static_cast<const char*>(found) - body.data()) : body.size();
    std::memcpy(p, body.data() + i, j - i);
    p += j - i;
    i = j;
    if (i >= body.size()) break;
    char e = body[i + 1];
    switch (e) {
      case 'b':
        *p++ = '\b';
        break;
      case 'f':
        *p++ = '\f';
        break;
      case 'n':
        *p++ = '\n';
        break;
      case 'r':
        *p++ = '\r';
        break;
      case 't':
        *p++ = '\t';
        break;
      case 'u': {
        uint32_t u = hex4(i + 2);
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 11 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u') {
            uint32_t lo = hex4(i + 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              p = PutUtf8(p, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              i += 12;
              continue;
            }
          }
          out.resize(base);
          return i;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
          out.resize(base);
          return i;
        }
        p = PutUtf8(p, u);
        i += 6;
        continue;
      }
      default:  // " \ /
        *p++ = e;
        break;
    }
    i += 2;
  }
  out.resize(base + static_cast<size_t>(p - start));
  return std::string_view::npos;
}

}  // namespace

// ---- Reader -------------------------------------------------------------------------------------

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {
  // A byte-order mark at the start of a file is not part of the value; elsewhere it is an error.
  if (options_.AllowByteOrderMark && text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

void Reader::Position(size_t pos, int64_t& line, int64_t& col) const {
  line = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  col = static_cast<int64_t>(pos - lineStart);
}

std::string Reader::CurrentPath() const {
  std::string path = "$";
  for (size_t i = 0; i < stack_.size(); ++i) {
    const Frame& f = stack_.at(i);
    if (f.IsObject) {
      if (f.First) continue;
      std::string name;
      if (Unescape(f.NameSource(), name) != std::string_view::npos) name.assign(f.NameSource());
      bool plain = !name.empty();
      for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
      if (plain) {
        path += '.';
        path += name;
      } else {
        path += "['";
        path += name;
        path += "']";
      }
    } else if (!f.First) {
      path += '[';
      path += std::to_string(f.Index);
      path += ']';
    }
  }
  return path;
}

void Reader::FailAt(size_t pos, std::string_view problem) const {
  int64_t line = 0, col = 0;
  Position(pos, line, col);
  std::string path = CurrentPath();
  std::string msg(problem);
  msg += " Path: ";
  msg += path;
  msg += " | LineNumber: ";
  msg += std::to_string(line);
  msg += " | BytePositionInLine: ";
  msg += std::to_string(col);
  msg += '.';
  throw JsonException(std::move(msg), std::move(path), line, col);
}

void Reader::Fail(std::string_view problem) const {
  FailAt(tokenStart_, problem);
}

void Reader::FailConversion(std::string_view expected) const {
  std::string p = "The JSON value could not be converted to ";
  p += expected;
  p += '.';
  FailAt(tokenStart_, p);
}

void Reader::SkipBlanksSlow() {
  const size_t n = text_.size();
  while (pos_ < n) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
      continue;
    }
    if (c == '/' && options_.AllowComments && pos_ + 1 < n) {
      if (text_[pos_ + 1] == '/') {
        pos_ += 2;
        while (pos_ < n && text_[pos_] != '\n' && text_[pos_] != '\r')
          ++pos_;
        continue;
      }
      if (text_[pos_ + 1] == '*') {
        size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos)
          FailAt(pos_, "Expected end of comment, but instead reached end of data.");
        pos_ = end + 2;
        continue;
      }
    }
    break;
  }
}

bool Reader::Next() {
  const size_t n = text_.size();
  if (done_) {
    SkipBlanks();
    if (pos_ < n)
      FailAt(pos_, "'" + CharText(text_[pos_]) +
                       "' is invalid after a single JSON value. Expected end of data.");
    token_ = Token::None;
    return false;
  }
  SkipBlanks();
  if (pos_ >= n) {
    if (stack_.empty() && token_ == Token::None) return false;
    if (token_ == Token::PropertyName || stack_.empty())
      FailAt(pos_, "Expected a value, but instead reached end of data.");
    FailAt(pos_,
           "Expected depth to be zero at the end of the JSON payload. There is an open JSON "
           "object or array that should be closed.");
  }
  char c = text_[pos_];
  if (token_ == Token::PropertyName) {
    ReadValueToken(c);
    return true;
  }
  if (stack_.empty()) {
    ReadValueToken(c);
    return true;
  }
  Frame& f = stack_.back();
  auto closes = [&](char ch) { return f.IsObject ? ch == '}' : ch == ']'; };
  auto endContainer = [&] {
    token_ = f.IsObject ? Token::EndObject : Token::EndArray;
    tokenStart_ = pos_;
    ++pos_;
    tokenEnd_ = pos_;
    stack_.pop_back();
    AfterValue();
  };
  if (!f.First) {
    if (c == ',') {
      ++pos_;
      SkipBlanks();
      if (pos_ >= n) FailAt(pos_, "Expected a value, but instead reached end of data.");
      c = text_[pos_];
      if (closes(c)) {
        if (!options_.AllowTrailingCommas)
          FailAt(pos_, f.IsObject
                           ? "The JSON object contains a trailing comma at the end which is not "
                             "supported in this mode. Change the reader options."
                           : "The JSON array contains a trailing comma at the end which is not "
                             "supported in this mode. Change the reader options.");
        endContainer();
        return true;
      }
      if (f.IsObject) {
        if (c != '"')
          FailAt(pos_,
                 "'" + CharText(c) + "' is an invalid start of a property name. Expected a '\"'.");
        ReadStringToken(true);
      } else {
        ++f.Index;
        ReadValueToken(c);
      }
      return true;
    }
    if (closes(c)) {
      endContainer();
      return true;
    }
    FailAt(pos_, "'" + CharText(c) + "' is invalid after a value. Expected either ',', '" +
                     (f.IsObject ? "}" : "]") + "'.");
  }
  // First element of a container.
  if (closes(c)) {
    endContainer();
    return true;
  }
  if (f.IsObject) {
    if (c != '"')
      FailAt(pos_,
             "'" + CharText(c) + "' is an invalid start of a property name. Expected a '\"'.");
    f.First = false;
    ReadStringToken(true);
  } else {
    f.First = false;
    f.Index = 0;
    ReadValueToken(c);
  }
  return true;
}

void Reader::AfterValue() {
  if (stack_.empty()) done_ = true;
}

void Reader::ReadValueToken(char c) {
  tokenStart_ = pos_;
  switch (c) {
    case '{':
    case '[': {
      if (static_cast<int>(stack_.size()) >= options_.MaxDepth)
        FailAt(pos_, "The maximum configured depth of " + std::to_string(options_.MaxDepth) +
                         " has been exceeded. Cannot read next JSON " +
                         (c == '{' ? "object." : "array."));
      stack_.push_back(Frame{c == '{', true, 0, nullptr, 0});
      ++pos_;
      tokenEnd_ = pos_;
      token_ = c == '{' ? Token::StartObject : Token::StartArray;
      return;
    }
    case '"':
      ReadStringToken(false);
      AfterValue();
      return;
    case 't':
      ReadLiteral("true", Token::True);
      return;
    case 'f':
      ReadLiteral("false", Token::False);
      return;
    case 'n':
      ReadLiteral("null", Token::Null);
      return;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        ReadNumberToken();
        AfterValue();
        return;
      }
      FailAt(pos_, "'" + CharText(c) + "' is an invalid start of a value.");
  }
}

void Reader::ReadLiteral(std::string_view lit, Token t) {
  if (text_.substr(pos_, lit.size()) != lit)
    FailAt(pos_, "'" + CharText(text_[pos_]) +
                     "' is an invalid JSON literal. Expected the literal '" + std::string(lit) +
                     "'.");
  pos_ += lit.size();
  if (pos_ < text_.size()) {
    char c = text_[pos_];
    if (std::isalnum(static_cast<unsigned char>(c)))
      FailAt(pos_, "'" + CharText(c) + "' is an invalid JSON literal. Expected the literal '" +
                       std::string(lit) + "'.");
  }
  tokenEnd_ = pos_;
  token_ = t;
  AfterValue();
}

void Reader::ReadNumberToken() {
  const size_t n = text_.size();
  size_t p = pos_;
  auto digit = [&](size_t k) { return k < n && text_[k] >= '0' && text_[k] <= '9'; };
  auto bad = [&](size_t k) {
    if (k >= n) FailAt(k, "Expected a value, but instead reached end of data.");
    FailAt(k, "'" + CharText(text_[k]) + "' is an invalid end of a number. Expected a delimiter.");
  };
  if (text_[p] == '-') ++p;
  if (!digit(p)) bad(p);
  if (text_[p] == '0') {
    ++p;
  } else {
    while (digit(p))
      ++p;
  }
  if (p < n && text_[p] == '.') {
    ++p;
    if (!digit(p)) bad(p);
    while (digit(p))
      ++p;
  }
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < n && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (!digit(p)) bad(p);
    while (digit(p))
      ++p;
  }
  if (p < n) {
    char c = text_[p];
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '}' || c == ']' ||
          c == '/'))
      bad(p);
  }
  pos_ = p;
  tokenEnd_ = p;
  token_ = Token::Number;
}

uint32_t Reader::ReadHex4(size_t backslash) const {
  const size_t n = text_.size();
  uint32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int d = backslash + k < n ? HexDigit(text_[backslash + k]) : -1;
    if (d < 0)
      FailAt(backslash, "'" + CharText(backslash + k < n ? text_[backslash + k] : ' ') +
                            "' is not a hex digit following '\\' within a JSON string. The "
                            "string should be correctly escaped.");
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

namespace {

// Hex digit values; 0x10 marks a byte that is not one.
constexpr std::array<uint8_t, 256> MakeHexTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t)
    v = 0x10;
  for (int c = '0'; c <= '9'; ++c)
    t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c)
    t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}
constexpr auto kHexValue = MakeHexTable();

// The value of four hex digits at p, or a value above 0xFFFF when one is not a hex digit.
inline uint32_t Hex4(const char* p) {
  const auto h = [&](int k) {
    return static_cast<uint32_t>(kHexValue[static_cast<uint8_t>(p[k])]);
  };
  const uint32_t a = h(0), b = h(1), c = h(2), d = h(3);
  if ((a | b | c | d) & 0x10) return 0x10000;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// The byte each one-letter escape stands for; 0 for a letter that is no escape.
constexpr std::array<char, 256> MakeUnescapeTable() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr auto kUnescape = MakeUnescapeTable();

}  // namespace

void Reader::GrowDecoded(size_t more) {
  const size_t want = std::max(decodedCap_ * 2, decodedLen_ + more + 256);
  std::unique_ptr<char[]> grown(new char[want]);  // not zero-filled: only written bytes are read
  if (decodedLen_ > 0) std::memcpy(grown.get(), decoded_.get(), decodedLen_);
  decoded_ = std::move(grown);
  decodedCap_ = want;
}

// A control character or the first byte of a non-ASCII sequence at t[p] (never a quote or a
// backslash): fails on a control character or malformed UTF-8, else returns the sequence length.
size_t Reader::CheckSpecial(size_t p) const {
  const auto c = static_cast<unsigned char>(text_[p]);
  if (c < 0x20)
    FailAt(p, "'" + CharText(static_cast<char>(c)) +
                  "' is invalid within a JSON string. The string should be correctly escaped.");
  uint32_t cp = 0;
  const size_t len = Utf8SequenceLength(text_, p, cp);
  if (len == 0) FailAt(p, "Cannot read invalid UTF-8 JSON text as string.");
  return len;
}

// From the first escape (at `backslash`) to the closing quote, whose position it returns: writes
// the string's decoded text to decoded_. Decoding never makes a text longer, so room for the rest
// of the source is room enough, and a whole block may be stored before it is known how much of
// it is plain.
size_t Reader::DecodeRest(size_t first, size_t backslash) {
  const size_t n = text_.size();
  const char* const t = text_.data();
  decodedLen_ = 0;
  char* const base = DecodedRoom(n - first + 32);
  std::memcpy(base, t + first, backslash - first);
  char* out = base + (backslash - first);
  size_t p = backslash;
  while (true) {
    const auto c = static_cast<unsigned char>(t[p]);
    if (c == '"') break;
    if (c == '\\') {
      if (p + 1 >= n) FailAt(p, "Expected end of string, but instead reached end of data.");
      const char e = t[p + 1];
      if (e == 'u') {
        uint32_t unit = 0x10000;
        if (p + 6 <= n) {
          // The writer's \u00XX forms for quotes, < > & and controls come first.
          const uint32_t hi = kHexValue[static_cast<uint8_t>(t[p + 4])];
          const uint32_t lo = kHexValue[static_cast<uint8_t>(t[p + 5])];
          if (t[p + 2] == '0' && t[p + 3] == '0' && (hi | lo) < 0x10 && hi < 8) {
            *out++ = static_cast<char>((hi << 4) | lo);
            p += 6;
            goto run;
          }
          unit = Hex4(t + p + 2);
        }
        if (unit > 0xFFFF) unit = ReadHex4(p);  // throws with the place of the bad digit
        if (unit < 0x80) {
          *out++ = static_cast<char>(unit);
          p += 6;
        } else if (unit < 0xD800 || unit > 0xDFFF) {
          out = PutUtf8(out, unit);
          p += 6;
        } else {
          if (unit >= 0xDC00) FailAt(p, "Cannot read invalid UTF-16 JSON text as string.");
          if (p + 7 >= n || t[p + 6] != '\\' || t[p + 7] != 'u')
            FailAt(p, "Cannot read invalid UTF-16 JSON text as string.");
          uint32_t low = p + 12 <= n ? Hex4(t + p + 8) : 0x10000;
          if (low > 0xFFFF) low = ReadHex4(p + 6);
          if (low < 0xDC00 || low > 0xDFFF)
            FailAt(p, "Cannot read invalid UTF-16 JSON text as string.");
          out = PutUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          p += 12;
        }
      } else {
        const char plain = kUnescape[static_cast<unsigned char>(e)];
        if (plain == 0)
          FailAt(p + 1, "'" + CharText(e) +
                            "' is an invalid escapable character within a JSON string. The "
                            "string should be correctly escaped.");
        *out++ = plain;
        p += 2;
      }
    } else {
      const size_t len = CheckSpecial(p);
      std::memcpy(out, t + p, len);
      out += len;
      p += len;
    }
  run:
    // The plain run that follows, copied while it is scanned.
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bs = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (p + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      const int m = _mm_movemask_epi8(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bs)), _mm_cmpgt_epi8(space, v)));
      if (m != 0) {
        const auto k = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
        p += k;
        out += k;
        goto special;
      }
      p += 16;
      out += 16;
    }
#endif
    while (p < n && PlainInString(static_cast<unsigned char>(t[p])))
      *out++ = t[p++];
    if (p >= n) FailAt(p, "Expected end of string, but instead reached end of data.");
#if defined(__SSE2__)
  special:;
#endif
  }
  decodedLen_ = static_cast<size_t>(out - base);
  return p;
}

// One pass checks the string and, from its first escape on, writes the decoded text: plain runs
// are copied as they are scanned, each escape is decoded once.
void Reader::ReadStringToken(bool isName) {
  const size_t n = text_.size();
  const char* const t = text_.data();
  tokenStart_ = pos_;
  const size_t first = pos_ + 1;
  size_t p = first;
  // Until the first escape the string is only checked: its text is a view of the source.
  while (true) {
    p += ScanPlain(t + p, n - p);
    if (p >= n) FailAt(p, "Expected end of string, but instead reached end of data.");
    const auto c = static_cast<unsigned char>(t[p]);
    if (c == '"' || c == '\\') break;
    p += CheckSpecial(p);
  }
  const bool escapes = t[p] == '\\';
  if (escapes) p = DecodeRest(first, p);
  stringHasEscapes_ = escapes;
  tokenEnd_ = p + 1;
  pos_ = p + 1;
  if (isName) {
    token_ = Token::PropertyName;
    stack_.back().NameData = text_.data() + tokenStart_ + 1;
    stack_.back().NameSize = tokenEnd_ - tokenStart_ - 2;
    // The colon belongs to the name.
    SkipBlanks();
    if (pos_ >= n) FailAt(pos_, "Expected a value, but instead reached end of data.");
    if (text_[pos_] != ':')
      FailAt(pos_,
             "'" + CharText(text_[pos_]) + "' is invalid after a property name. Expected a ':'.");
    ++pos_;
  } else {
    token_ = Token::String;
  }
}

std::string_view Reader::GetString() const {
  if (stringHasEscapes_) return {decoded_.get(), decodedLen_};
  return text_.substr(tokenStart_ + 1, tokenEnd_ - tokenStart_ - 2);
}

std::optional<int64_t> Reader::TryGetInt64() const {
  if (token_ != Token::Number) return std::nullopt;
  return detail::ParseInteger(TokenText());
}

std::optional<double> Reader::TryGetDouble() const {
  if (token_ != Token::Number) return std::nullopt;
  return detail::ParseDouble(TokenText());
}

void Reader::Skip() {
  if (token_ == Token::PropertyName) Next();
  if (token_ == Token::StartObject || token_ == Token::StartArray) {
    int depth = Depth();
    while (Next()) {
      if (Depth() < depth) break;
    }
  }
}

std::string_view Reader::ReadRawValue() {
  size_t start = tokenStart_;
  Skip();
  return text_.substr(start, tokenEnd_ - start);
}

void Reader::ExpectEnd() {
  if (!done_) Fail("Expected end of data after a complete value.");
  SkipBlanks();
  if (pos_ < text_.size())
    FailAt(pos_, "'" + CharText(text_[pos_]) +
                     "' is invalid after a single JSON value. Expected end of data.");
}

// ---- Writer -------------------------------------------------------------------------------------

namespace {

// For each ASCII character: 0 when written as is, else the letter of its short escape, or 'u' for a
// \u00XX escape.
constexpr std::array<char, 128> MakeEscapeTable() {
  std::array<char, 128> t{};
  for (int i = 0; i < 0x20; ++i)
    t[i] = 'u';
  t[0x7F] = 'u';
  for (char c : {'"', '&', '\'', '+', '<', '>', '`'})
    t[static_cast<unsigned char>(c)] = 'u';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}
constexpr auto kEscape = MakeEscapeTable();
constexpr char kHex[] = "0123456789ABCDEF";

// The written escape of each ASCII character that needs one: "\\n" or "\\u003C", padded to eight
// bytes so that it is stored at once.
struct EscapeText {
  char Bytes[8];
  uint8_t Length;
};
constexpr std::array<EscapeText, 128> MakeEscapeTexts() {
  std::array<EscapeText, 128> t{};
  for (int c = 0; c < 128; ++c) {
    EscapeText& e = t[c];
    const char letter = kEscape[c];
    e.Bytes[0] = '\\';
    if (letter == 'u') {
      e.Bytes[1] = 'u';
      e.Bytes[2] = '0';
      e.Bytes[3] = '0';
      e.Bytes[4] = kHex[c >> 4];
      e.Bytes[5] = kHex[c & 0xF];
      e.Length = 6;
    } else {
      e.Bytes[1] = letter;
      e.Length = 2;
    }
  }
  return t;
}
constexpr auto kEscapeText = MakeEscapeTexts();

#if defined(__SSE2__)
// The bytes of a 16-byte block that cannot be written as they are, as a bit mask.
struct EscapeMask {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i amp = _mm_set1_epi8('&'), apos = _mm_set1_epi8('\''), plus = _mm_set1_epi8('+');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), grave = _mm_set1_epi8('`');

  int operator()(__m128i v) const {
    // Signed compare: bytes >= 0x80 are negative, so "0x20 > v" catches them and the controls.
    __m128i m = _mm_or_si128(_mm_cmpgt_epi8(space, v), _mm_cmpeq_epi8(v, del));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, apos)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, lt)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, grave)));
    return _mm_movemask_epi8(m);
  }
};
#endif

bool NeedsEscape(unsigned char c) {
  return c >= 0x80 || kEscape[c] != 0;
}

// Length of the prefix that is written unchanged.
size_t ScanSafe(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const EscapeMask mask;
  for (; i + 16 <= n; i += 16) {
    int m = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  while (i < n && !NeedsEscape(static_cast<unsigned char>(p[i])))
    ++i;
  return i;
}

char* PutU(char* p, uint32_t unit) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(unit >> 12) & 0xF];
  p[3] = kHex[(unit >> 8) & 0xF];
  p[4] = kHex[(unit >> 4) & 0xF];
  p[5] = kHex[unit & 0xF];
  return p + 6;
}

}  // namespace

Writer::Writer(Layout layout, std::string_view prefix) : layout_(layout) {
  if (!prefix.empty()) {
    GrowSlow(prefix.size());
    std::memcpy(buf_, prefix.data(), prefix.size());
    len_ = prefix.size();
  }
}

std::string Writer::Take() {
  std::string out(buf_, len_);
  len_ = 0;
  return out;
}

void Writer::GrowSlow(size_t more) {
  // Doubling keeps appends amortised; realloc moves only what is there and may extend in place.
  const size_t want = std::max(cap_ * 2, len_ + more + 128);
  char* grown = static_cast<char*>(std::realloc(buf_, want));
  if (grown == nullptr) throw std::bad_alloc();
  buf_ = grown;
  cap_ = want;
}

void Writer::PutEscaped(std::string_view s) {
  const size_t n = s.size();
  // Worst case: every byte becomes a six-byte escape; the last may be stored as eight bytes.
  char* const start = Room(n * 6 + 2 + 8);
  char* p = start;
  *p++ = '"';
  size_t i = 0;
#if defined(__SSE2__)
  const EscapeMask mask;
#endif
  while (i < n) {
    // Copy and scan at once: each block is stored whole (there is room for it), and the output
    // only advances over the bytes before the first one that needs an escape.
    bool found = false;
#if defined(__SSE2__)
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      int m = mask(v);
      if (m != 0) {
        size_t k = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
        i += k;
        p += k;
        found = true;
        break;
      }
      i += 16;
      p += 16;
    }
#endif
    if (!found) {
      while (i < n && !NeedsEscape(static_cast<unsigned char>(s[i])))
        *p++ = s[i++];
      if (i >= n) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // One eight-byte store of each escape's text; the output advances by its length. Escapes
      // often come in runs (markup, escaped text inside text): the run is written here.
      do {
        std::memcpy(p, kEscapeText[c].Bytes, 8);
        p += kEscapeText[c].Length;
        ++i;
      } while (i < n && (c = static_cast<unsigned char>(s[i])) < 0x80 && kEscape[c] != 0);
      continue;
    }
    uint32_t cp = 0;
    size_t len = Utf8SequenceLength(s, i, cp);
    if (len == 0) {
      // Invalid UTF-8 never leaves the program as such.
      p = PutU(p, 0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      p = PutU(p, 0xD800 + (v >> 10));
      p = PutU(p, 0xDC00 + (v & 0x3FF));
    } else {
      p = PutU(p, cp);
    }
    i += len;
  }
  *p++ = '"';
  len_ += static_cast<size_t>(p - start);
}

std::string Writer::FormatDouble(double value) {
  if (!std::isfinite(value))
    throw std::invalid_argument("a non-finite number cannot be written as JSON");
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e[+-]XX
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  std::string out;
  if (negative) out += '-';
  if (exp > -5 && exp < 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'E';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

void Writer::Push(bool isObject) {
  ++depth_;
  if (depth_ <= kInlineLevels)
    inline_[depth_ - 1] = {isObject, 0};
  else
    overflow_.push_back({isObject, 0});
}

Writer::Level Writer::Pop() {
  Level l = Top();
  if (depth_ > kInlineLevels) overflow_.pop_back();
  --depth_;
  return l;
}

void Writer::NewLine() {
  const size_t indent = static_cast<size_t>(depth_) * 2;
  char* p = Room(indent + 2);
  p[0] = '\r';
  p[1] = '\n';
  std::memset(p + 2, ' ', indent);
  len_ += indent + 2;
}

void Writer::BeforeValue() {
  if (afterName_) {
    afterName_ = false;
    return;
  }
  if (depth_ == 0) return;
  Level& l = Top();
  if (l.Count > 0) PutChar(',');
  ++l.Count;
  if (layout_ == Layout::Indented) NewLine();
}

void Writer::StartContainer(bool isObject) {
  BeforeValue();
  PutChar(isObject ? '{' : '[');
  Push(isObject);
}

void Writer::EndContainer(char close) {
  bool any = Pop().Count > 0;
  if (layout_ == Layout::Indented && any) NewLine();
  PutChar(close);
}

void Writer::Name(std::string_view name) {
  if (ScanSafe(name.data(), name.size()) == name.size()) {
    PlainName(name);
  } else {
    BeforeName();
    PutEscaped(name);
    PutChar(':');
    if (layout_ == Layout::Indented) PutChar(' ');
    afterName_ = true;
  }
}

void Writer::RawName(std::string_view quotedNameWithColon) {
  BeforeName();
  Put(quotedNameWithColon);
  if (layout_ == Layout::Indented) PutChar(' ');
  afterName_ = true;
}

void Writer::String(std::string_view value) {
  BeforeValue();
  PutEscaped(value);
}

void Writer::AsciiString(std::string_view value) {
  BeforeValue();
  char* p = Room(value.size() + 2);
  p[0] = '"';
  std::memcpy(p + 1, value.data(), value.size());
  p[value.size() + 1] = '"';
  len_ += value.size() + 2;
}

void Writer::Null() {
  BeforeValue();
  Put("null");
}

void Writer::Bool(bool value) {
  BeforeValue();
  Put(value ? std::string_view("true") : std::string_view("false"));
}

void Writer::Int(int64_t value) {
  BeforeValue();
  char* p = Room(24);
  auto r = std::to_chars(p, p + 24, value);
  len_ += static_cast<size_t>(r.ptr - p);
}

void Writer::Double(double value) {
  std::string text = FormatDouble(value);  // throws before anything is written
  BeforeValue();
  Put(text);
}

void Writer::RawValue(std::string_view json) {
  BeforeValue();
  Put(json);
}

void Writer::RawText(std::string_view text) {
  Put(text);
}

// ---- Value / Document ---------------------------------------------------------------------------

Value Value::MakeBool(bool b) {
  Value v;
  v.kind_ = b ? Kind::True : Kind::False;
  return v;
}
Value Value::MakeString(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}
Value Value::MakeNumberText(std::string text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}
Value Value::MakeArray(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::MakeObject(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::optional<int64_t> Value::AsInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  return detail::ParseInteger(text_);
}

std::optional<double> Value::AsDouble() const {
  if (kind_ != Kind::Number) return std::nullopt;
  return detail::ParseDouble(text_);
}

const Value* Value::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

const Value& Value::operator[](std::string_view name) const {
  static const Value kNull;
  const Value* v = Find(name);
  return v ? *v : kNull;
}

std::optional<std::string> Value::GetString(std::string_view name) const {
  const Value* v = Find(name);
  if (v && v->IsString()) return v->text_;
  return std::nullopt;
}

Value& Value::Add(std::string name, Value v) {
  kind_ = Kind::Object;
  members_.emplace_back(std::move(name), std::move(v));
  return *this;
}

Value& Value::Push(Value v) {
  kind_ = Kind::Array;
  items_.push_back(std::move(v));
  return *this;
}

void Value::Write(Writer& w) const {
  switch (kind_) {
    case Kind::Null:
      w.Null();
      break;
    case Kind::False:
      w.Bool(false);
      break;
    case Kind::True:
      w.Bool(true);
      break;
    case Kind::Number:
      w.RawValue(text_);
      break;
    case Kind::String:
      w.String(text_);
      break;
    case Kind::Array:
      w.StartArray();
      for (const auto& i : items_)
        i.Write(w);
      w.EndArray();
      break;
    case Kind::Object:
      w.StartObject();
      for (const auto& [k, v] : members_) {
        w.Name(k);
        v.Write(w);
      }
      w.EndObject();
      break;
  }
}

std::string Value::ToJson(Layout layout) const {
  Writer w(layout);
  Write(w);
  return w.Take();
}

Value ReadValue(Reader& r) {
  Value v;
  size_t start = r.TokenStart();
  switch (r.Current()) {
    case Token::Null:
      break;
    case Token::True:
      v = Value::MakeBool(true);
      break;
    case Token::False:
      v = Value::MakeBool(false);
      break;
    case Token::Number:
      v = Value::MakeNumberText(std::string(r.TokenText()));
      break;
    case Token::String:
      v = Value::MakeString(std::string(r.GetString()));
      break;
    case Token::StartArray: {
      v = Value::MakeArray();
      std::vector<Value> items;
      while (r.Next() && r.Current() != Token::EndArray)
        items.push_back(ReadValue(r));
      v = Value::MakeArray(std::move(items));
      break;
    }
    case Token::StartObject: {
      std::vector<Value::Member> members;
      while (r.Next() && r.Current() == Token::PropertyName) {
        std::string name(r.GetString());
        r.Next();
        members.emplace_back(std::move(name), ReadValue(r));
      }
      v = Value::MakeObject(std::move(members));
      break;
    }
    default:
      r.Fail("'" + std::string(r.TokenText().substr(0, 1)) + "' is an invalid start of a value.");
  }
  v.raw_ = r.Text().substr(start, r.TokenEnd() - start);
  return v;
}

Document Document::Parse(std::string text, ReadOptions options) {
  Document d;
  auto owned = std::make_shared<const std::string>(std::move(text));
  Reader r(*owned, options);
  if (!r.Next()) r.Fail("The input does not contain any JSON tokens.");
  auto root = std::make_shared<Value>(ReadValue(r));
  r.ExpectEnd();
  d.text_ = std::move(owned);
  d.root_ = std::move(root);
  return d;
}

// ---- Binding helpers ----------------------------------------------------------------------------

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace detail {

std::optional<int64_t> ParseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// For a number that from_chars found out of range: whether its magnitude is below the smallest
// double (and so reads as zero) rather than above the largest. The decimal exponent of its first
// significant digit decides; an exponent too long to add up is large either way.
bool IsUnderflow(std::string_view text) {
  const size_t start = text.starts_with('-') ? 1 : 0;
  size_t mantissaEnd = text.find_first_of("eE", start);
  if (mantissaEnd == std::string_view::npos) mantissaEnd = text.size();
  const std::string_view mantissa = text.substr(start, mantissaEnd - start);
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return true;  // all zeros
  const size_t point = mantissa.find('.');
  const size_t intLen = point == std::string_view::npos ? mantissa.size() : point;
  const int64_t digitExponent = first < intLen ? static_cast<int64_t>(intLen - first - 1)
                                               : -static_cast<int64_t>(first - intLen);
  int64_t exponent = 0;
  if (mantissaEnd < text.size()) {
    size_t e = mantissaEnd + 1;
    bool negative = false;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) negative = text[e++] == '-';
    for (; e < text.size(); ++e)
      exponent = std::min<int64_t>(exponent * 10 + (text[e] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return digitExponent + exponent < 0;
}

}  // namespace

std::optional<double> ParseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  // A number too small for a double is valid and reads as zero of its sign.
  if (r.ec == std::errc::result_out_of_range && IsUnderflow(text))
    return text.starts_with('-') ? -0.0 : 0.0;
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int64_t ReadInteger(Reader& r, int64_t min, int64_t max, std::string_view typeName) {
  std::optional<int64_t> v;
  if (r.Current() == Token::Number) {
    v = r.TryGetInt64();
  } else if (r.Current() == Token::String && r.Options().NumbersFromStrings) {
    v = ParseInteger(r.GetString());
  }
  if (!v || *v < min || *v > max) r.FailConversion(typeName);
  return *v;
}

double ReadDouble(Reader& r) {
  std::optional<double> v;
  if (r.Current() == Token::Number) {
    v = r.TryGetDouble();
  } else if (r.Current() == Token::String && r.Options().NumbersFromStrings) {
    v = ParseDouble(r.GetString());
  }
  if (!v) r.FailConversion("a number");
  return *v;
}

bool IsConstantTimeSpanForm(std::string_view text) {
  size_t pos = text.starts_with('-') ? 1 : 0;
  const auto digits = [&](size_t count) {
    for (size_t i = 0; i < count; ++i, ++pos)
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    return true;
  };
  // Days, when present, are the digits before a point that comes before the first colon.
  const size_t colon = text.find(':', pos);
  const size_t point = text.find('.', pos);
  if (point != std::string_view::npos && point < colon) {
    if (point == pos) return false;
    if (!digits(point - pos)) return false;
    ++pos;
  }
  if (!digits(2) || pos >= text.size() || text[pos++] != ':') return false;
  if (!digits(2) || pos >= text.size() || text[pos++] != ':') return false;
  if (!digits(2)) return false;
  if (pos == text.size()) return true;
  return text[pos++] == '.' && digits(7) && pos == text.size();
}

std::string DisplayName(std::string_view jsonName) {
  std::string s(jsonName);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 32);
  return s;
}

std::string FormatDisplayDateTime(const DateTimeOffset& v) {
  return FormatLocalGeneral(v);
}

}  // namespace detail

}  // namespace wf::json
