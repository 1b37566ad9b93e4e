/*
 * Checks how session events turn into log lines and back: one JSON object per line, the kind
 * first, then the event's own members, then seq, ts and turn, closed by CR LF. Text goes through
 * SplitLines and ReadEventLine into a SessionEvent, and through WriteEventLine or AppendEventLine
 * back to text, so most tests compare the two ends of that path. Expected text is spelled out byte
 * for byte, which makes member order, escaping and null handling part of the format. The later
 * tests cover helpers that cut long text by UTF-16 units and the JSON form of a job's spec. The
 * tests share no state and can run in any order.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

namespace wf {
namespace {

// Binary mode keeps the CR LF line ends as they are on disk, which the byte comparison of the
// fixture relies on. A file that cannot be opened gives an empty string and no error, so the
// caller has to check for that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The offset changes only how the instant is shown, not the instant itself: At(s, 120) and At(s)
// name the same moment.
DateTimeOffset At(int64_t unixSeconds, int32_t offsetMinutes = 0) {
  return DateTimeOffset::FromUnixSeconds(unixSeconds, offsetMinutes);
}

// The fixture has to hold at least one line of each kind, numbered from 1 without gaps, and
// already be in the exact form the writer produces. Adding an event kind therefore also means
// adding a line to session.jsonl.
TEST(SessionEventLog, FixtureOfAllKindsReadsAndWritesBackByteForByte) {
  const std::string text = ReadFile(std::string(WF_FIXTURES_DIR) + "/core/session.jsonl");
  // Without this check a missing fixture would skip the loop, and the final text comparison would
  // match empty with empty.
  ASSERT_FALSE(text.empty());
  std::string written;
  // Holds the variant index of each event read. A set ignores repeats, so its size is the number
  // of different kinds seen, however many lines share one.
  std::set<size_t> kinds;
  int64_t lastSeq = 0;
  // The lines are views into text, so text has to stay alive and unchanged for the whole loop.
  for (std::string_view line : SplitLines(text)) {
    auto event = ReadEventLine(line);
    ASSERT_TRUE(event.has_value()) << line;
    kinds.insert(event->Data.index());
    // lastSeq starts at 0, so the first line must carry seq 1; a gap, a repeat or a swap of two
    // lines fails here.
    EXPECT_EQ(event->Seq, lastSeq + 1);
    lastSeq = event->Seq;
    AppendEventLine(written, *event);
    // Reading what was written gives an equal event.
    EXPECT_EQ(ReadEventLine(WriteEventLine(*event)), event);
  }
  EXPECT_EQ(kinds.size(), SessionEventKindCount);
  // This covers what the per-event comparison cannot see, such as member order, number format,
  // escapes and line ends, since two different texts can read as equal events.
  EXPECT_EQ(written, text);
}

TEST(SessionEventLog, TurnStartLineHasKindFirstThenOwnMembersThenBase) {
  SessionEvent ev = TurnStart{.Runner = "codex", .SessionId = "th-1"};
  // A run stamps its own count; the engine the turn; the log the final seq and time.
  SessionEvent fromRun = ev.Stamped(1, At(1'767'225'600));
  // The time given is one second past midnight UTC held at +02:00. ToUtc keeps the instant and
  // sets the offset to zero, which is why the expected ts is 00:00:01+00:00. The second Stamped
  // replaces the run's seq 1 with 5 and leaves turn 2 in place.
  SessionEvent logged = fromRun.WithTurn(2).Stamped(5, At(1'767'225'601, 120).ToUtc());
  EXPECT_EQ(WriteEventLine(logged),
            "{\"kind\":\"turn/start\",\"runner\":\"codex\",\"sessionId\":\"th-1\",\"model\":null,"
            "\"cliVersion\":null,\"seq\":5,\"ts\":\"2026-01-01T00:00:01+00:00\",\"turn\":2}\r\n");
  // Stamping made copies.
  EXPECT_EQ(ev.Seq, 0);
  // The run's copy still has its own seq and turn 0, so the engine and the log can restamp an
  // event without disturbing whoever holds the earlier one.
  EXPECT_EQ(fromRun.Seq, 1);
  EXPECT_EQ(fromRun.Turn, 0);
  EXPECT_EQ(logged.Kind(), "turn/start");
  // As gives a pointer to the data when the kind matches and null otherwise, so it serves as both
  // the test and the access.
  ASSERT_NE(logged.As<TurnStart>(), nullptr);
  EXPECT_EQ(logged.As<TurnStart>()->SessionId, "th-1");
  EXPECT_EQ(logged.As<TurnEnd>(), nullptr);
}

// The log is split at line breaks, so a raw one inside a text would tear an event in two. Escaping
// them keeps one event on one line.
TEST(SessionEventLog, MultiLineTextStaysOnOneLine) {
  SessionEvent ev = AssistantText{.Text = "a\nb\r\nc <d> & \"e\" \xE1\xBA\xBF"};
  std::string line = WriteEventLine(ev);
  // The first LF found is the last byte of the line, so there is no other.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"("a\nb\r\nc \u003Cd\u003E \u0026 \u0022e\u0022 \u1EBF")"),
            std::string::npos);
  EXPECT_EQ(ReadEventLine(line), ev);
}

// One row of the table below. Outcome picks the branch of the switch that judges the row, and that
// decides how Message is used; for NoEvent it is not looked at.
struct LineCase {
  const char* Name;
  std::string Line;
  enum { Reads, NoEvent, JsonError, TypeError } Outcome;
  std::string Message;  // start of the error message, or the line written back for Reads
};

TEST(SessionEventLog, LineCases) {
  // Has its members in the order the writer uses and no line end, so it can serve both as input
  // and as expected output.
  const std::string canonical =
      R"({"kind":"tool/call","id":"t1","name":"Read","input":"{}","seq":3,"ts":"2026-01-01T00:00:00+00:00","turn":1})";
  // Rows fall into lines that read, lines without an event, and two kinds of error. Kind must come
  // first and match in letter case, while the members after it may come in another order.
  // Positions in messages count bytes from 0: in {"kind":"turn/begin" the brace is 0, the name
  // takes 1 to 6, the colon 7, so the bad value is at 8. In the nested rows a null stays null for
  // optional members, but jobId, runner, workspace, inputs and attachments of a spec turn into
  // empty values.
  const LineCase cases[] = {
      {"canonical", canonical, LineCase::Reads, canonical},
      {"members in another order after kind",
       R"({"kind":"tool/call","turn":1,"ts":"2026-01-01T00:00:00Z","input":"{}","seq":3,"name":"Read","id":"t1"})",
       LineCase::Reads, canonical},
      {"extra member dropped",
       R"({"kind":"tool/call","id":"t1","extra":{"deep":[1,2,{"x":null}]},"name":"Read","input":"{}","seq":3,"ts":"2026-01-01T00:00:00+00:00","turn":1})",
       LineCase::Reads, canonical},
      {"LF only", canonical + "\n", LineCase::Reads, canonical},
      {"CR LF", canonical + "\r\n", LineCase::Reads, canonical},
      {"without base members", R"({"kind":"tool/call","id":"t1","name":"Read","input":"{}"})",
       LineCase::Reads,
       R"({"kind":"tool/call","id":"t1","name":"Read","input":"{}","seq":0,"ts":"0001-01-01T00:00:00+00:00","turn":0})"},
      {"base member in another case is not matched",
       R"({"kind":"tool/call","id":"t1","name":"Read","input":"{}","Seq":9})", LineCase::Reads,
       R"({"kind":"tool/call","id":"t1","name":"Read","input":"{}","seq":0,"ts":"0001-01-01T00:00:00+00:00","turn":0})"},
      {"only null", "null", LineCase::NoEvent, ""},
      {"null with line end", "null\r\n", LineCase::NoEvent, ""},
      {"empty", "", LineCase::NoEvent, ""},
      {"blank", " \t \r\n", LineCase::NoEvent, ""},
      {"kind not first", R"({"seq":3,"kind":"tool/call","id":"t1","name":"Read","input":"{}"})",
       LineCase::TypeError,
       "The JSON payload for polymorphic interface or abstract type 'SessionEvent' must specify "
       "a type discriminator. Path: $.seq | LineNumber: 0 | BytePositionInLine: 1."},
      {"no kind", "{}", LineCase::TypeError,
       "The JSON payload for polymorphic interface or abstract type 'SessionEvent' must specify "
       "a type discriminator."},
      {"kind in capitals as member name", R"({"Kind":"tool/call"})", LineCase::TypeError,
       "The JSON payload for polymorphic interface"},
      {"unknown kind", R"({"kind":"turn/begin","seq":1})", LineCase::JsonError,
       "Read unrecognized type discriminator id 'turn/begin'. Path: $.kind | LineNumber: 0 | "
       "BytePositionInLine: 8."},
      {"kind in capitals", R"({"kind":"Turn/Start"})", LineCase::JsonError,
       "Read unrecognized type discriminator id 'Turn/Start'."},
      {"kind as number", R"({"kind":7})", LineCase::JsonError,
       "Read unrecognized type discriminator id '7'."},
      {"not an object", R"(["turn/start"])", LineCase::JsonError,
       "The JSON value could not be converted to an object."},
      {"malformed", R"({"kind":"usage",)", LineCase::JsonError, ""},
      {"null for a number", R"({"kind":"usage","inputTokens":null})", LineCase::JsonError,
       "The JSON value could not be converted to a whole number. Path: $.inputTokens"},
      {"null seq", R"({"kind":"usage","seq":null})", LineCase::JsonError,
       "The JSON value could not be converted to a whole number. Path: $.seq"},
      {"second value on the line", canonical + canonical, LineCase::JsonError, ""},
      {"a tool/call without members keeps them null", R"({"kind":"tool/call"})", LineCase::Reads,
       R"({"kind":"tool/call","id":null,"name":null,"input":null,"seq":0,"ts":"0001-01-01T00:00:00+00:00","turn":0})"},
      {"a null runner stays null",
       R"({"kind":"turn/start","runner":null,"sessionId":"s","model":null,"cliVersion":null,"seq":2,"ts":"2026-01-01T00:00:00+00:00","turn":1})",
       LineCase::Reads,
       R"({"kind":"turn/start","runner":null,"sessionId":"s","model":null,"cliVersion":null,"seq":2,"ts":"2026-01-01T00:00:00+00:00","turn":1})"},
      {"null file names and lists stay null",
       R"({"kind":"version/saved","version":1,"path":null,"files":[null,"a"],"seq":3,"ts":"2026-01-01T00:00:00+00:00","turn":0})",
       LineCase::Reads,
       R"({"kind":"version/saved","version":1,"path":null,"files":[null,"a"],"seq":3,"ts":"2026-01-01T00:00:00+00:00","turn":0})"},
      {"a null list of records stays null",
       R"({"kind":"preflight/checked","dependencies":null,"ok":true,"seq":4,"ts":"2026-01-01T00:00:00+00:00","turn":1})",
       LineCase::Reads,
       R"({"kind":"preflight/checked","dependencies":null,"ok":true,"seq":4,"ts":"2026-01-01T00:00:00+00:00","turn":1})"},
      {"null members of nested records stay null; a null record reads as the empty one",
       R"({"kind":"artifact/validated","artifacts":[null,{"path":null,"type":"image","bytes":1,"width":null,"height":null,"durationSeconds":null,"problems":null,"ok":true}],"ok":false,"manifestNotes":null,"seq":5,"ts":"2026-01-01T00:00:00+00:00","turn":1})",
       LineCase::Reads,
       R"({"kind":"artifact/validated","artifacts":[{"path":null,"type":null,"bytes":0,"width":null,"height":null,"durationSeconds":null,"problems":null,"ok":true},{"path":null,"type":"image","bytes":1,"width":null,"height":null,"durationSeconds":null,"problems":null,"ok":true}],"ok":false,"manifestNotes":null,"seq":5,"ts":"2026-01-01T00:00:00+00:00","turn":1})"},
      {"null members of a spec stay null; never-null ones read as empty",
       R"({"kind":"job/created","spec":{"jobId":null,"skill":null,"prompt":"p","runner":null,"preset":0,"model":null,"inputs":null,"options":{},"attachments":null,"workspace":null,"timeout":"00:20:00","idleTimeout":"00:05:00","maxAutoFixRounds":0,"maxRetries":0,"parentJobId":null,"effort":null},"title":null,"category":null,"seq":1,"ts":"2026-01-01T00:00:00+00:00","turn":0})",
       LineCase::Reads,
       R"({"kind":"job/created","spec":{"jobId":"","skill":null,"prompt":"p","runner":"","preset":0,"model":null,"inputs":{},"options":{},"attachments":[],"workspace":"","timeout":"00:20:00","idleTimeout":"00:05:00","maxAutoFixRounds":0,"maxRetries":0,"parentJobId":null,"effort":null},"title":null,"category":null,"seq":1,"ts":"2026-01-01T00:00:00+00:00","turn":0})"},
      {"a session total is written only when set",
       R"({"kind":"usage","inputTokens":1,"outputTokens":2,"costUsd":0,"cacheReadTokens":0,"cacheWriteTokens":0,"sessionTotal":true,"seq":1,"ts":"2026-01-01T00:00:00+00:00","turn":1})",
       LineCase::Reads,
       R"({"kind":"usage","inputTokens":1,"outputTokens":2,"costUsd":0,"cacheReadTokens":0,"cacheWriteTokens":0,"sessionTotal":true,"seq":1,"ts":"2026-01-01T00:00:00+00:00","turn":1})"},
      {"a cost too small for a double reads as zero",
       R"({"kind":"usage","inputTokens":1,"outputTokens":2,"costUsd":1e-400,"cacheReadTokens":0,"cacheWriteTokens":0,"seq":1,"ts":"2026-01-01T00:00:00+00:00","turn":1})",
       LineCase::Reads,
       R"({"kind":"usage","inputTokens":1,"outputTokens":2,"costUsd":0,"cacheReadTokens":0,"cacheWriteTokens":0,"seq":1,"ts":"2026-01-01T00:00:00+00:00","turn":1})"},
      {"a byte-order mark before a line", "\xEF\xBB\xBF" + canonical, LineCase::JsonError, ""},
      {"wrong kind of value in nested spec", R"({"kind":"job/created","spec":{"preset":"Full"}})",
       LineCase::JsonError,
       "The JSON value could not be converted to a whole number. Path: $.spec.preset"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; without it a failure would show only the shared
    // line in the loop.
    SCOPED_TRACE(c.Name);
    switch (c.Outcome) {
      case LineCase::Reads: {
        auto ev = ReadEventLine(c.Line);
        // A failed ASSERT leaves the whole test, so later rows are not run; it is needed because
        // the next line dereferences the event.
        ASSERT_TRUE(ev.has_value());
        // The writer adds CR LF whatever the input ended with, so rows with no line end, LF or CR
        // LF share one expected text.
        EXPECT_EQ(WriteEventLine(*ev), c.Message + "\r\n");
        break;
      }
      case LineCase::NoEvent:
        EXPECT_EQ(ReadEventLine(c.Line), std::nullopt);
        // Both blank lines and a bare null give no event, and IsBlankLine tells them apart. The
        // expected value comes from the row itself: "null\r\n" contains null and must not count as
        // blank, while " \t \r\n" must.
        EXPECT_EQ(IsBlankLine(c.Line), std::string_view(c.Line).find("null") == std::string::npos);
        break;
      case LineCase::JsonError:
        try {
          // The result is dropped because the call has to throw; coming back from it at all is the
          // failure recorded on the next line.
          ReadEventLine(c.Line);
          ADD_FAILURE() << "no error";
        } catch (const json::JsonException& e) {
          // Searching backwards from position 0 can match only at the start, so this is a prefix
          // test. A row with an empty Message accepts whatever text the error has and checks just
          // its type.
          EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << e.what();
        }
        break;
      case LineCase::TypeError:
        try {
          ReadEventLine(c.Line);
          ADD_FAILURE() << "no error";
        } catch (const json::TypeException& e) {
          // A missing or late kind raises TypeException, whereas a kind that is present but
          // unknown raises JsonException, so callers can tell the two cases apart.
          EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << e.what();
        }
        break;
    }
  }
}

// An agent's own kind of tool travels after the input and is left out when the agent names none.
TEST(SessionEventLog, ToolKindIsKeptAndOmittedWhenAbsent) {
  const std::string line =
      R"({"kind":"tool/call","id":"t1","name":"Run ls","input":"{}","toolKind":"execute","seq":3,"ts":"2026-01-01T00:00:00+00:00","turn":1})";
  auto ev = ReadEventLine(line);
  ASSERT_TRUE(ev.has_value());
  ASSERT_NE(ev->As<ToolCall>(), nullptr);
  // The member is called Kind in the struct but toolKind in the text, where the name kind is
  // already taken by the event's discriminator.
  EXPECT_EQ(ev->As<ToolCall>()->Kind, "execute");
  EXPECT_EQ(WriteEventLine(*ev), line + "\r\n");
  auto plain = ReadEventLine(R"({"kind":"tool/call","id":"t1","name":"Read","input":"{}"})");
  ASSERT_TRUE(plain.has_value());
  // An absent tool kind leaves the member out altogether, unlike model in turn/start, which is
  // written as null.
  EXPECT_EQ(WriteEventLine(*plain).find("toolKind"), std::string::npos);
}

TEST(SessionEventLog, SplitLinesKeepsBlankLinesForNumbering) {
  // LF, CR and CR LF each end a line, and CR LF counts as one end. The input therefore gives seven
  // entries, two of them empty; dropping those would shift the numbers of the lines after them.
  auto lines = SplitLines("a\r\nb\n\nc\rd\r\n\r\ne");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "b", "", "c", "d", "", "e"}));
  EXPECT_TRUE(SplitLines("").empty());
  // A line end closes the line before it and does not open a new one, so the result has one entry
  // and not two.
  EXPECT_EQ(SplitLines("x\r\n"), std::vector<std::string_view>{"x"});
}

// Lines that lack members still read, and the gaps take the values of a default-built struct.
// Members declared optional come back unset.
TEST(SessionEventLog, AbsentMembersReadAsEmptyValues) {
  auto end = ReadEventLine(R"({"kind":"turn/end"})");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end->As<TurnEnd>(), TurnEnd{});  // Stop Completed, Error null
  auto usage =
      ReadEventLine(R"({"kind":"usage","inputTokens":10,"outputTokens":2,"costUsd":null})");
  ASSERT_TRUE(usage);
  // A null costUsd is accepted and equals leaving it out, while a null inputTokens is refused in
  // the table above.
  EXPECT_EQ(*usage->As<Usage>(), (Usage{.InputTokens = 10, .OutputTokens = 2}));
  auto decided = ReadEventLine(R"({"kind":"approval/decided","id":"ap-1"})");
  // A missing enum member takes a definite value, here AllowedOnce and below Queued, so the event
  // alone does not show whether the line named it.
  EXPECT_EQ(decided->As<ApprovalDecided>()->Outcome, ApprovalOutcome::AllowedOnce);
  auto finished = ReadEventLine(R"({"kind":"job/finished"})");
  EXPECT_EQ(finished->As<JobFinished>()->Status, JobStatus::Queued);
  auto settings = ReadEventLine(R"({"kind":"job/settings","model":"m"})");
  EXPECT_EQ(settings->As<JobSettingsChanged>()->Runner, std::nullopt);
  auto created = ReadEventLine(R"({"kind":"job/created","title":"t"})");
  EXPECT_EQ(created->As<JobCreated>()->Spec, std::nullopt);
  EXPECT_EQ(created->As<JobCreated>()->Category, std::nullopt);
  // A value outside the declared members survives a round trip as its number.
  auto odd = ReadEventLine(R"({"kind":"job/finished","status":9})");
  EXPECT_NE(WriteEventLine(*odd).find(R"("status":9,)"), std::string::npos);
}

// A turn whose tool spent its own retries says so in the log; every other turn/end line stays as
// it was, without the member.
TEST(SessionEventLog, RetriesSpentIsWrittenOnlyWhenSet) {
  SessionEvent spent = TurnEnd{.Stop = StopReason::Error,
                               .Error = ErrorKind::RateLimited,
                               .Message = "API Error: Repeated 529 Overloaded errors",
                               .RetriesSpent = true};
  std::string line = WriteEventLine(spent);
  // Pins the place as well as the value: the flag comes after the turn's other members and before
  // seq, where the base members begin.
  EXPECT_NE(line.find(R"("resultText":null,"retriesSpent":true,"seq")"), std::string::npos) << line;
  EXPECT_EQ(*ReadEventLine(line), spent);
  EXPECT_EQ(WriteEventLine(SessionEvent{TurnEnd{}}).find("retriesSpent"), std::string::npos);
}

TEST(SessionEventLog, FullTextNeverLeavesMemory) {
  // 2001 characters is one over the preview limit, the shortest output for which FromOutput fills
  // FullText; with 2000 there would be nothing to leave out.
  ToolResult cut = ToolResult::FromOutput("t1", false, std::string(2001, 'x'));
  SessionEvent ev = cut;
  std::string line = WriteEventLine(ev);
  EXPECT_EQ(line.find("fullText"), std::string::npos);
  auto back = ReadEventLine(line);
  EXPECT_EQ(back->As<ToolResult>()->FullText, std::nullopt);
  // FullText takes part in equality, so an event with cut output does not equal itself after a
  // trip through the log. Code that compares live events with logged ones has to allow for this.
  EXPECT_NE(*back, ev);
  // A fullText member in a line is skipped like any unknown member.
  auto withFull = ReadEventLine(R"({"kind":"tool/result","id":"t","fullText":"secret"})");
  EXPECT_EQ(withFull->As<ToolResult>()->FullText, std::nullopt);
}

TEST(SessionEventLog, EqualityCoversKindBaseMembersAndInstant) {
  SessionEvent call = ToolCall{.Id = "a", .Name = "b", .Input = "c"};
  SessionEvent asked = ApprovalAsked{.Id = "a", .Action = "b", .Detail = "c"};
  // Both events hold the same three strings in the same order, so only the kind can set them
  // apart.
  EXPECT_NE(call, asked);
  EXPECT_EQ(call, SessionEvent(ToolCall{.Id = "a", .Name = "b", .Input = "c"}));
  EXPECT_NE(call, call.WithTurn(1));
  // 10:00 at +07:00 is 03:00 at +00:00.
  SessionEvent utc = call.WithTs(At(1'767'236'400));
  SessionEvent east = call.WithTs(At(1'767'236'400, 7 * 60));
  // Equality looks at the instant and ignores the offset, although the two events can print
  // different ts texts.
  EXPECT_EQ(utc, east);
  // Lists compare by content.
  SessionEvent v1 =
      VersionSaved{.Version = 1, .Path = "versions/v1", .Files = VersionSaved::FileNames{"a.png"}};
  SessionEvent v2 =
      VersionSaved{.Version = 1, .Path = "versions/v1", .Files = VersionSaved::FileNames{"a.png"}};
  EXPECT_EQ(v1, v2);
  // Two NaN costs count as equal; a NaN never equals a number.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // By IEEE rules NaN differs from itself, so a plain comparison of doubles would make an event
  // unequal to its own copy. The comparison has to treat this case on its own.
  EXPECT_EQ(SessionEvent(Usage{.CostUsd = nan}), SessionEvent(Usage{.CostUsd = nan}));
  EXPECT_NE(SessionEvent(Usage{.CostUsd = nan}), SessionEvent(Usage{.CostUsd = 0.0}));
  // An unset cost is a third state, equal to neither NaN nor a number.
  EXPECT_NE(SessionEvent(Usage{.CostUsd = nan}), SessionEvent(Usage{}));
  EXPECT_EQ(ArtifactFacts{.DurationSeconds = nan}, ArtifactFacts{.DurationSeconds = nan});
}

// An event inside an array has the same text as on its own line, minus the line end, so one form
// serves both the log and JSON lists.
TEST(SessionEventLog, ArrayOfEventsWritesElementsLikeLines) {
  std::vector<SessionEvent> events = {SessionEvent(RunnerNotice{.Level = "info", .Text = "hi"}),
                                      SessionEvent(JobFinished{.Status = JobStatus::Completed})};
  std::string json = json::ToJson(events);
  std::string expected = "[" + WriteEventLine(events[0]);
  // Drops the two bytes CR LF that WriteEventLine adds, since they may not appear between array
  // elements here.
  expected.resize(expected.size() - 2);
  expected += "," + WriteEventLine(events[1]);
  expected.resize(expected.size() - 2);
  expected += "]";
  EXPECT_EQ(json, expected);
  EXPECT_EQ(json::FromJson<std::vector<SessionEvent>>(json), events);
}

TEST(SessionEventLog, PrintedFormListsBaseMembersFirst) {
  // WithSeq returns a new event, and seq 7 is what the printed form must open with.
  SessionEvent ev = SessionEvent(JobFinished{.Status = JobStatus::Failed}, 0).WithSeq(7);
  std::string text = json::ToDisplayString(ev);
  EXPECT_EQ(text.rfind("JobFinished { Seq = 7, Ts = ", 0), 0u) << text;
  // The two spaces before the brace come from the unset Message, which prints as nothing. The text
  // of Ts is left out of both checks.
  EXPECT_NE(text.find(", Turn = 0, Status = Failed, Message =  }"), std::string::npos) << text;
}

TEST(ToolResultPreview, CutsAtTwoThousandUtf16UnitsWithoutSplittingPairs) {
  // Exactly 2000 units still fit: the preview is the whole output, nothing is marked as truncated,
  // and FullText stays unset because it would only repeat the preview.
  auto whole = ToolResult::FromOutput("i", true, std::string(2000, 'a'));
  EXPECT_EQ(whole.Preview, std::string(2000, 'a'));
  EXPECT_FALSE(whole.Truncated);
  EXPECT_EQ(whole.FullText, std::nullopt);
  EXPECT_TRUE(whole.IsError);

  auto cut = ToolResult::FromOutput("i", false, std::string(2001, 'a'));
  // The ellipsis is added on top of the limit, so a cut preview can be 2001 units long.
  EXPECT_EQ(cut.Preview, std::string(2000, 'a') + "\xE2\x80\xA6");
  EXPECT_TRUE(cut.Truncated);
  EXPECT_EQ(cut.FullText, std::string(2001, 'a'));

  // An emoji (two UTF-16 units) straddling the limit is left out whole.
  std::string emoji = "\xF0\x9F\x98\x80";
  // The 1999 letters leave room for one unit, but the emoji needs two. Keeping half of a surrogate
  // pair would give text that is not valid UTF-8, so the cut moves back to 1999.
  auto pair = ToolResult::FromOutput("i", false, std::string(1999, 'a') + emoji + "b");
  EXPECT_EQ(pair.Preview, std::string(1999, 'a') + "\xE2\x80\xA6");
  EXPECT_TRUE(pair.Truncated);
}

// The limit of 200 applies to the message alone. The kind's name and the colon in front are not
// counted, so the full reason can be longer.
TEST(RetryReason, NamesTheKindAndCutsTheMessage) {
  EXPECT_EQ(RetryScheduled::ReasonFor(ErrorKind::RateLimited, std::string(200, 'm')),
            "RateLimited: " + std::string(200, 'm'));
  EXPECT_EQ(RetryScheduled::ReasonFor(ErrorKind::ProcessExit, std::string(201, 'm')),
            "ProcessExit: " + std::string(200, 'm') + "\xE2\x80\xA6");
  // A missing message still leaves the colon and the space after the kind.
  EXPECT_EQ(RetryScheduled::ReasonFor(ErrorKind::Unknown, std::nullopt), "Unknown: ");
}

TEST(JobSpecForm, PresetAsNumberTimeSpansAndNullEffort) {
  JobSpec spec{.JobId = "20260101-120000-prompt-a1b2c3",
               .Runner = "fake",
               .Preset = PermissionPreset::Full,
               .Inputs = StringMap{{"k", "v"}},
               .Workspace = "/j/20260101-120000-prompt-a1b2c3",
               .Timeout = TimeSpan::FromMinutes(20),
               .IdleTimeout = TimeSpan::FromMinutes(1440),
               .MaxAutoFixRounds = 0,
               .MaxRetries = 2};
  std::string json = json::ToJson(spec);
  // Unset optional members are written as null, while the maps and lists the spec was built
  // without appear as {} and [].
  EXPECT_EQ(
      json,
      R"({"jobId":"20260101-120000-prompt-a1b2c3","skill":null,"prompt":null,"runner":"fake",)"
      R"("preset":2,"model":null,"inputs":{"k":"v"},"options":{},"attachments":[],)"
      R"("workspace":"/j/20260101-120000-prompt-a1b2c3","timeout":"00:20:00",)"
      R"("idleTimeout":"1.00:00:00","maxAutoFixRounds":0,"maxRetries":2,)"
      R"("parentJobId":null,"effort":null})");
  EXPECT_EQ(json::FromJson<JobSpec>(json), spec);
  EXPECT_EQ(json::FromJson<JobSpec>(R"({"preset":1})")->Preset, PermissionPreset::Standard);
  // A number outside the enum is kept as it is and not refused, so code that switches on Preset
  // has to expect values it does not know.
  EXPECT_EQ(json::FromJson<JobSpec>(R"({"preset":5})")->Preset, static_cast<PermissionPreset>(5));
  // The spec takes the preset as a number only; its name is refused even when it is a valid one.
  EXPECT_THROW(json::FromJson<JobSpec>(R"({"preset":"Full"})"), json::JsonException);
  EXPECT_THROW(json::FromJson<JobSpec>(R"({"timeout":"20 minutes"})"), json::JsonException);
  // A number inside a string: refused by the strict profile, taken by the lenient one.
  EXPECT_THROW(json::FromJson<JobSpec>(R"({"maxRetries":"3"})"), json::JsonException);
  EXPECT_EQ(
      json::FromJson<JobSpec>(R"({"maxRetries":"3"})", json::ReadOptions::Lenient())->MaxRetries,
      3);
}

// The limit is the number of units kept before the ellipsis, and text of exactly that length comes
// back unchanged.
TEST(Ellipsize, CountsUtf16Units) {
  EXPECT_EQ(Ellipsize("abc", 3), "abc");
  EXPECT_EQ(Ellipsize("abcd", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(Ellipsize("", 0), "");
  // "ế" is one unit; a 60-unit title keeps it whole.
  std::string sixty;
  for (int i = 0; i < 60; ++i)
    sixty += "\xE1\xBA\xBF";
  // The title is 180 bytes but 60 units; counting bytes would cut it after 20 characters.
  EXPECT_EQ(Ellipsize(sixty, 60), sixty);
  EXPECT_EQ(Ellipsize(sixty + "x", 60), sixty + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace wf
