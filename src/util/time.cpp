/*
 * Turns time points into text for events, local display and log lines, and checks whether text is
 * a date-time of the RFC 3339 form. The three formatters share one path: SplitTime cuts the time
 * into whole seconds and nanoseconds, the C library breaks the seconds into calendar fields, and
 * fmt pads them with zeros. IsRfc3339 stands apart and parses by hand, with one cursor moving left
 * to right.
 */
#include "util/time.hpp"

#include <time.h>

#include <fmt/format.h>

namespace tivel {

namespace {

struct Split {
  time_t seconds;
  long nanos;
};

// Rounds the seconds down, so that nanos stays within 0 to 999999999 even before 1970. A quarter
// second before the epoch is -250000000 ns: division gives 0 and -250000000, which becomes -1 and
// 750000000.
Split SplitTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t s = static_cast<time_t>(ns / 1000000000);
  long n = static_cast<long>(ns % 1000000000);
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return {s, n};
}

}  // namespace

std::string Rfc3339Utc(TimePoint t) {
  const Split sp = SplitTime(t);
  struct tm tm {};
  gmtime_r(&sp.seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Rfc3339Local(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  const Split sp = SplitTime(t);
  struct tm tm {};
  localtime_r(&sp.seconds, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (sp.nanos != 0) {
    // Padding to nine digits keeps leading zeros before trailing ones go: 250000000 becomes "25",
    // and 5000000 becomes "005".
    std::string frac = fmt::format("{:09}", sp.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const char sign = off < 0 ? '-' : '+';
    // The sign is taken first, since a negative remainder would print its own minus: -12600 gives
    // "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

bool IsRfc3339(std::string_view text) {
  std::size_t at = 0;
  // `n` decimal digits at the current place, as a number; -1 when absent.
  auto digits = [&](std::size_t n) {
    // The cursor never passes the end, so this subtraction cannot wrap.
    if (text.size() - at < n) return -1;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    at += n;
    return v;
  };
  auto sep = [&](auto... accepted) {
    if (at >= text.size() || ((text[at] != accepted) && ...)) return false;
    ++at;
    return true;
  };
  const int year = digits(4);
  if (year < 0 || !sep('-')) return false;
  const int month = digits(2);
  if (month < 1 || month > 12 || !sep('-')) return false;
  const int day = digits(2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must already be checked, as it indexes the table. February 2024 gives 28 + 1 = 29,
  // while 1900 stays at 28.
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > last || !sep('T', 't')) return false;
  const int hour = digits(2);
  if (hour < 0 || hour > 23 || !sep(':')) return false;
  const int minute = digits(2);
  if (minute < 0 || minute > 59 || !sep(':')) return false;
  const int second = digits(2);
  if (second < 0 || second > 60) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  // A failed sep leaves the cursor in place, so the sign can still be tried.
  if (sep('Z', 'z')) return at == text.size();
  if (!sep('+', '-')) return false;
  const int zoneHours = digits(2);
  if (zoneHours < 0 || zoneHours > 23 || !sep(':')) return false;
  const int zoneMinutes = digits(2);
  return zoneMinutes >= 0 && zoneMinutes <= 59 && at == text.size();
}

std::string LogStamp(TimePoint t) {
  const Split sp = SplitTime(t);
  struct tm tm {};
  localtime_r(&sp.seconds, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tivel
