#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace tivel {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// UTC with whole seconds and "Z", e.g. 2025-03-01T18:04:05Z (event times).
std::string Rfc3339Utc(TimePoint t);
// Local time with as many fraction digits as needed and the zone offset,
// e.g. 2025-03-01T19:04:05.25+01:00; the zero time (epoch of year 1, which we
// model as a default-constructed TimePoint) is written 0001-01-01T00:00:00Z.
std::string Rfc3339Local(TimePoint t);
// True when `text` is an RFC 3339 date-time, e.g. 2025-03-01T19:04:05.25+01:00
// or 2025-03-01T18:04:05Z: a real calendar date, hours 00-23, minutes 00-59,
// seconds 00-60 (leap second), an optional fraction and a zone of "Z" or
// +hh:mm / -hh:mm ("T" and "Z" may be lower case).
bool IsRfc3339(std::string_view text);
// The local date-time prefix of log lines: 2025/03/01 19:04:05.
std::string LogStamp(TimePoint t);

}  // namespace tivel
