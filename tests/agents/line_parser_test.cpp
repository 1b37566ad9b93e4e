#include "agents/line_parser.h"

#include <gtest/gtest.h>

#include "agents/agent_test_support.h"
#include "platform/line_splitter.h"

namespace wf {
namespace {

// Reads "n" through Long and "obj"."x" as a string member: enough to show the base's handling.
class ProbeParser final : public LineParserBase {
 protected:
  void Handle(const json::Value& root, std::vector<SessionEvent>& out) override {
    out.push_back(AssistantText{.Text = "first"});
    sessionId_ = "seen";
    if (const json::Value* obj = Member(root, "obj"))
      out.push_back(AssistantText{.Text = StringMember(*obj, "x").value_or("-")});
  }
};

SessionEvent Unparsed(std::string text) {
  return RunnerNotice{.Level = "unparsed", .Text = text};
}

TEST(LineParserTest, LinesThatAreNotObjects) {
  std::string longLine(1000, 'x');
  struct Case {
    std::string line;
    std::vector<SessionEvent> expected;
  } cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"not json", {Unparsed("not json")}},
      {"[1,2]", {Unparsed("[1,2]")}},
      {"42", {Unparsed("42")}},
      {"null", {Unparsed("null")}},
      {"{\"a\":1,}", {Unparsed("{\"a\":1,}")}},
      {longLine, {Unparsed(std::string(400, 'x') + "\u2026")}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", {AssistantText{.Text = "first"}}},
  };
  for (const auto& c : cases) {
    ProbeParser parser;
    EXPECT_EQ(parser.Parse(c.line), c.expected) << c.line.substr(0, 40);
  }
}

TEST(LineParserTest, TooDeepNestingIsUnparsed) {
  std::string deep = "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}";
  ProbeParser parser;
  auto events = parser.Parse(deep);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].As<RunnerNotice>()->Level, "unparsed");
}

TEST(LineParserTest, WrongKindDropsTheLineEventsButKeepsState) {
  ProbeParser parser;
  std::string line = R"({"obj":"text","pad":")" + std::string(400, 'p') + "\"}";
  auto events = parser.Parse(line);
  ASSERT_EQ(events.size(), 1u);
  const auto* notice = events[0].As<RunnerNotice>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->Level, "unparsed");
  EXPECT_EQ(notice->Text, "The JSON value should be an object, but it is text.: " +
                              line.substr(0, 300) + "\u2026");
  EXPECT_EQ(parser.SessionId(), "seen");

  EXPECT_EQ(
      parser.Parse(R"({"obj":{"x":"y"}})"),
      (std::vector<SessionEvent>{AssistantText{.Text = "first"}, AssistantText{.Text = "y"}}));
}

TEST(LineParserTest, SalvageCutLine) {
  const std::string m(kLineTruncatedMarker);
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> expected;
  } cases[] = {
      {"not cut", R"({"a":"b"})", std::nullopt},
      {"string value keeps its text and the mark", R"({"a":{"t":"abc)" + m,
       R"({"a":{"t":"abc)" + m + R"("}})"},
      {"string in an array", R"({"a":["x","yz)" + m, R"({"a":["x","yz)" + m + R"("]})"},
      {"cut member name is dropped", R"({"a":1,"lon)" + m, R"({"a":1})"},
      {"name without a value is dropped", R"({"a":1,"b":)" + m, R"({"a":1})"},
      {"cut number is dropped", R"({"a":[1,22)" + m, R"({"a":[1]})"},
      {"cut literal is dropped", R"({"a":tr)" + m, R"({})"},
      {"half an escape is dropped", R"({"a":"x\u00)" + m, R"({"a":"x)" + m + R"("})"},
      {"backslash at the cut is dropped", R"({"a":"x\)" + m, R"({"a":"x)" + m + R"("})"},
      {"a lone high surrogate is dropped", R"({"a":"x\uD83D)" + m, R"({"a":"x)" + m + R"("})"},
      {"escaped quote stays inside", R"({"a":"say \"hi)" + m, R"({"a":"say \"hi)" + m + R"("})"},
      {"nothing but a brace", "{" + m, "{}"},
      {"not JSON at all", "hello" + m, std::nullopt},
      {"bare string", R"("abc)" + m, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LineParserBase::SalvageCutLine(c.line), c.expected) << c.name;
}

TEST(LineParserTest, MakeResultCutsAtTwoThousandUnits) {
  auto exact = LineParserBase::MakeResult("t", false, std::string(2000, 'a'));
  EXPECT_EQ(exact.Preview, std::string(2000, 'a'));
  EXPECT_FALSE(exact.Truncated);
  EXPECT_FALSE(exact.FullText);

  auto longer = LineParserBase::MakeResult("t", true, std::string(2001, 'a'));
  EXPECT_EQ(longer.Preview, std::string(2000, 'a') + "\u2026");
  EXPECT_TRUE(longer.Truncated);
  EXPECT_TRUE(longer.IsError);
  EXPECT_EQ(longer.FullText, std::string(2001, 'a'));
  EXPECT_FALSE(longer.SpillPath);

  // Counted in UTF-16 units: an emoji is two, and a pair is never split.
  std::string emoji = "\U0001F600";
  std::string text = "a";
  for (int i = 0; i < 1000; ++i)
    text += emoji;
  auto cut = LineParserBase::MakeResult("t", false, text);
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.Preview, "a" + text.substr(1, 999 * 4) + "\u2026");
}

TEST(LineParserTest, TextOfAndLong) {
  auto doc = json::Document::Parse(
      R"({"parts":[{"text":"a"},{"type":"image"},"b",3,null],"t":true,"f":false,"n":12.50,)"
      R"("s":"plain","z":null,"o":{ "k" : [1, 2] },"i":12,"is":"12","h":1.5,"big":1e400,)"
      R"("huge":123456789012345678901234567890,"neg":-7})");
  const auto& root = doc.Root();
  EXPECT_EQ(LineParserBase::TextOf(root["parts"]), "a\n{\"type\":\"image\"}\nb\n3\n");
  EXPECT_EQ(LineParserBase::TextOf(root["t"]), "True");
  EXPECT_EQ(LineParserBase::TextOf(root["f"]), "False");
  EXPECT_EQ(LineParserBase::TextOf(root["n"]), "12.50");
  EXPECT_EQ(LineParserBase::TextOf(root["s"]), "plain");
  EXPECT_EQ(LineParserBase::TextOf(root["z"]), "");
  EXPECT_EQ(LineParserBase::TextOf(root["o"]), R"({ "k" : [1, 2] })");

  EXPECT_EQ(LineParserBase::Long(root, "i"), 12);
  EXPECT_EQ(LineParserBase::Long(root, "neg"), -7);
  for (auto name : {"is", "h", "big", "huge", "missing", "z"})
    EXPECT_EQ(LineParserBase::Long(root, name), 0) << name;
  EXPECT_THROW(LineParserBase::Long(root["s"], "x"), ReadFault);
}

TEST(LineParserTest, WriteInputIsCompactAndEscaped) {
  EXPECT_EQ(LineParserBase::WriteInput({{"command", std::string("echo \"<hi>\" & ü")}}),
            R"({"command":"echo \u0022\u003Chi\u003E\u0022 \u0026 \u00FC"})");
  EXPECT_EQ(LineParserBase::WriteInput({{"query", std::nullopt}}), R"({"query":null})");
}

}  // namespace
}  // namespace wf
