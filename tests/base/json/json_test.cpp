/*
 * Checks the JSON library from both ends: values go through ToJson and are compared with exact
 * text, and text goes through FromJson, Reader or Document::Parse and is compared with values or
 * with the wording of the exception. Two records, Inner and Sample, feed the typed tests; their
 * Binding specializations give the member names and the order of writing. Tests of pure syntax use
 * Document::Parse, which needs no binding. StringMap, the map type inside Sample, has a test of
 * its own. The tests share these types but no changing state, so they can run in any order.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/binding.h"
#include "core/enums.h"

namespace wf::json {
namespace {

// The default of 7 differs from the empty value 0, so a test can tell whether a reader left Count
// alone or reset it.
struct Inner {
  std::optional<std::string> Name;
  int32_t Count = 7;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::optional<std::string> Text;
  int32_t Number = 0;
  int64_t Big = 0;
  std::optional<double> Ratio;
  bool Flag = false;
  JobStatus Status = JobStatus::Queued;
  std::optional<ErrorKind> Error;
  PermissionPreset Preset = PermissionPreset::Safe;
  DateTimeOffset When;
  TimeSpan Span;
  std::optional<std::vector<std::string>> List;
  std::optional<StringMap> Map;
  std::optional<Inner> Nested;
  RawJson Raw;
  // Registered with kNotWritten, so it never appears in the output. The defaulted comparison below
  // still includes it, which is why a round trip has to clear it before comparing.
  std::string Hidden = "hidden";
  bool operator==(const Sample&) const = default;
};

// Backs the computed member "hasText". It works from the finished record and has nowhere to store
// a value, so the reader treats that name as one to skip.
bool HasText(const Sample& s) {
  return s.Text.has_value();
}

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, because that does not enclose
// the primary template. The unnamed namespace is therefore closed here and opened again below.
template <>
struct Binding<Inner> {
  static constexpr std::string_view TypeName = "Inner";
  static constexpr auto Members =
      std::make_tuple(Field("name", &Inner::Name), Field("count", &Inner::Count));
};

template <>
struct Binding<Sample> {
  static constexpr std::string_view TypeName = "Sample";
  // The order of this tuple is the order of the written members. Moving an entry changes the text
  // that RecordMembersInOrderWithNulls expects.
  static constexpr auto Members = std::make_tuple(
      Field("text", &Sample::Text), Field("number", &Sample::Number), Field("big", &Sample::Big),
      Field("ratio", &Sample::Ratio), Field("flag", &Sample::Flag),
      Field("status", &Sample::Status), Field("error", &Sample::Error),
      Field("preset", &Sample::Preset), Field("when", &Sample::When), Field("span", &Sample::Span),
      Field("list", &Sample::List), Field("map", &Sample::Map), Field("nested", &Sample::Nested),
      Field("raw", &Sample::Raw), Field("hidden", &Sample::Hidden, kNotWritten),
      Computed("hasText", &HasText));
};

namespace {

TEST(JsonWriter, EscapesToPureAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Characters above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
  // ten bits give D83D and lower ten bits DE00. The case with a zero byte passes its length, 7,
  // because a plain literal would end at that byte. An invalid byte is written as U+FFFD instead
  // of raising an error.
  const Case cases[] = {
      {"a\"b", R"("a\u0022b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\r\b\f", R"("line\nfeed\ttab\r\b\f")"},
      {"<a href='x'>&+`", R"("\u003Ca href=\u0027x\u0027\u003E\u0026\u002B\u0060")"},
      {"Ti\xE1\xBA\xBFng", R"("Ti\u1EBFng")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {std::string("nul\0x\x1B\x7F", 7), R"("nul\u0000x\u001B\u007F")"},
      {"a/b", R"("a/b")"},
      {"bad\xFFutf8", R"("bad\uFFFDutf8")"},
      // Runs of escapes, broken by a character above ASCII and by plain text.
      {"\"<\xC3\xA9>\\x\n\"", R"("\u0022\u003C\u00E9\u003E\\x\n\u0022")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToJson(c.in), c.out) << c.in;
}

TEST(JsonWriter, EscapesAtEveryPlaceOfALongString) {
  // Long strings are scanned in blocks: an escape must be found wherever it falls in a block, and a
  // multi-byte character split across two blocks must stay whole.
  for (size_t at = 0; at < 40; ++at) {
    for (std::string_view special :
         {std::string_view("<"), std::string_view("\xC3\xA9"), std::string_view("\n")}) {
      std::string in(40, 'a');
      in.insert(at, special);
      std::string expected = "\"" + std::string(at, 'a');
      expected += special == "<" ? R"(\u003C)" : special == "\n" ? R"(\n)" : R"(\u00E9)";
      expected += std::string(40 - at, 'a') + "\"";
      EXPECT_EQ(ToJson(in), expected) << "at " << at;
    }
  }
}

TEST(JsonReader, DecodesEscapesAtEveryPlaceOfALongString) {
  // After its first escape a string is decoded block by block: every escape form, raw UTF-8 and
  // the closing quote must come out right wherever they fall in a block.
  const std::pair<std::string_view, std::string_view> specials[] = {
      {R"(\u003C)", "<"},        {R"(\n)", "\n"},
      {R"(\u00E9)", "\xC3\xA9"}, {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},  {R"(\\)", "\\"},
  };
  for (size_t at = 0; at < 40; ++at) {
    for (const auto& [escaped, decoded] : specials) {
      const std::string source = "\"\\u0022" + std::string(at, 'a') + std::string(escaped) +
                                 std::string(40 - at, 'b') + "\"";
      const std::string expected =
          "\"" + std::string(at, 'a') + std::string(decoded) + std::string(40 - at, 'b');
      EXPECT_EQ(FromJson<std::string>(source), expected) << source;
    }
  }
  // Faults after an escape are still found, with their place.
  const std::pair<std::string, std::string> faults[] = {
      {"\"\\n" + std::string(20, 'a') + "\\x\"", "BytePositionInLine: 24."},
      {"\"\\n" + std::string(20, 'a') + "\x01\"", "BytePositionInLine: 23."},
      {"\"\\n" + std::string(20, 'a') + "\xFF\"", "BytePositionInLine: 23."},
      {"\"\\n" + std::string(20, 'a') + "\\uD800x\"", "BytePositionInLine: 23."},
      {"\"\\n" + std::string(20, 'a') + "\\u12G4\"", "BytePositionInLine: 23."},
      {"\"\\n" + std::string(40, 'a'), "BytePositionInLine: 43."},
  };
  // Positions count bytes from zero: the opening quote is 0, \n takes 1 and 2, and the twenty
  // letters take 3 to 22, so the fault begins at 23. An unknown escape is reported at the letter
  // after its backslash, hence 24. The unterminated string is reported at its end, 3 + 40 = 43.
  for (const auto& [text, place] : faults) {
    try {
      FromJson<std::string>(text);
      // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << text;
    } catch (const JsonException& e) {
      EXPECT_NE(std::string(e.what()).find(place), std::string::npos) << e.what();
    }
  }
}

TEST(JsonWriter, DoubleForms) {
  // The exponent form starts at 1E+15 and below 0.0001, with a sign and at least two exponent
  // digits. The sum 0.1 + 0.2 must show all its digits, since a shorter text would read back as a
  // different double.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e-7, "1E-07"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {1e14, "100000000000000"},
      {1e15, "1E+15"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
  };
  for (const auto& [v, s] : cases)
    EXPECT_EQ(ToJson(v), s);
  // JSON has no form for these values. The writer reports them as std::invalid_argument, not as
  // the JsonException used for bad text.
  EXPECT_THROW(ToJson(std::nan("")), std::invalid_argument);
  EXPECT_THROW(ToJson(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(JsonWriter, RecordMembersInOrderWithNulls) {
  Sample s;
  s.When = DateTimeOffset::FromUnixSeconds(0);
  s.Span = TimeSpan::FromMinutes(20);
  // Empty optionals and an unset RawJson are written as null, not left out. The two enumerations
  // differ: status goes out by name, preset as its number. "hidden" is absent and the computed
  // member stands last.
  EXPECT_EQ(ToJson(s),
            R"({"text":null,"number":0,"big":0,"ratio":null,"flag":false,"status":"Queued",)"
            R"("error":null,"preset":0,"when":"1970-01-01T00:00:00+00:00","span":"00:20:00",)"
            R"("list":null,"map":null,"nested":null,"raw":null,"hasText":false})");
}

TEST(JsonWriter, IndentedLayout) {
  Inner i{.Name = "x", .Count = 2};
  // The indented layout uses CRLF line ends on any platform and two spaces for each level. Empty
  // containers stay on one line, as the next check shows.
  EXPECT_EQ(ToJson(i, Layout::Indented), "{\r\n  \"name\": \"x\",\r\n  \"count\": 2\r\n}");
  std::vector<std::string> empty;
  EXPECT_EQ(ToJson(empty, Layout::Indented), "[]");
  std::optional<std::vector<Inner>> list = std::vector<Inner>{i};
  EXPECT_EQ(ToJson(list, Layout::Indented),
            "[\r\n  {\r\n    \"name\": \"x\",\r\n    \"count\": 2\r\n  }\r\n]");
  EXPECT_EQ(ToJson(StringMap{}), "{}");
}

TEST(JsonRoundTrip, EveryValueForm) {
  Sample s;
  s.Text = "h\xC3\xA9llo \"q\"";
  s.Number = -42;
  // This is 2^53 + 1, which a double cannot hold. A path that went through double would give back
  // ...992.
  s.Big = 9007199254740993LL;
  s.Ratio = 0.125;
  s.Flag = true;
  s.Status = JobStatus::Completed;
  s.Error = ErrorKind::RateLimited;
  s.Preset = PermissionPreset::Full;
  // Seven fraction digits are the full precision of a tick, and the offset is not zero, so a loss
  // of either shows in the written text.
  s.When = *ParseIso("2026-12-17T10:00:00.1234567+07:00");
  s.Span = TimeSpan::FromHours(25);
  s.List = std::vector<std::string>{"a", "", "c"};
  s.Map = StringMap{{"B", "1"}, {"a", "2"}};
  s.Nested = Inner{.Name = std::nullopt, .Count = 3};
  // Raw text is copied out as it stands, inner spaces included; the last check of this test relies
  // on that.
  s.Raw = RawJson{R"({"x": [1, 2]})"};
  std::string text = ToJson(s);
  auto back = FromJson<Sample>(text);
  ASSERT_TRUE(back);
  s.Hidden.clear();  // never written, so it reads as empty
  EXPECT_EQ(*back, s);
  // Needed besides the comparison of the records: DateTimeOffset compares by instant, so a lost
  // +07:00 offset would pass there and is caught only in the text.
  EXPECT_EQ(ToJson(*back), text);
  EXPECT_NE(text.find(R"("map":{"B":"1","a":"2"})"), std::string::npos);
  EXPECT_NE(text.find(R"("raw":{"x": [1, 2]})"), std::string::npos);
}

TEST(JsonReader, EmptyObjectReadsEmptyValues) {
  auto s = FromJson<Sample>("{}");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Text);
  EXPECT_EQ(s->Status, JobStatus::Queued);
  EXPECT_EQ(s->When, DateTimeOffset{});
  EXPECT_FALSE(s->Nested);
  auto inner = FromJson<Inner>("{}");
  EXPECT_EQ(inner->Count, 0);  // the empty value, not the declared default
  // A null document gives an empty optional, while {} gives a record with empty members. White
  // space around the value is allowed.
  EXPECT_FALSE(FromJson<Sample>("null"));
  EXPECT_FALSE(FromJson<Sample>("  null \r\n"));
}

TEST(JsonReader, EnumerationForms) {
  // Wraps a status value in an object and reads it back. An exception from the reader passes
  // straight through, so the caller can use EXPECT_THROW on it.
  auto status = [](std::string_view v) {
    return FromJson<Sample>(std::string(R"({"status":)") + std::string(v) + "}")->Status;
  };
  EXPECT_EQ(status(R"("Completed")"), JobStatus::Completed);
  EXPECT_EQ(status(R"("completed")"), JobStatus::Completed);
  EXPECT_EQ(status(R"("COMPLETED")"), JobStatus::Completed);
  EXPECT_EQ(status("3"), JobStatus::Completed);
  EXPECT_EQ(status(R"("3")"), JobStatus::Completed);
  // A number without a name is kept as it is, and the writer below puts it out as a number again.
  // An unknown name is refused.
  EXPECT_EQ(static_cast<int>(status("9")), 9);
  EXPECT_THROW(status(R"("Finished")"), JsonException);
  Sample nine;
  nine.Status = static_cast<JobStatus>(9);
  EXPECT_NE(ToJson(nine).find(R"("status":9)"), std::string::npos);

  EXPECT_EQ(FromJson<Sample>(R"({"preset":2})")->Preset, PermissionPreset::Full);
  EXPECT_EQ(static_cast<int>(FromJson<Sample>(R"({"preset":5})")->Preset), 5);
  // Preset reads from numbers only, so even a correct name is an error, unlike status, which takes
  // names in any letter case.
  EXPECT_THROW(FromJson<Sample>(R"({"preset":"Safe"})"), JsonException);
  EXPECT_EQ(FromJson<Sample>(R"({"error":null})")->Error, std::nullopt);
}

TEST(JsonReader, StrictAndLenientProfiles) {
  EXPECT_EQ(FromJson<Sample>(R"({"Number":5})")->Number, 0);  // skipped under the strict profile
  // The lenient profile matches member names without regard to case and takes numbers written
  // inside strings; the default profile does neither.
  EXPECT_EQ(FromJson<Sample>(R"({"Number":5})", ReadOptions::Lenient())->Number, 5);
  EXPECT_THROW(FromJson<Sample>(R"({"number":"5"})"), JsonException);
  EXPECT_EQ(FromJson<Sample>(R"({"number":"5"})", ReadOptions::Lenient())->Number, 5);
  EXPECT_EQ(FromJson<Sample>(R"({"ratio":"0.5"})", ReadOptions::Lenient())->Ratio, 0.5);
  // Unknown members are skipped whatever they hold; duplicates keep the later value.
  auto s = FromJson<Sample>(R"({"zzz":{"a":[1,{"b":null}]},"number":1,"number":2})");
  EXPECT_EQ(s->Number, 2);
  // A skipped member is still checked: a lone surrogate is refused wherever it stands.
  EXPECT_THROW(FromJson<Sample>(R"({"zzz":"\uDC00"})"), JsonException);
  EXPECT_THROW(FromJson<Sample>(R"({"zzz":["\uD800x"]})"), JsonException);
  // Computed members are written but not read.
  EXPECT_EQ(FromJson<Sample>(R"({"hasText":true})")->Text, std::nullopt);
}

// A value of the wrong kind is named in plain words, never by the program's internal type names.
TEST(JsonReader, WrongKindsAreNamedInPlainWords) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":1})", "text"},
      {R"({"number":"7"})", "a whole number"},
      {R"({"big":1.5})", "a whole number"},
      {R"({"ratio":"half"})", "a number"},
      {R"({"flag":"yes"})", "true or false"},
      {R"({"status":"Done"})", "one of Queued, Running, Validating, Completed, Failed, Cancelled"},
      {R"({"preset":"Full"})", "a whole number"},
      {R"({"when":"yesterday"})", "a date and time"},
      {R"({"span":"ten minutes"})", "a time span"},
      {R"({"list":"a"})", "a list"},
      {R"({"map":[1]})", "an object"},
      {R"({"nested":3})", "an object"},
      {"[]", "an object"},
  };
  for (const auto& [text, words] : cases) {
    try {
      FromJson<Sample>(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const JsonException& e) {
      std::string message = e.what();
      // Including ". Path: $" in the prefix fixes where the wording ends, so a longer phrase that
      // merely begins with the expected words fails. The rest of the path and the position are
      // left to ErrorsNameTheirPlace.
      EXPECT_TRUE(message.starts_with(std::string("The JSON value could not be converted to ") +
                                      words + ". Path: $"))
          << text << ": " << message;
      EXPECT_EQ(message.find("System."), std::string::npos) << message;
    }
  }
}

TEST(JsonReader, ErrorsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines and bytes count from zero, and a wrong value is reported at its first byte. In
  // {"number":1.5} the brace is byte 0, the name 1 to 8 and the colon 9, so the value is at 10.
  // CRLF counts as one line end. 2147483648 is one more than an int32_t holds and is refused, not
  // wrapped.
  const Case cases[] = {
      {"x", "'x' is an invalid start of a value. Path: $ | LineNumber: 0 | BytePositionInLine: 0."},
      {R"({"number":1.5})",
       "The JSON value could not be converted to a whole number. Path: $.number | LineNumber: 0 | "
       "BytePositionInLine: 10."},
      {"{\r\n  \"nested\": {\"count\": true}}",
       "The JSON value could not be converted to a whole number. Path: $.nested.count | "
       "LineNumber: 1 | BytePositionInLine: 22."},
      {R"({"number":2147483648})",
       "The JSON value could not be converted to a whole number. Path: $.number | LineNumber: 0 | "
       "BytePositionInLine: 10."},
      {R"({"flag":null})",
       "The JSON value could not be converted to true or false. Path: $.flag | LineNumber: 0 | "
       "BytePositionInLine: 8."},
      {R"({"list":["a",1]})",
       "The JSON value could not be converted to text. Path: $.list[1] | LineNumber: 0 "
       "| BytePositionInLine: 13."},
  };
  for (const auto& c : cases) {
    try {
      FromJson<Sample>(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const JsonException& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(JsonReader, RefusesMalformedText) {
  // The comment cases are refused for the comment itself: the raw string holds a line break, so
  // the closing brace is not swallowed. Text after a complete value, a leading zero and a document
  // without a value are errors too.
  const char* bad[] = {
      R"({"number":1}{"number":2})",
      R"({"number":1,})",
      "[1,]",
      R"({"a":1 // c
})",
      "/* c */ {}",
      "{\"a\"}",
      "[1 2]",
      "01",
      "1.",
      "-",
      "tru",
      "nulls",
      "\"unterminated",
      "\"bad \\x escape\"",
      "\"ctl \x01\"",
      "\"lone \\uD800\"",
      "{\"a\":1",
      "",
      "   ",
  };
  for (const char* t : bad)
    EXPECT_THROW(Document::Parse(t), JsonException) << t;
}

TEST(JsonReader, SettingsProfileAllowsCommentsAndTrailingCommas) {
  auto d =
      Document::Parse("// head\n{ /* a */ \"a\": [1, 2,], \"b\": 3, }\n", ReadOptions::Settings());
  // The trailing comma adds no third, empty element.
  EXPECT_EQ(d.Root()["a"].Items().size(), 2u);
  EXPECT_EQ(d.Root()["b"].AsInt64(), 3);
  // A line comment ends at any line end, a CR alone included.
  auto cr = Document::Parse("{\"a\": 1, // note\r\"b\": 2}", ReadOptions::Settings());
  // If the lone CR did not end the comment, "b" and the closing brace would belong to it and the
  // parse would fail.
  EXPECT_EQ(cr.Root()["b"].AsInt64(), 2);
}

TEST(OrderedMapTest, KeepsFirstOrderAndFindsEveryKeyAtAnySize) {
  // Small maps scan, large ones hash; both must answer the same.
  for (int count : {3, 40}) {
    StringMap map;
    for (int i = 0; i < count; ++i)
      map.Set("k" + std::to_string(i), std::to_string(i));
    map.Set("k1", "again");  // keeps its first position
    ASSERT_TRUE(map.Erase("k0"));
    EXPECT_FALSE(map.Erase("k0"));
    map.Set("k0", "back");  // now last
    // The size is unchanged: setting k1 again replaced its value, and k0 was erased once and added
    // once.
    ASSERT_EQ(map.size(), static_cast<size_t>(count));
    EXPECT_EQ(map.begin()->first, "k1");
    EXPECT_EQ(map.begin()->second, "again");
    EXPECT_EQ(std::prev(map.end())->first, "k0");
    // Starts at 2 because k0 and k1 were changed above. The other keys must still be found after
    // the erase.
    for (int i = 2; i < count; ++i) {
      const std::string* v = map.Find("k" + std::to_string(i));
      ASSERT_NE(v, nullptr) << count << " " << i;
      EXPECT_EQ(*v, std::to_string(i));
    }
    EXPECT_EQ(map.Find("missing"), nullptr);
    StringMap copy = map;
    *copy.FindMutable("k0") = "changed";
    EXPECT_EQ(*map.Find("k0"), "back") << "a copy owns its entries";
    EXPECT_NE(copy, map);
  }
}

TEST(JsonReader, NumbersTooSmallForADoubleReadAsZero) {
  struct Case {
    const char* Text;
    std::optional<double> Ratio;  // nullopt: refused
  };
  // The limit applies to the value, not to the written exponent: 0.001e310 is 1e307 and fits,
  // while 100000e-400 is 1e-395 and becomes zero. 5e-324 reads as the smallest double above zero
  // and must survive. The last exponent does not fit in 64 bits and still has to read as zero.
  const std::vector<Case> cases = {
      {"1e-400", 0.0},          {"-1e-400", -0.0},
      {"0.0000001e-330", 0.0},  {"5e-324", 5e-324},
      {"1e308", 1e308},         {"1e309", std::nullopt},
      {"-1e309", std::nullopt}, {"100000e-400", 0.0},
      {"0.001e310", 1e307},     {"1e-99999999999999999999", 0.0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"ratio":)") + c.Text + "}";
    if (!c.Ratio) {
      EXPECT_THROW(FromJson<Sample>(text), JsonException) << c.Text;
      continue;
    }
    auto s = FromJson<Sample>(text);
    ASSERT_TRUE(s && s->Ratio) << c.Text;
    EXPECT_EQ(*s->Ratio, *c.Ratio) << c.Text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign.
    EXPECT_EQ(std::signbit(*s->Ratio), std::signbit(*c.Ratio)) << c.Text;
  }
  EXPECT_EQ(Document::Parse("1e-400").Root().AsDouble(), 0.0);
}

TEST(JsonReader, TimeSpansOnlyInTheWrittenForm) {
  struct Case {
    const char* Text;
    std::optional<TimeSpan> Span;  // nullopt: refused
  };
  // Two digits are required for hours, minutes and seconds, and a fraction needs exactly seven.
  // This is narrower than ParseConstant, which also takes "00:20". A full day has to be written as
  // 1.00:00:00, not 24:00:00.
  const std::vector<Case> cases = {
      {"00:20:00", TimeSpan::FromMinutes(20)},
      {"1.01:00:00", TimeSpan::FromHours(25)},
      {"-00:00:01.5000000", TimeSpan::FromMilliseconds(-1500)},
      {"00:20", std::nullopt},
      {"0:0:0", std::nullopt},
      {"1.2:3:4", std::nullopt},
      {"00:00:01.5", std::nullopt},
      {" 00:20:00", std::nullopt},
      {"00:20:00 ", std::nullopt},
      {".00:20:00", std::nullopt},
      {"24:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"span":")") + c.Text + "\"}";
    if (!c.Span) {
      EXPECT_THROW(FromJson<Sample>(text), JsonException) << c.Text;
    } else {
      EXPECT_EQ(FromJson<Sample>(text)->Span, *c.Span) << c.Text;
    }
  }
}

TEST(JsonReader, AByteOrderMarkOnlyWhereAFileIsRead) {
  // The first three bytes are the UTF-8 byte order mark. The lenient profile relaxes values and
  // names but still refuses it.
  const std::string text = "\xEF\xBB\xBF{\"number\":1}";
  EXPECT_THROW(FromJson<Sample>(text), JsonException);
  EXPECT_THROW(FromJson<Sample>(text, ReadOptions::Lenient()), JsonException);
  EXPECT_EQ(FromJson<Sample>(text, ReadOptions::File())->Number, 1);
  EXPECT_EQ(FromJson<Sample>(text, ReadOptions::Settings())->Number, 1);
}

TEST(JsonReader, NullRecordsReadAsEmptyRecords) {
  std::vector<Inner> list;
  Reader r(R"([{"name":"a","count":1},null])");
  // Next moves the reader onto the first token; ReadJson expects to start there.
  r.Next();
  ReadJson(r, list);
  EXPECT_EQ(list,
            (std::vector<Inner>{{.Name = "a", .Count = 1}, {.Name = std::nullopt, .Count = 0}}));
  Reader nested("null");
  // Filled beforehand, so the check shows that null overwrites old contents instead of leaving
  // them.
  Inner inner{.Name = "x", .Count = 7};
  nested.Next();
  ReadJson(nested, inner);
  EXPECT_EQ(inner, (Inner{.Name = std::nullopt, .Count = 0}));
}

TEST(JsonReader, NestingDepthLimit) {
  // Builds depth opening and depth closing brackets: 2 gives [[]]. The limit of 64 is inclusive.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(Document::Parse(nested(64)));
  EXPECT_THROW(Document::Parse(nested(65)), JsonException);
}

TEST(JsonDocument, KeepsOrderRawTextAndLastDuplicate) {
  auto d = Document::Parse(R"({ "b" : 1.50, "a": {"x" : [ true ]}, "b": "\u00e9" })");
  const Value& root = d.Root();
  // Both "b" members stay in the list, while lookup by name below returns the later one.
  ASSERT_EQ(root.Members().size(), 3u);
  EXPECT_EQ(root.Members()[0].first, "b");
  EXPECT_EQ(root.Members()[0].second.Raw(), "1.50");
  EXPECT_EQ(root["a"].Raw(), R"({"x" : [ true ]})");
  EXPECT_EQ(root["b"].Str(), "\xC3\xA9");
  // Looking up an absent name gives a null value that can be indexed again, so a chain of lookups
  // needs no check at each step.
  EXPECT_TRUE(root["missing"]["deeper"].IsNull());
  // Raw keeps the spacing of the source; ToJson drops it but keeps the number as written, 1.50,
  // and escapes the string anew.
  EXPECT_EQ(root.ToJson(), R"({"b":1.50,"a":{"x":[true]},"b":"\u00E9"})");
}

TEST(JsonReader, ReaderPositionsAreZeroBasedAcrossLines) {
  try {
    Document::Parse("{\n  \"a\": 1,\n  \"b\": x\n}");
    FAIL();
  } catch (const JsonException& e) {
    EXPECT_EQ(e.LineNumber, 2);
    // In the third line two spaces, "b", the colon and a space take bytes 0 to 6, so x is at 7.
    EXPECT_EQ(e.BytePositionInLine, 7);
    EXPECT_EQ(e.Path, "$.b");
  }
}

TEST(JsonDisplay, PrintedForm) {
  Inner i{.Name = "n", .Count = 1};
  // This form is not JSON: text has no quotes, and the member names start with a capital although
  // the binding spells them in small letters.
  EXPECT_EQ(ToDisplayString(i), "Inner { Name = n, Count = 1 }");
}

}  // namespace
}  // namespace wf::json
