#pragma once

// Date-times with an offset, time spans and the clock seam.
//
// Both value types count in ticks of 100 nanoseconds, the unit the stored files use (a time span's
// fraction has exactly seven digits). Both are plain values: copy them freely between threads.

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wf {

// A signed length of time in 100 ns ticks.
struct TimeSpan {
  int64_t Ticks = 0;

  static constexpr int64_t TicksPerMicrosecond = 10;
  static constexpr int64_t TicksPerMillisecond = 10'000;
  static constexpr int64_t TicksPerSecond = 10'000'000;
  static constexpr int64_t TicksPerMinute = 60 * TicksPerSecond;
  static constexpr int64_t TicksPerHour = 60 * TicksPerMinute;
  static constexpr int64_t TicksPerDay = 24 * TicksPerHour;

  static constexpr TimeSpan FromTicks(int64_t ticks) { return TimeSpan{ticks}; }
  // Whole units are exact; fractional ones round to the nearest tick.
  template <std::integral T>
  static constexpr TimeSpan FromMilliseconds(T v) {
    return {static_cast<int64_t>(v) * TicksPerMillisecond};
  }
  template <std::integral T>
  static constexpr TimeSpan FromSeconds(T v) {
    return {static_cast<int64_t>(v) * TicksPerSecond};
  }
  template <std::integral T>
  static constexpr TimeSpan FromMinutes(T v) {
    return {static_cast<int64_t>(v) * TicksPerMinute};
  }
  template <std::integral T>
  static constexpr TimeSpan FromHours(T v) {
    return {static_cast<int64_t>(v) * TicksPerHour};
  }
  template <std::integral T>
  static constexpr TimeSpan FromDays(T v) {
    return {static_cast<int64_t>(v) * TicksPerDay};
  }
  static TimeSpan FromMilliseconds(double v);
  static TimeSpan FromSeconds(double v);
  static TimeSpan FromMinutes(double v);
  static TimeSpan FromHours(double v);
  static TimeSpan FromDays(double v);
  // Truncates to whole ticks (a nanosecond count is rarely a multiple of 100).
  template <class Rep, class Period>
  static constexpr TimeSpan FromChrono(std::chrono::duration<Rep, Period> d) {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100};
  }

  double TotalMilliseconds() const { return static_cast<double>(Ticks) / TicksPerMillisecond; }
  double TotalSeconds() const { return static_cast<double>(Ticks) / TicksPerSecond; }
  double TotalMinutes() const { return static_cast<double>(Ticks) / TicksPerMinute; }
  double TotalHours() const { return static_cast<double>(Ticks) / TicksPerHour; }
  double TotalDays() const { return static_cast<double>(Ticks) / TicksPerDay; }
  // Saturates instead of overflowing for spans beyond about 292 years.
  std::chrono::nanoseconds ToChrono() const;
  std::chrono::milliseconds ToChronoMilliseconds() const {
    return std::chrono::milliseconds(Ticks / TicksPerMillisecond);
  }

  constexpr TimeSpan operator-() const { return {-Ticks}; }
  constexpr TimeSpan operator+(TimeSpan o) const { return {Ticks + o.Ticks}; }
  constexpr TimeSpan operator-(TimeSpan o) const { return {Ticks - o.Ticks}; }
  constexpr TimeSpan& operator+=(TimeSpan o) {
    Ticks += o.Ticks;
    return *this;
  }
  constexpr TimeSpan& operator-=(TimeSpan o) {
    Ticks -= o.Ticks;
    return *this;
  }
  auto operator<=>(const TimeSpan&) const = default;
  bool operator==(const TimeSpan&) const = default;
};

// The constant form: "-" when negative, whole days and "." only when there is at least one day,
// hh:mm:ss, and "." with exactly seven digits only when the fraction of a second is not zero.
// 20 minutes -> "00:20:00", 25 hours -> "1.01:00:00", 1.5 s -> "00:00:01.5000000".
std::string FormatConstant(TimeSpan span);
// Reads the constant form and nothing around it: [-][d.]hh:mm[:ss[.f]] with hours 0-23, minutes and
// seconds 0-59 (one or two digits each) and a fraction of 1-7 digits. Empty when malformed or out
// of the range of a TimeSpan.
std::optional<TimeSpan> ParseConstant(std::string_view text);

// The parts of a clock time, as read off a calendar (proleptic Gregorian).
struct CivilTime {
  int32_t Year = 1;
  int32_t Month = 1;          // 1-12
  int32_t Day = 1;            // 1-31
  int32_t Hour = 0;           // 0-23
  int32_t Minute = 0;         // 0-59
  int32_t Second = 0;         // 0-59
  int64_t FractionTicks = 0;  // 0-9'999'999
  bool operator==(const CivilTime&) const = default;
};

// A point in time as the clock time at a fixed offset from UTC.
// Equality and ordering are by the instant: 10:00 at +07:00 equals 03:00 at +00:00.
// The zero value is midnight of 1 January of the year 1 at +00:00.
struct DateTimeOffset {
  int64_t Ticks = 0;          // clock time at that offset: 100 ns ticks since 0001-01-01T00:00:00
  int32_t OffsetMinutes = 0;  // east of UTC is positive

  static constexpr int64_t MaxTicks = 3'155'378'975'999'999'999;  // 9999-12-31T23:59:59.9999999
  static constexpr int64_t UnixEpochTicks = 621'355'968'000'000'000;
  static constexpr int32_t MaxOffsetMinutes = 14 * 60;

  constexpr int64_t UtcTicks() const {
    return Ticks - static_cast<int64_t>(OffsetMinutes) * TimeSpan::TicksPerMinute;
  }
  TimeSpan Offset() const { return TimeSpan::FromMinutes(OffsetMinutes); }

  // utcTicks counts from 0001-01-01T00:00:00Z; the result shows that instant at the given offset.
  static constexpr DateTimeOffset FromUtcTicks(int64_t utcTicks, int32_t offsetMinutes = 0) {
    return {utcTicks + static_cast<int64_t>(offsetMinutes) * TimeSpan::TicksPerMinute,
            offsetMinutes};
  }
  // unixTicks counts 100 ns ticks from 1970-01-01T00:00:00Z.
  static constexpr DateTimeOffset FromUnixTicks(int64_t unixTicks, int32_t offsetMinutes = 0) {
    return FromUtcTicks(unixTicks + UnixEpochTicks, offsetMinutes);
  }
  static constexpr DateTimeOffset FromUnixMilliseconds(int64_t ms, int32_t offsetMinutes = 0) {
    return FromUnixTicks(ms * TimeSpan::TicksPerMillisecond, offsetMinutes);
  }
  static constexpr DateTimeOffset FromUnixSeconds(int64_t s, int32_t offsetMinutes = 0) {
    return FromUnixTicks(s * TimeSpan::TicksPerSecond, offsetMinutes);
  }
  // Truncates to whole ticks.
  static DateTimeOffset FromSystemTime(std::chrono::system_clock::time_point t,
                                       int32_t offsetMinutes = 0);
  // The clock time given by its parts at the given offset; empty when a part is out of range
  // (including 30 February) or the result falls outside years 1-9999.
  static std::optional<DateTimeOffset> FromCivil(const CivilTime& civil, int32_t offsetMinutes = 0);

  // Milliseconds and seconds round toward negative infinity, as a Unix time does.
  int64_t ToUnixMilliseconds() const;
  int64_t ToUnixSeconds() const;
  std::chrono::system_clock::time_point ToSystemTime() const;
  // The clock time's calendar parts at this value's own offset.
  CivilTime Civil() const;

  // The same instant at another offset.
  constexpr DateTimeOffset ToOffset(int32_t offsetMinutes) const {
    return FromUtcTicks(UtcTicks(), offsetMinutes);
  }
  constexpr DateTimeOffset ToUtc() const { return ToOffset(0); }
  // The same instant at the machine's local offset for that instant.
  DateTimeOffset ToLocal() const;

  constexpr DateTimeOffset Add(TimeSpan span) const { return {Ticks + span.Ticks, OffsetMinutes}; }
  constexpr DateTimeOffset operator+(TimeSpan span) const { return Add(span); }
  constexpr DateTimeOffset operator-(TimeSpan span) const { return Add(-span); }
  constexpr TimeSpan operator-(const DateTimeOffset& other) const {
    return {UtcTicks() - other.UtcTicks()};
  }

  constexpr bool operator==(const DateTimeOffset& o) const { return UtcTicks() == o.UtcTicks(); }
  constexpr std::strong_ordering operator<=>(const DateTimeOffset& o) const {
    return UtcTicks() <=> o.UtcTicks();
  }
  // Exact equality: same clock time and same offset.
  constexpr bool EqualsExact(const DateTimeOffset& o) const {
    return Ticks == o.Ticks && OffsetMinutes == o.OffsetMinutes;
  }
};

// ISO 8601 extended form as stored: "yyyy-MM-ddTHH:mm:ss", then "." and the fraction with trailing
// zeros removed (no point when it is zero), then "+HH:MM" or "-HH:MM" ("+00:00", never "Z").
std::string FormatIso(const DateTimeOffset& value);
// The same text into buf, which has room for kIsoMaxLength bytes; returns its length.
inline constexpr size_t kIsoMaxLength = 40;
size_t FormatIsoInto(const DateTimeOffset& value, char* buf);
// Reads ISO 8601 extended: yyyy-MM-dd, optionally followed by "T" and HH:mm[:ss[.fraction]], then
// an optional offset "Z", "+HH:MM", "+HHMM" or "+HH". Without an offset the time is taken in the
// local time zone. Fraction digits beyond seven are truncated. Nothing may come before or after.
std::optional<DateTimeOffset> ParseIso(std::string_view text);

// The general diagnostic form at the value's own offset: "yyyy-MM-dd HH:mm:ss +HH:MM".
// ("Local" as in the local culture's general form; no conversion to the local time zone.)
std::string FormatLocalGeneral(const DateTimeOffset& value);

// Formats the clock time at the value's own offset with a .NET-style custom pattern:
// yyyy yy y MM M MMM MMMM dd d ddd dddd HH H hh h mm m ss s f..fffffff F..FFFFFFF tt t zzz zz z K,
// text in '...' or "..." and a character after \ is copied as it is; any other character is copied.
// Month and day names are English.
std::string Format(const DateTimeOffset& value, std::string_view pattern);
// Same, after converting to the machine's local time zone. With an injected clock, prefer
// Format(clock.LocalNow(), pattern), which keeps the clock's own idea of the local offset.
std::string FormatLocal(const DateTimeOffset& value, std::string_view pattern);

// The machine's local offset from UTC, in minutes, at the given instant (0001-based UTC ticks).
int32_t LocalOffsetMinutes(int64_t utcTicks);

// The clock seam. Implementations are safe to call from any thread.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual DateTimeOffset UtcNow() const = 0;
  // UtcNow shown at the local offset for that instant.
  virtual DateTimeOffset LocalNow() const;
};

class SystemClock final : public IClock {
 public:
  DateTimeOffset UtcNow() const override;
  // One shared instance; it lives for the whole program.
  static const IClock& Instance();
};

// A clock for tests: holds a fixed instant until set or advanced. Thread-safe.
class ManualClock final : public IClock {
 public:
  // localOffsetMinutes fixes the offset LocalNow uses; without it the machine's local zone is used.
  explicit ManualClock(DateTimeOffset utcNow = DateTimeOffset::FromUnixSeconds(1'767'225'600),
                       std::optional<int32_t> localOffsetMinutes = std::nullopt);

  DateTimeOffset UtcNow() const override;
  DateTimeOffset LocalNow() const override;

  void Set(DateTimeOffset now);
  void Advance(TimeSpan by);

 private:
  mutable std::mutex mu_;
  int64_t utcTicks_;                           // guarded by mu_
  std::optional<int32_t> localOffsetMinutes_;  // guarded by mu_
};

}  // namespace wf
