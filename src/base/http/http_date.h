#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/date_time.h"

namespace wf::http {

// Reads an HTTP-date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"); empty when it is none.
std::optional<DateTimeOffset> ParseHttpDate(std::string_view text);
// Writes the preferred form, "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds, UTC).
std::string FormatHttpDate(const DateTimeOffset& value);

// Reads a Retry-After value: a number of seconds, or an HTTP-date taken relative to `now` (a date
// in the past gives zero). Empty when the value is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         const DateTimeOffset& now);

}  // namespace wf::http
