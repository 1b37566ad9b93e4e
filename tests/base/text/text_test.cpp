/*
 * Checks the UTF-8 helpers: measuring, cutting, repairing, converting, trimming, comparing and
 * splitting text. Most tests run a table of inputs with exact expected results, written as byte
 * escapes so that they do not depend on the encoding of the source. Two rules recur: lengths may
 * be counted in bytes, code points or UTF-16 units, and an invalid byte never stops a function but
 * is treated as a unit of its own or replaced by U+FFFD.
 */
#include "base/text/text.h"

#include <gtest/gtest.h>

namespace wf::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextTest, Utf16LengthCountsSurrogatePairsTwice) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x80b"
  // would be read as one escape, not as a byte and the letter b.
  const struct {
    std::string_view Text;
    size_t Units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t", 10},  // Tiếng Việt, precomposed
      {"\xF0\x9F\x98\x80", 2},                   // U+1F600
      {"a\xF0\x9F\x98\x80"
       "b",
       4},
      {"e\xCC\x81", 2},  // e + combining acute: two code points
      {"\xFF"
       "a",
       2},  // a bad byte reads as one U+FFFD
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf16Length(c.Text), c.Units) << c.Text;
}

TEST(TextTest, CutUtf16NeverSplitsACodePoint) {
  const std::string_view emoji =
      "a\xF0\x9F\x98\x80"
      "b";                                           // a, U+1F600, b
  const std::string_view viet = "Ti\xE1\xBA\xBFng";  // Tiếng
  // Max counts UTF-16 units, not bytes. The emoji text has 1 + 2 + 1 = 4 units, so a limit of 2
  // leaves one unit unused rather than splitting the pair.
  const struct {
    std::string_view Text;
    size_t Max;
    std::string_view Expected;
  } cases[] = {
      {emoji, 0, ""},
      {emoji, 1, "a"},
      {emoji, 2, "a"},  // the pair does not fit in one unit
      {emoji, 3, "a\xF0\x9F\x98\x80"},
      {emoji, 4, emoji},
      {emoji, 100, emoji},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3, "\xF0\x9F\x98\x80"},
      {viet, 3, "Ti\xE1\xBA\xBF"},
      {viet, 2, "Ti"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    const std::string_view cut = CutUtf16(c.Text, c.Max);
    EXPECT_EQ(cut, c.Expected) << c.Text << " / " << c.Max;
    // The result must be a view of the input's own bytes, starting at the same address, even when
    // it is empty.
    EXPECT_EQ(cut.data(), c.Text.data());
    EXPECT_LE(Utf16Length(cut), c.Max);
  }
}

TEST(TextTest, CutUtf8NeverSplitsACodePoint) {
  const std::string_view viet = "Ti\xE1\xBA\xBFng";  // Tiếng: the ế is three bytes
  // Here Max counts bytes. T and i take two and the next character three, so limits of 3 and 4
  // still give "Ti", and 5 is the first to include it.
  const struct {
    std::string_view Text;
    size_t Max;
    std::string_view Expected;
  } cases[] = {
      {viet, 2, "Ti"},
      {viet, 3, "Ti"},
      {viet, 4, "Ti"},
      {viet, 5, "Ti\xE1\xBA\xBF"},
      {viet, 100, viet},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"a\xFF\xFF", 2, "a\xFF"},  // a bad byte is a unit of one byte
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string_view cut = CutUtf8(c.Text, c.Max);
    EXPECT_EQ(cut, c.Expected) << c.Text << " / " << c.Max;
    EXPECT_EQ(cut.data(), c.Text.data());
  }
}

TEST(TextTest, StrictDecodingReplacesEachMaximalSubpart) {
  // A broken sequence gives one U+FFFD for its longest valid beginning. In the long example F1 80
  // 80 gives one, E1 80 one and C2 one. In E0 80 AF the 80 may not follow E0, so each of the three
  // bytes gives its own.
  const struct {
    std::string_view Input;
    std::string Expected;
  } cases[] = {
      {"plain \xE2\x82\xAC", "plain \xE2\x82\xAC"},  // € is valid
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"\xC0\xAF", kFffd + kFffd},                          // overlong
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE2\x82", kFffd},                                  // truncated
      {"x\xF0\x9F\x98", "x" + kFffd},                       // truncated at the end
      {std::string_view("\0a", 2), std::string("\0a", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidUtf8(c.Input), c.Expected);
    // Text is valid exactly when the repair leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(IsValidUtf8(c.Input), c.Input == c.Expected);
    EXPECT_TRUE(IsValidUtf8(ReplaceInvalidUtf8(c.Input)));
  }

  size_t pos = 0;
  char32_t cp = 0;
  const std::string_view s = "\xF0\x9F\x98\x80\xC3";
  EXPECT_TRUE(DecodeUtf8(s, pos, cp));
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(pos, 4u);
  // The lone C3 makes the call return false, yet pos still moves on by one byte. A loop that calls
  // this until the end of the text therefore cannot stall on bad input.
  EXPECT_FALSE(DecodeUtf8(s, pos, cp));
  EXPECT_EQ(cp, ReplacementCharacter);
  EXPECT_EQ(pos, 5u);
}

TEST(TextTest, EncodingAndUtf16Conversion) {
  std::string out;
  AppendUtf8(out, U'A');
  AppendUtf8(out, U'\u1EBF');
  AppendUtf8(out, U'\U0010FFFF');
  AppendUtf8(out, 0xD800);  // a lone surrogate cannot be encoded
  EXPECT_EQ(out, "A\xE1\xBA\xBF\xF4\x8F\xBF\xBF" + kFffd);

  const std::string text = "Vi\xE1\xBB\x87t \xF0\x9F\x98\x80";
  const std::u16string utf16 = ToUtf16(text);
  EXPECT_EQ(utf16, u"Vi\u1EC7t \xD83D\xDE00");
  EXPECT_EQ(FromUtf16(utf16), text);
  // A low surrogate without its high half becomes U+FFFD, and the letter after it is kept.
  EXPECT_EQ(FromUtf16(u"a\xDE00"
                      "b"),
            "a" + kFffd + "b");
  // Six code points, but seven UTF-16 units, since the emoji needs two.
  EXPECT_EQ(CodePointCount(text), 6u);
}

TEST(TextTest, TrimUsesTheUnicodeWhiteSpaceSet) {
  const struct {
    std::string_view Input;
    std::string_view Trimmed;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0, U+3000
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xAF", "x"},  // U+0085, U+2028, U+202F
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},          // U+1680, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},          // nor is U+180E
      {" \xFF ", "\xFF"},                          // bad bytes are content
      {"", ""},
      {" \xE2\x80\x89 ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Trim(c.Input), c.Trimmed) << c.Input;
  // Each one-sided form leaves the white space at the other end, and both recognise the two-byte
  // U+00A0.
  EXPECT_EQ(TrimStart(" \xC2\xA0x "), "x ");
  EXPECT_EQ(TrimEnd(" x\xC2\xA0 "), " x");

  // An empty optional counts as null, so callers need not test for it first.
  EXPECT_TRUE(IsNullOrWhiteSpace(std::optional<std::string>()));
  EXPECT_TRUE(IsNullOrWhiteSpace(""));
  EXPECT_TRUE(IsNullOrWhiteSpace(std::string(" \xE2\x80\xA9\t")));
  EXPECT_FALSE(IsNullOrWhiteSpace(std::optional<std::string>(" x")));
  EXPECT_FALSE(IsWhiteSpace(U'\u200B'));
  EXPECT_TRUE(IsWhiteSpace(U'\u205F'));
}

TEST(TextTest, InvariantCaseRules) {
  // Only ASCII letters change.
  EXPECT_EQ(ToLowerInvariant("AbC-\xC3\x80\xE1\xBA\xBE"), "abc-\xC3\x80\xE1\xBA\xBE");
  EXPECT_EQ(ToUpperInvariant("abc-\xC3\xA0"), "ABC-\xC3\xA0");

  // Comparison goes further than the two conversions above and also matches letters beyond ASCII,
  // but one code point against one: sharp s does not equal SS. Invalid bytes match only the same
  // byte, so FF and FE differ although both would be repaired to U+FFFD.
  const struct {
    std::string_view A;
    std::string_view B;
    bool Equal;
  } cases[] = {
      {"Hello", "hELLO", true},
      {"Hello", "Hello!", false},
      {"", "", true},
      {"Ti\xE1\xBA\xBFng", "TI\xE1\xBA\xBENG", true},    // Tiếng / TIẾNG
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},  // été / ÉTÉ
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", false},        // no full case folding
      {"i", "\xC4\xB0", false},  // dotted capital I is not i
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EqualsIgnoreCase(c.A, c.B), c.Equal) << c.A << " " << c.B;

  EXPECT_TRUE(StartsWithIgnoreCase("Content-Type: x", "content-type"));
  EXPECT_FALSE(StartsWithIgnoreCase("Con", "content"));
  EXPECT_TRUE(StartsWithIgnoreCase("\xC3\x89t\xC3\xA9 x", "\xC3\xA9T"));
  EXPECT_TRUE(EndsWithIgnoreCase("Photo.PNG", ".png"));
  EXPECT_TRUE(EndsWithIgnoreCase("Vi\xE1\xBB\x86T", "\xE1\xBB\x87t"));  // VIỆT ends with ệt
  // Text shorter than the suffix is simply no match.
  EXPECT_FALSE(EndsWithIgnoreCase("png", "x.png"));
  EXPECT_TRUE(ContainsIgnoreCase("Not Logged In", "LOGGED"));
  EXPECT_TRUE(ContainsIgnoreCase("xx Ti\xE1\xBA\xBFng yy", "TI\xE1\xBA\xBENG"));
  EXPECT_FALSE(ContainsIgnoreCase("abc", "abcd"));
  EXPECT_TRUE(ContainsIgnoreCase("abc", ""));
}

TEST(TextTest, SplitJoinReplaceAndIntegers) {
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  // Splitting gives one piece more than there are separators, so empty text gives one empty piece,
  // not none.
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split("a,", ','), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string_view>{}, ","), "");
  // Matches are taken from the left and do not overlap: the first two letters become b and the
  // third stays. An empty pattern, tested below, changes nothing.
  EXPECT_EQ(Replace("aaa", "aa", "b"), "ba");
  EXPECT_EQ(Replace("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(Replace("abc", "", "x"), "abc");

  // The smallest value has no positive counterpart in 64 bits, so a parser that negates at the end
  // would overflow here.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt32("2147483647"), 2147483647);
  for (const char* bad : {"", "-", "+1", " 1", "1 ", "2147483648", "1.0", "0x10"}) {
    EXPECT_FALSE(ParseInt32(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace wf::text
