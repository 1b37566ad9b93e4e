/*
 * Turns 100-nanosecond tick counts into calendar fields and text and back, and supplies the
 * current time from the system or from a clock set by hand. Day counts link the parts: formatting
 * splits ticks into a day number and a time of day and then finds the date, while parsing fills a
 * CivilTime that FromCivil validates and turns into ticks. Malformed or out-of-range text gives
 * nullopt, and conversions to chrono types saturate at their limits. State is small: a date cached
 * per thread for ISO output, a one-time time zone setup, and the manual clock's fields, which its
 * mutex guards.
 */
#include "base/time/date_time.h"

#include <cstring>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace wf {
namespace {

// Ticks count from 0001-01-01 but the two civil helpers below count days from 1970-01-01, so this
// is added after DaysFromCivil and subtracted before CivilFromDays.
constexpr int64_t kDaysFrom0001To1970 = 719'162;

// Rounds toward minus infinity, where C++ division truncates toward zero: FloorDiv(-1, 10) is -1,
// not 0. Times before an epoch depend on this to land in the right day or second. b must not be
// zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 155 / 5
  // = 31, May 308 / 5 = 61. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so
  // the result is 584388 + 135080 - 719468 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days.
// Flooring the era keeps doe in 0 to 146096 for negative day numbers too.
void CivilFromDays(int64_t z, int32_t& year, int32_t& month, int32_t& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. With doe 1460, the leap day closing the first
  // four years, (1460 - 1) / 365 gives 3; a plain 1460 / 365 would give 4, one year too many.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they get one year
  // back.
  year = static_cast<int32_t>(yoe + era * 400 + (month <= 2));
}

bool IsLeap(int32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table directly.
int32_t DaysInMonth(int32_t y, int32_t m) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Shared by the From... factories: rounds to the nearest tick, halves away from zero. NaN becomes
// a zero span and values out of range saturate.
TimeSpan FromDouble(double value, int64_t scale) {
  if (std::isnan(value)) return {};
  const double ticks = std::round(value * static_cast<double>(scale));
  // As a double this literal is exactly 2^63, one above the largest int64_t. Casting such a value
  // would be undefined behaviour, so the test has to come before the cast and include equality.
  if (ticks >= 9.2233720368547758e18) return {std::numeric_limits<int64_t>::max()};
  if (ticks <= -9.2233720368547758e18) return {std::numeric_limits<int64_t>::min()};
  return {static_cast<int64_t>(ticks)};
}

// Zero-padded decimal without printf: every event-log line formats a time stamp.
void AppendPadded(std::string& out, int64_t value, int width) {
  char buf[24];
  bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the most negative int64_t, which has no
  // positive counterpart.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int n = 0;
  // The digits come out lowest first and are written back in reverse below. The do-while gives
  // zero its one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The sign is not counted in width: -5 with width 2 gives "-05".
  if (negative) out += '-';
  for (int i = n; i < width; ++i)
    out += '0';
  while (n > 0)
    out += buf[--n];
}

// parts picks the form: for 330 minutes, 1 gives "+5", 2 gives "+05" and 3 or more gives "+05:30".
// The two short forms drop the minutes.
void AppendOffset(std::string& out, int32_t offsetMinutes, int parts) {
  out += offsetMinutes < 0 ? '-' : '+';
  const int32_t abs = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  if (parts == 1) {
    AppendPadded(out, abs / 60, 1);
    return;
  }
  AppendPadded(out, abs / 60, 2);
  if (parts >= 3) {
    out += ':';
    AppendPadded(out, abs % 60, 2);
  }
}

void EnsureTzset() {
  // A function-local static is initialised once even when several threads arrive together. POSIX
  // does not require localtime_r to load the time zone itself, so LocalOffsetMinutes calls this
  // first.
  static const bool done = [] {
    tzset();
    return true;
  }();
  (void)done;
}

// Reads exactly `count` digits at pos.
bool ReadDigits(std::string_view s, size_t& pos, size_t count, int32_t& value) {
  // On failure pos and value stay untouched. Digits that follow the counted ones are not looked
  // at, so callers check what comes next. Callers ask for two or four digits, which cannot
  // overflow v.
  if (pos + count > s.size()) return false;
  int32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  value = v;
  return true;
}

// Reads one to maxCount digits at pos.
bool ReadDigitRun(std::string_view s, size_t& pos, size_t maxCount, int64_t& value) {
  // Unlike ReadDigits, a failed call may leave pos moved, so the caller has to give up on the
  // text.
  size_t start = pos;
  int64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < maxCount) {
    v = v * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos == start) return false;
  if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') return false;  // too many digits
  value = v;
  return true;
}

// Indexed by month minus 1; Format cuts the three-letter forms from these names.
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
// Indexed with Sunday as 0, which the weekday formula in Format relies on.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

}  // namespace

TimeSpan TimeSpan::FromMilliseconds(double v) {
  return FromDouble(v, TicksPerMillisecond);
}
TimeSpan TimeSpan::FromSeconds(double v) {
  return FromDouble(v, TicksPerSecond);
}
TimeSpan TimeSpan::FromMinutes(double v) {
  return FromDouble(v, TicksPerMinute);
}
TimeSpan TimeSpan::FromHours(double v) {
  return FromDouble(v, TicksPerHour);
}
TimeSpan TimeSpan::FromDays(double v) {
  return FromDouble(v, TicksPerDay);
}

std::chrono::nanoseconds TimeSpan::ToChrono() const {
  // A tick is 100 ns, so a larger count would overflow in the multiplication. Spans beyond about
  // 292 years saturate instead.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 100;
  if (Ticks > kLimit) return std::chrono::nanoseconds::max();
  if (Ticks < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(Ticks * 100);
}

// Writes [-][d.]hh:mm:ss[.fffffff]. The day part appears only when nonzero, and a nonzero fraction
// has all seven digits: 90 seconds gives "00:01:30", and a day and a half second gives
// "1.00:00:00.5000000".
std::string FormatConstant(TimeSpan span) {
  std::string out;
  uint64_t mag = static_cast<uint64_t>(span.Ticks);
  if (span.Ticks < 0) {
    out += '-';
    // Unsigned wrap-around gives the right magnitude even for the most negative tick count.
    mag = 0 - mag;
  }
  const uint64_t perDay = TimeSpan::TicksPerDay;
  const uint64_t days = mag / perDay;
  uint64_t rem = mag % perDay;
  if (days > 0) {
    out += std::to_string(days);
    out += '.';
  }
  AppendPadded(out, static_cast<int64_t>(rem / TimeSpan::TicksPerHour), 2);
  rem %= TimeSpan::TicksPerHour;
  out += ':';
  AppendPadded(out, static_cast<int64_t>(rem / TimeSpan::TicksPerMinute), 2);
  rem %= TimeSpan::TicksPerMinute;
  out += ':';
  AppendPadded(out, static_cast<int64_t>(rem / TimeSpan::TicksPerSecond), 2);
  rem %= TimeSpan::TicksPerSecond;
  if (rem != 0) {
    out += '.';
    AppendPadded(out, static_cast<int64_t>(rem), 7);
  }
  return out;
}

// Reads what FormatConstant writes, and also shorter forms: seconds may be left out and a field
// may have a single digit, so "1:30" is one hour and thirty minutes. Hours and minutes are
// required.
std::optional<TimeSpan> ParseConstant(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  int64_t first = 0;
  if (!ReadDigitRun(text, pos, 8, first)) return std::nullopt;
  int64_t days = 0;
  // The first number is taken as hours until a '.' after it shows that it was the day count. That
  // is why up to eight digits are allowed here and the two-digit limit for hours is checked
  // afterwards.
  int64_t hours = first;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    days = first;
    if (!ReadDigitRun(text, pos, 2, hours)) return std::nullopt;
  } else if (pos - (negative ? 1 : 0) > 2) {
    return std::nullopt;  // more than two hour digits without a day part
  }
  int64_t minutes = 0;
  int64_t seconds = 0;
  int64_t fraction = 0;
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  if (!ReadDigitRun(text, pos, 2, minutes)) return std::nullopt;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadDigitRun(text, pos, 2, seconds)) return std::nullopt;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const size_t start = pos;
      if (!ReadDigitRun(text, pos, 7, fraction)) return std::nullopt;
      // Scales a short fraction to ticks: ".5" reads as 5 and gains six zeros, giving 5,000,000
      // ticks, half a second.
      for (size_t n = pos - start; n < 7; ++n)
        fraction *= 10;
    }
  }
  if (pos != text.size()) return std::nullopt;
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  // Eight digits can name more days than a span holds. Bounding them first keeps the unsigned sum
  // below from wrapping, so the exact limit can then be tested on the total.
  if (days > std::numeric_limits<int64_t>::max() / TimeSpan::TicksPerDay) return std::nullopt;
  // Unsigned, so the magnitude of the most negative span still fits.
  const uint64_t total =
      static_cast<uint64_t>(days) * TimeSpan::TicksPerDay +
      static_cast<uint64_t>(hours * TimeSpan::TicksPerHour + minutes * TimeSpan::TicksPerMinute +
                            seconds * TimeSpan::TicksPerSecond + fraction);
  // The negative range reaches one tick further: "-10675199.02:48:05.4775808" is accepted, while
  // the same text without the sign is refused.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (total > limit) return std::nullopt;
  if (negative) return TimeSpan{static_cast<int64_t>(0 - total)};
  return TimeSpan{static_cast<int64_t>(total)};
}

DateTimeOffset DateTimeOffset::FromSystemTime(std::chrono::system_clock::time_point t,
                                              int32_t offsetMinutes) {
  // Floors to whole ticks, so times before 1970 round to the earlier tick: -150 ns becomes -2
  // ticks, not -1.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FromUnixTicks(FloorDiv(ns, 100), offsetMinutes);
}

// The fields are the clock reading at offsetMinutes, not UTC. Hour 24 and second 60 are refused.
std::optional<DateTimeOffset> DateTimeOffset::FromCivil(const CivilTime& c, int32_t offsetMinutes) {
  // The order matters: the month is checked before DaysInMonth uses it as an index.
  if (c.Year < 1 || c.Year > 9999 || c.Month < 1 || c.Month > 12 || c.Day < 1 ||
      c.Day > DaysInMonth(c.Year, c.Month) || c.Hour < 0 || c.Hour > 23 || c.Minute < 0 ||
      c.Minute > 59 || c.Second < 0 || c.Second > 59 || c.FractionTicks < 0 ||
      c.FractionTicks >= TimeSpan::TicksPerSecond || offsetMinutes < -MaxOffsetMinutes ||
      offsetMinutes > MaxOffsetMinutes) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(c.Year, c.Month, c.Day) + kDaysFrom0001To1970;
  const DateTimeOffset result{days * TimeSpan::TicksPerDay + c.Hour * TimeSpan::TicksPerHour +
                                  c.Minute * TimeSpan::TicksPerMinute +
                                  c.Second * TimeSpan::TicksPerSecond + c.FractionTicks,
                              offsetMinutes};
  // Valid fields can still leave the range once the offset is applied: 0001-01-01T00:00 at +01:00
  // lies an hour before tick 0.
  if (result.UtcTicks() < 0 || result.UtcTicks() > MaxTicks) return std::nullopt;
  return result;
}

int64_t DateTimeOffset::ToUnixMilliseconds() const {
  // Floors, so half a millisecond before 1970 gives -1 rather than 0.
  return FloorDiv(UtcTicks() - UnixEpochTicks, TimeSpan::TicksPerMillisecond);
}

int64_t DateTimeOffset::ToUnixSeconds() const {
  return FloorDiv(UtcTicks() - UnixEpochTicks, TimeSpan::TicksPerSecond);
}

std::chrono::system_clock::time_point DateTimeOffset::ToSystemTime() const {
  using TimePoint = std::chrono::system_clock::time_point;
  // The system clock spans only about 292 years either side of 1970 in nanoseconds.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 100;
  const int64_t ticks = UtcTicks() - UnixEpochTicks;
  if (ticks > kLimit) return TimePoint::max();
  if (ticks < -kLimit) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(ticks * 100)));
}

CivilTime DateTimeOffset::Civil() const {
  CivilTime c;
  // Works on Ticks, the clock reading at the value's own offset, not on UtcTicks. Flooring keeps
  // the remainder between zero and one day.
  const int64_t days = FloorDiv(Ticks, TimeSpan::TicksPerDay);
  int64_t rem = Ticks - days * TimeSpan::TicksPerDay;
  CivilFromDays(days - kDaysFrom0001To1970, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int32_t>(rem / TimeSpan::TicksPerHour);
  rem %= TimeSpan::TicksPerHour;
  c.Minute = static_cast<int32_t>(rem / TimeSpan::TicksPerMinute);
  rem %= TimeSpan::TicksPerMinute;
  c.Second = static_cast<int32_t>(rem / TimeSpan::TicksPerSecond);
  c.FractionTicks = rem % TimeSpan::TicksPerSecond;
  return c;
}

DateTimeOffset DateTimeOffset::ToLocal() const {
  // The look-up takes a UTC instant, so UtcTicks is passed rather than the local reading.
  return ToOffset(LocalOffsetMinutes(UtcTicks()));
}

// Offset in force at that UTC instant, so daylight saving is included. tm_gmtoff is in seconds
// east of UTC: 19800 gives 330. Leftover seconds are dropped, and a failed look-up counts as UTC.
int32_t LocalOffsetMinutes(int64_t utcTicks) {
  EnsureTzset();
  const time_t seconds = static_cast<time_t>(
      FloorDiv(utcTicks - DateTimeOffset::UnixEpochTicks, TimeSpan::TicksPerSecond));
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff / 60);
}

std::string FormatIso(const DateTimeOffset& value) {
  char buf[kIsoMaxLength];
  // The buffer gets no terminating zero, so the returned length sets the end of the string.
  return std::string(buf, FormatIsoInto(value, buf));
}

// buf needs room for kIsoMaxLength characters. The longest form, such as
// "2024-01-02T03:04:05.1234567+00:00", takes 33. Returns the number written.
size_t FormatIsoInto(const DateTimeOffset& value, char* buf) {
  // No allocation: every event-log line carries one. Stamps written one after another mostly fall
  // on the same day, so the calendar date of the last day is kept per thread.
  const int64_t days = FloorDiv(value.Ticks, TimeSpan::TicksPerDay);
  int64_t rem = value.Ticks - days * TimeSpan::TicksPerDay;
  // No tick count divides down to this start value, so the first call on a thread always computes
  // the date.
  thread_local int64_t cachedDays = std::numeric_limits<int64_t>::min();
  thread_local CivilTime cachedDate;
  if (days != cachedDays) {
    CivilFromDays(days - kDaysFrom0001To1970, cachedDate.Year, cachedDate.Month, cachedDate.Day);
    cachedDays = days;
  }
  // One 64-bit division for the seconds of the day; the rest fits 32 bits.
  const auto secondOfDay = static_cast<uint32_t>(rem / TimeSpan::TicksPerSecond);
  // Fills in the time on a copy; the cached value serves only for its date.
  CivilTime c = cachedDate;
  c.Hour = static_cast<int32_t>(secondOfDay / 3600);
  c.Minute = static_cast<int32_t>(secondOfDay / 60 % 60);
  c.Second = static_cast<int32_t>(secondOfDay % 60);
  c.FractionTicks = rem - static_cast<int64_t>(secondOfDay) * TimeSpan::TicksPerSecond;
  char* p = buf;
  // Two digits at a time from a table: this runs for every event written.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // v must be 0 to 99, because it picks a pair straight from the table: 7 reads the two characters
  // at index 14, "07".
  auto put2 = [&p](int64_t v) {
    std::memcpy(p, kPairs + 2 * v, 2);
    p += 2;
  };
  // Fills pairs from the right, so width must be even: 2024 with width 4 puts "24" at p + 2, then
  // "20" at p.
  auto put = [&](uint32_t v, int width) {
    for (int i = width - 2; i >= 0; i -= 2) {
      std::memcpy(p + i, kPairs + 2 * (v % 100), 2);
      v /= 100;
    }
    p += width;
  };
  put(static_cast<uint32_t>(c.Year), 4);
  *p++ = '-';
  put2(c.Month);
  *p++ = '-';
  put2(c.Day);
  *p++ = 'T';
  put2(c.Hour);
  *p++ = ':';
  put2(c.Minute);
  *p++ = ':';
  put2(c.Second);
  if (c.FractionTicks != 0) {
    *p++ = '.';
    // Seven digits are an odd number, so the first is written alone and the other six in pairs.
    const auto fraction = static_cast<uint32_t>(c.FractionTicks);
    *p++ = static_cast<char>('0' + fraction / 1'000'000);
    put(fraction % 1'000'000, 6);
    // Half a second is written as ".5000000" and cut back to ".5". A nonzero fraction has a
    // nonzero digit, so the loop stops before it reaches the point.
    while (p[-1] == '0')
      --p;
  }
  const int32_t offset = value.OffsetMinutes;
  *p++ = offset < 0 ? '-' : '+';
  // The sign is written apart from the digits, so an offset of -30 minutes keeps it: "-00:30",
  // although its hour part is 0.
  const int32_t abs = offset < 0 ? -offset : offset;
  put2(abs / 60);
  *p++ = ':';
  put2(abs % 60);
  return static_cast<size_t>(p - buf);
}

// Accepts a date alone, or a date, 'T' and a time with optional seconds, fraction and offset. The
// offset stays empty unless the text names one, which sends the value to the local look-up at the
// end.
std::optional<DateTimeOffset> ParseIso(std::string_view s) {
  size_t pos = 0;
  CivilTime c;
  // Each bounds test must run before the s[pos++] next to it, which both checks the separator and
  // steps over it.
  if (!ReadDigits(s, pos, 4, c.Year) || pos >= s.size() || s[pos++] != '-' ||
      !ReadDigits(s, pos, 2, c.Month) || pos >= s.size() || s[pos++] != '-' ||
      !ReadDigits(s, pos, 2, c.Day)) {
    return std::nullopt;
  }
  std::optional<int32_t> offset;
  if (pos < s.size()) {
    if (s[pos++] != 'T') return std::nullopt;
    if (!ReadDigits(s, pos, 2, c.Hour) || pos >= s.size() || s[pos++] != ':' ||
        !ReadDigits(s, pos, 2, c.Minute)) {
      return std::nullopt;
    }
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadDigits(s, pos, 2, c.Second)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const size_t start = pos;
        int64_t fraction = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits beyond the seventh are read but dropped, not rounded: ".12345678" gives 1234567
          // ticks.
          if (pos - start < 7) fraction = fraction * 10 + (s[pos] - '0');
          ++pos;
        }
        if (pos == start) return std::nullopt;
        for (size_t n = pos - start; n < 7; ++n)
          fraction *= 10;
        c.FractionTicks = fraction;
      }
    }
    if (pos < s.size()) {
      const char sign = s[pos++];
      if (sign == 'Z') {
        offset = 0;
      } else if (sign == '+' || sign == '-') {
        int32_t hours = 0;
        int32_t minutes = 0;
        if (!ReadDigits(s, pos, 2, hours)) return std::nullopt;
        if (pos < s.size()) {
          // The colon is optional, so "+05", "+0530" and "+05:30" are all accepted.
          if (s[pos] == ':') ++pos;
          if (!ReadDigits(s, pos, 2, minutes)) return std::nullopt;
        }
        if (minutes > 59) return std::nullopt;
        // The sign applies to the whole sum, so "-00:30" gives -30 even though its hours are zero.
        offset = (hours * 60 + minutes) * (sign == '-' ? -1 : 1);
        if (*offset > DateTimeOffset::MaxOffsetMinutes ||
            *offset < -DateTimeOffset::MaxOffsetMinutes) {
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  if (offset) return DateTimeOffset::FromCivil(c, *offset);
  // A clock time without an offset is local: find the offset in force at that local time. The
  // second look-up settles the case where the first guess lands on the other side of a change.
  const auto asUtc = DateTimeOffset::FromCivil(c, 0);
  if (!asUtc) return std::nullopt;
  // Reads the clock time as if it were UTC for a first guess. Say a zone goes from +60 to +120 at
  // 01:00 UTC: local 01:30 first finds 120, then 01:30 minus 120 minutes is 23:30 the day before,
  // where the offset is 60, the right one.
  const int32_t guess = LocalOffsetMinutes(asUtc->Ticks);
  const int32_t local =
      LocalOffsetMinutes(asUtc->Ticks - static_cast<int64_t>(guess) * TimeSpan::TicksPerMinute);
  return DateTimeOffset::FromCivil(c, local);
}

// Shows the value at the offset it already carries; nothing is converted here, so callers wanting
// the host's zone use ToLocal first.
std::string FormatLocalGeneral(const DateTimeOffset& value) {
  return Format(value, "yyyy-MM-dd HH:mm:ss zzz");
}

// Walks the pattern in runs of one repeated character, whose length n picks the form: for 2005,
// "yy" gives "05" and "yyyy" gives "2005". Month and day names are always English.
std::string Format(const DateTimeOffset& value, std::string_view pattern) {
  const CivilTime c = value.Civil();
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char ch = pattern[i];
    size_t n = 1;
    while (i + n < pattern.size() && pattern[i + n] == ch)
      ++n;
    switch (ch) {
      case 'y':
        if (n <= 2) {
          AppendPadded(out, c.Year % 100, static_cast<int>(n));
        } else {
          AppendPadded(out, c.Year, static_cast<int>(n));
        }
        break;
      case 'M':
        if (n <= 2) {
          AppendPadded(out, c.Month, static_cast<int>(n));
        } else {
          const std::string_view name = kMonthNames[c.Month - 1];
          out += n == 3 ? name.substr(0, 3) : name;
        }
        break;
      case 'd':
        if (n <= 2) {
          AppendPadded(out, c.Day, static_cast<int>(n));
        } else {
          // Day 0 gives index (0 + 7 + 1) % 7 = 1, Monday. Adding 7 keeps the index from going
          // negative for days before it.
          const int64_t days = FloorDiv(value.Ticks, TimeSpan::TicksPerDay);
          // 0001-01-01 was a Monday.
          const std::string_view name = kDayNames[(days % 7 + 7 + 1) % 7];
          out += n == 3 ? name.substr(0, 3) : name;
        }
        break;
      case 'h':
        // The 12-hour clock has no zero: hours 0 and 12 both show 12, and 13 shows 1.
        AppendPadded(out, c.Hour % 12 == 0 ? 12 : c.Hour % 12, n >= 2 ? 2 : 1);
        break;
      case 'H':
        AppendPadded(out, c.Hour, n >= 2 ? 2 : 1);
        break;
      case 'm':
        AppendPadded(out, c.Minute, n >= 2 ? 2 : 1);
        break;
      case 's':
        AppendPadded(out, c.Second, n >= 2 ? 2 : 1);
        break;
      case 'f':
      case 'F': {
        std::string digits;
        AppendPadded(digits, c.FractionTicks, 7);
        // Cuts without rounding: 1,234,567 ticks under "fff" gives "123". More than seven letters
        // count as seven.
        digits.resize(n > 7 ? 7 : n);
        if (ch == 'F') {
          while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
          // As in .NET, a point right before an empty F part goes too.
          if (digits.empty() && !out.empty() && out.back() == '.') out.pop_back();
        }
        out += digits;
        break;
      }
      case 't':
        out += n == 1 ? (c.Hour < 12 ? "A" : "P") : (c.Hour < 12 ? "AM" : "PM");
        break;
      case 'z':
        AppendOffset(out, value.OffsetMinutes, n >= 3 ? 3 : static_cast<int>(n));
        break;
      case 'K':
        // Each K writes the full offset, so "KK" gives it twice.
        for (size_t k = 0; k < n; ++k)
          AppendOffset(out, value.OffsetMinutes, 3);
        break;
      case '\'':
      case '"': {
        size_t j = i + 1;
        while (j < pattern.size() && pattern[j] != ch) {
          // A backslash inside quotes takes the next character literally, so a quote can stand
          // within quoted text.
          if (pattern[j] == '\\' && j + 1 < pattern.size()) ++j;
          out += pattern[j++];
        }
        // Moves past the closing quote; without one, the rest of the pattern was literal and the
        // loop ends. The continue skips the usual i += n, which would count a run of quotes.
        i = j + 1;
        continue;
      }
      case '\\':
        // Writes the next character literally. A backslash at the very end writes nothing.
        if (i + 1 < pattern.size()) out += pattern[i + 1];
        i += 2;
        continue;
      case '%':
        // Skipped without output, so "%d" formats like "d".
        i += 1;
        continue;
      default:
        out.append(n, ch);
        break;
    }
    i += n;
  }
  return out;
}

std::string FormatLocal(const DateTimeOffset& value, std::string_view pattern) {
  return Format(value.ToLocal(), pattern);
}

DateTimeOffset IClock::LocalNow() const {
  // Uses the host's zone through the virtual UtcNow; ManualClock overrides this to allow a fixed
  // offset.
  return UtcNow().ToLocal();
}

DateTimeOffset SystemClock::UtcNow() const {
  return DateTimeOffset::FromSystemTime(std::chrono::system_clock::now());
}

const IClock& SystemClock::Instance() {
  // Created on first use, once even under concurrent calls, and shared by all callers.
  static const SystemClock instance;
  return instance;
}

// Keeps only the UTC instant of the given time; its offset is dropped, and local readings use
// localOffsetMinutes instead.
ManualClock::ManualClock(DateTimeOffset utcNow, std::optional<int32_t> localOffsetMinutes)
    : utcTicks_(utcNow.UtcTicks()), localOffsetMinutes_(localOffsetMinutes) {}

DateTimeOffset ManualClock::UtcNow() const {
  std::lock_guard lock(mu_);
  return DateTimeOffset::FromUtcTicks(utcTicks_);
}

DateTimeOffset ManualClock::LocalNow() const {
  std::lock_guard lock(mu_);
  // A fixed offset makes local times independent of the host's zone. Without one, the host's rules
  // apply at the stored instant.
  if (localOffsetMinutes_) return DateTimeOffset::FromUtcTicks(utcTicks_, *localOffsetMinutes_);
  return DateTimeOffset::FromUtcTicks(utcTicks_).ToLocal();
}

void ManualClock::Set(DateTimeOffset now) {
  std::lock_guard lock(mu_);
  utcTicks_ = now.UtcTicks();
}

void ManualClock::Advance(TimeSpan by) {
  std::lock_guard lock(mu_);
  // A negative span moves the clock back. The lock covers the whole read and write, so concurrent
  // advances all count.
  utcTicks_ += by.Ticks;
}

}  // namespace wf
