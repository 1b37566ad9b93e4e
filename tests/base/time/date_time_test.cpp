/*
 * Checks time spans, instants with an offset, their text forms and the clocks. Instants are mostly
 * built by At from civil fields and then formatted, parsed or compared. Plain equality looks at
 * the instant alone, so tests that care about the offset use EqualsExact. The local zone comes
 * from the TZ variable, which belongs to the whole process; ScopedTimeZone sets it for a block and
 * restores it.
 */
#include "base/time/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace wf {
namespace {

// A tick is 100 nanoseconds: 1.5 seconds are 15,000,000 ticks in the tests below.
constexpr int64_t kTicksPerSecond = TimeSpan::TicksPerSecond;

// The fields are wall-clock time at the given offset, which is in minutes; fraction is in ticks.
// Hour 10 with offset 420 is therefore the instant 03:00 UTC. Bad fields fail the test, and the
// fallback value avoids reading an empty optional.
DateTimeOffset At(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s,
                  int64_t fraction = 0, int32_t offset = 0) {
  const auto value = DateTimeOffset::FromCivil({y, mo, d, h, mi, s, fraction}, offset);
  EXPECT_TRUE(value.has_value());
  return value.value_or(DateTimeOffset{});
}

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid once the environment changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was not set is removed again, not set to empty text. The tzset call that
    // follows makes the C library take up the restored zone.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeSpanTest, ConstantFormRoundTrips) {
  const struct {
    int64_t Ticks;
    const char* Text;
  } cases[] = {
      {0, "00:00:00"},
      {20 * TimeSpan::TicksPerMinute, "00:20:00"},
      {25 * TimeSpan::TicksPerHour, "1.01:00:00"},
      {TimeSpan::TicksPerDay, "1.00:00:00"},
      {15 * kTicksPerSecond / 10, "00:00:01.5000000"},
      {-15 * kTicksPerSecond / 10, "-00:00:01.5000000"},
      {1, "00:00:00.0000001"},
      {-(2 * TimeSpan::TicksPerDay + 3 * TimeSpan::TicksPerHour), "-2.03:00:00"},
      {INT64_MAX, "10675199.02:48:05.4775807"},
      {INT64_MIN, "-10675199.02:48:05.4775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatConstant(TimeSpan{c.Ticks}), c.Text);
    EXPECT_EQ(ParseConstant(c.Text), TimeSpan{c.Ticks}) << c.Text;
  }
}

TEST(TimeSpanTest, ParseConstantAcceptsShortFormsAndRefusesTheRest) {
  EXPECT_EQ(ParseConstant("00:20"), TimeSpan::FromMinutes(20));
  EXPECT_EQ(ParseConstant("1:02:03"), TimeSpan::FromSeconds(3723));
  EXPECT_EQ(ParseConstant("00:00:00.5"), TimeSpan::FromMilliseconds(500));
  // Hours stop at 23 unless a day part carries the rest, and nothing may stand around the text.
  // 10675199.02:48:05.4775808 is one tick above the largest span; the same digits with a minus
  // sign are the smallest one and are valid.
  for (const char* bad : {"",
                          "-",
                          "1",
                          "1.",
                          "24:00:00",
                          "00:60:00",
                          "00:00:60",
                          "00:00:00.",
                          "00:00:00.12345678",
                          " 00:00:00",
                          "00:00:00 ",
                          "100:00:00",
                          "--1:00:00",
                          "+00:00:00",
                          "1.2.03:00:00",
                          "00:00:00Z",
                          "10675199.02:48:05.4775808",
                          "10675200.00:00:00",
                          "99999999.00:00:00",
                          "a:00:00"}) {
    EXPECT_FALSE(ParseConstant(bad).has_value()) << bad;
  }
}

TEST(TimeSpanTest, UnitsAndConversions) {
  EXPECT_EQ(TimeSpan::FromDays(1), TimeSpan::FromHours(24));
  EXPECT_EQ(TimeSpan::FromSeconds(1.5).Ticks, 15'000'000);
  // 0.00005 ms is 50 ns, half a tick, and is rounded up to one.
  EXPECT_EQ(TimeSpan::FromMilliseconds(0.00005).Ticks, 1);  // rounds to the nearest tick
  EXPECT_DOUBLE_EQ(TimeSpan::FromMinutes(3).TotalSeconds(), 180.0);
  EXPECT_DOUBLE_EQ(TimeSpan{5}.TotalMilliseconds(), 0.0005);
  EXPECT_EQ(TimeSpan::FromSeconds(2).ToChrono(), std::chrono::seconds(2));
  // INT64_MAX ticks times 100 does not fit in 64 bits of nanoseconds, so the conversion stops at
  // the maximum instead of wrapping.
  EXPECT_EQ(TimeSpan{INT64_MAX}.ToChrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(TimeSpan::FromChrono(std::chrono::milliseconds(250)), TimeSpan::FromMilliseconds(250));
  EXPECT_LT(TimeSpan::FromSeconds(-1), TimeSpan{});
}

TEST(DateTimeOffsetTest, IsoFormRoundTrips) {
  // Trailing zeros of the fraction are dropped: 1,200,000 ticks are written as .12. A whole second
  // has no fraction at all.
  const struct {
    DateTimeOffset Value;
    const char* Text;
  } cases[] = {
      {DateTimeOffset{}, "0001-01-01T00:00:00+00:00"},
      {DateTimeOffset::FromUnixMilliseconds(0), "1970-01-01T00:00:00+00:00"},
      {At(2024, 2, 29, 13, 45, 30, 1'200'000, 7 * 60), "2024-02-29T13:45:30.12+07:00"},
      {At(2024, 12, 31, 23, 59, 59, 1, -(5 * 60 + 30)), "2024-12-31T23:59:59.0000001-05:30"},
      {At(2000, 1, 1, 0, 0, 0, 9'999'999), "2000-01-01T00:00:00.9999999+00:00"},
      {DateTimeOffset{DateTimeOffset::MaxTicks, 0}, "9999-12-31T23:59:59.9999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIso(c.Value), c.Text);
    const auto parsed = ParseIso(c.Text);
    ASSERT_TRUE(parsed.has_value()) << c.Text;
    // Plain equality would accept a parse that lost the offset but kept the instant.
    EXPECT_TRUE(parsed->EqualsExact(c.Value)) << c.Text;
  }
}

TEST(DateTimeOffsetTest, ParseIsoOtherForms) {
  const DateTimeOffset expected = At(2024, 5, 6, 7, 8, 9, 0, 0);
  EXPECT_TRUE(ParseIso("2024-05-06T07:08:09Z")->EqualsExact(expected));
  // 14:08:09 at +07:00 is 07:08:09 UTC. ToOffset changes the offset and keeps the instant, so both
  // sides agree in full.
  EXPECT_TRUE(ParseIso("2024-05-06T14:08:09+0700")->EqualsExact(expected.ToOffset(420)));
  EXPECT_TRUE(ParseIso("2024-05-06T14:08:09+07")->EqualsExact(expected.ToOffset(420)));
  EXPECT_TRUE(ParseIso("2024-05-06T07:08Z")->EqualsExact(At(2024, 5, 6, 7, 8, 0)));
  // Digits beyond the seventh are dropped.
  EXPECT_EQ(ParseIso("2024-05-06T07:08:09.123456789Z")->Civil().FractionTicks, 1'234'567);
  EXPECT_EQ(ParseIso("2024-05-06T07:08:09.5Z")->Civil().FractionTicks, 5'000'000);

  // Fields have fixed widths and real calendar limits: 2023-02-29 fails while 2024-02-29 is
  // accepted elsewhere. The offset is limited as well, and nothing may follow it.
  for (const char* bad :
       {"", "2024", "2024-1-01T00:00:00Z", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00+15:00", "2024-01-01T00:00:00+01:60", "2024-01-01T00:00:00Zx",
        " 2024-01-01T00:00:00Z", "2024-01-01T00:00:00+1", "2024-01-01T", "0000-01-01T00:00:00Z",
        // The instant would fall before the year 1.
        "0001-01-01T00:00:00+01:00"}) {
    EXPECT_FALSE(ParseIso(bad).has_value()) << bad;
  }
}

TEST(DateTimeOffsetTest, WithoutOffsetTakesTheLocalZone) {
  {
    const ScopedTimeZone tz("ICT-7");
    const auto parsed = ParseIso("2024-01-01T10:00:00");
    ASSERT_TRUE(parsed.has_value());
    // The sign in a TZ string is the reverse of the usual one: ICT-7 lies seven hours ahead of
    // UTC, so 10:00 local is 03:00 UTC.
    EXPECT_EQ(parsed->OffsetMinutes, 420);
    EXPECT_EQ(*parsed, At(2024, 1, 1, 3, 0, 0));
    EXPECT_EQ(ParseIso("2024-01-01")->OffsetMinutes, 420);
  }
  {
    // A zone with daylight saving time: the offset follows the date.
    const ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    // Five hours behind UTC in winter and four in summer; the rule in the zone string moves the
    // clock in March and November.
    EXPECT_EQ(ParseIso("2024-01-15T12:00:00")->OffsetMinutes, -300);
    EXPECT_EQ(ParseIso("2024-07-15T12:00:00")->OffsetMinutes, -240);
    EXPECT_EQ(LocalOffsetMinutes(At(2024, 7, 15, 16, 0, 0).UtcTicks()), -240);
    // 16:00 UTC less the four summer hours gives 12:00.
    EXPECT_EQ(FormatLocal(At(2024, 7, 15, 16, 0, 0), "yyyyMMdd-HHmmss"), "20240715-120000");
    EXPECT_EQ(At(2024, 1, 15, 17, 0, 0).ToLocal().OffsetMinutes, -300);
  }
}

TEST(DateTimeOffsetTest, EqualityAndOrderByInstant) {
  const DateTimeOffset a = At(2024, 3, 1, 10, 0, 0, 0, 420);
  const DateTimeOffset b = At(2024, 3, 1, 3, 0, 0, 0, 0);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.EqualsExact(b));
  EXPECT_TRUE(a.ToOffset(0).EqualsExact(b));
  EXPECT_LT(At(2024, 3, 1, 9, 0, 0, 0, 420), b);  // 02:00Z
  EXPECT_GT(At(2024, 3, 1, 3, 0, 0, 0, -60), b);  // 04:00Z
  // 09:30 at +07:00 is 02:30 UTC, half an hour before b. Subtraction works on instants, so the
  // differing offsets do not matter.
  EXPECT_EQ(b - At(2024, 3, 1, 9, 30, 0, 0, 420), TimeSpan::FromMinutes(30));
  EXPECT_EQ(b.Add(TimeSpan::FromDays(1)), At(2024, 3, 2, 3, 0, 0));
  EXPECT_EQ(DateTimeOffset{}, DateTimeOffset::FromUtcTicks(0));
}

TEST(DateTimeOffsetTest, UnixTimeAndCivilParts) {
  const DateTimeOffset t = DateTimeOffset::FromUnixMilliseconds(1'709'287'200'123, 60);
  EXPECT_EQ(t.ToUnixMilliseconds(), 1'709'287'200'123);
  EXPECT_EQ(t.ToUnixSeconds(), 1'709'287'200);
  EXPECT_EQ(FormatIso(t), "2024-03-01T11:00:00.123+01:00");
  // Before 1970 the Unix values round down, as a Unix time does.
  EXPECT_EQ(DateTimeOffset::FromUnixTicks(-1).ToUnixMilliseconds(), -1);
  EXPECT_EQ(DateTimeOffset::FromSystemTime(t.ToSystemTime()), t);
  // Year 1 lies before the earliest time the system clock type can hold, so the result is held at
  // its minimum.
  EXPECT_EQ(DateTimeOffset{}.ToSystemTime(), std::chrono::system_clock::time_point::min());
  EXPECT_EQ(t.Civil(), (CivilTime{2024, 3, 1, 11, 0, 0, 1'230'000}));
  // 2000 is divisible by 400 and is a leap year; 1900 is divisible by 100 but not by 400 and is
  // not.
  EXPECT_TRUE(DateTimeOffset::FromCivil({2000, 2, 29}).has_value());
  EXPECT_FALSE(DateTimeOffset::FromCivil({1900, 2, 29}).has_value());
  EXPECT_FALSE(DateTimeOffset::FromCivil({2024, 1, 1}, 15 * 60).has_value());
}

TEST(DateTimeOffsetTest, CustomPatterns) {
  const DateTimeOffset t = At(2024, 2, 29, 15, 4, 5, 1'200'000, 7 * 60);
  // Text in single quotes or after a backslash is copied literally. A run of f keeps trailing
  // zeros and F drops them: the same 1,200,000 ticks give .120 and .12. A lower-case h counts
  // twelve hours, so 15 becomes 3.
  const struct {
    const char* Pattern;
    const char* Text;
  } cases[] = {
      {"yyyyMMdd-HHmmss", "20240229-150405"},
      {"ddd, dd MMM yyyy HH':'mm':'ss 'GMT'", "Thu, 29 Feb 2024 15:04:05 GMT"},
      {"dddd d MMMM yy", "Thursday 29 February 24"},
      {"h:mm tt", "3:04 PM"},
      {"HH:mm:ss.fff zzz", "15:04:05.120 +07:00"},
      {"ss.FFFFFFF", "05.12"},
      {"\\y\\e\\s yyyy", "yes 2024"},
      {"z|zz|K", "+7|+07|+07:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Format(t, c.Pattern), c.Text) << c.Pattern;
  // An empty F part takes its point with it.
  EXPECT_EQ(Format(At(2024, 1, 1, 0, 0, 7), "ss.FFF"), "07");
  EXPECT_EQ(Format(DateTimeOffset{}, "dddd"), "Monday");
  // The hour after midnight is 12 AM on a twelve-hour clock, not 0.
  EXPECT_EQ(Format(At(2024, 1, 1, 0, 30, 0), "hh:mm tt"), "12:30 AM");
  // The value is printed with its own offset and is not converted to the zone of the machine.
  EXPECT_EQ(FormatLocalGeneral(At(2026, 12, 17, 19, 31, 8)), "2026-12-17 19:31:08 +00:00");
  EXPECT_EQ(FormatLocalGeneral(t), "2024-02-29 15:04:05 +07:00");
}

TEST(ClockTest, ManualClockIsSettableAndThreadSafe) {
  ManualClock clock(At(2025, 1, 1, 0, 0, 0), 7 * 60);
  EXPECT_EQ(clock.UtcNow(), At(2025, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.UtcNow().OffsetMinutes, 0);
  EXPECT_TRUE(clock.LocalNow().EqualsExact(At(2025, 1, 1, 7, 0, 0, 0, 420)));
  EXPECT_EQ(Format(clock.LocalNow(), "yyyyMMdd-HHmmss"), "20250101-070000");

  std::vector<std::thread> threads;
  // Four threads add 1000 steps of 1 ms each, which makes 4 seconds. If two threads read the same
  // old time, one step would be lost and the total would fall short.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k)
        clock.Advance(TimeSpan::FromMilliseconds(1));
    });
  }
  // The threads must have finished before the clock is read, and a std::thread destroyed while
  // still joinable ends the program.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(clock.UtcNow() - At(2025, 1, 1, 0, 0, 0), TimeSpan::FromSeconds(4));

  clock.Set(At(2030, 6, 1, 12, 0, 0, 0, 120));
  // Set accepts any offset, but UtcNow reports at offset zero: 12:00 at +02:00 comes back as
  // 10:00.
  EXPECT_TRUE(clock.UtcNow().EqualsExact(At(2030, 6, 1, 10, 0, 0)));
}

TEST(ClockTest, SystemClockTracksTheSystemTime) {
  // The reading is enclosed between two readings of the system clock, so no tolerance is needed.
  // Setting the machine's clock back in between would break the order.
  const auto before = std::chrono::system_clock::now();
  const DateTimeOffset now = SystemClock::Instance().UtcNow();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.OffsetMinutes, 0);
  EXPECT_GE(now, DateTimeOffset::FromSystemTime(before));
  EXPECT_LE(now, DateTimeOffset::FromSystemTime(after));
  EXPECT_EQ(SystemClock::Instance().LocalNow().OffsetMinutes,
            LocalOffsetMinutes(SystemClock::Instance().UtcNow().UtcTicks()));
}

}  // namespace
}  // namespace wf
