#include "util/time.hpp"

#include <time.h>

#include <fmt/format.h>

namespace tivel {

namespace {

struct Split {
  time_t seconds;
  long nanos;
};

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
    std::string frac = fmt::format("{:09}", sp.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string LogStamp(TimePoint t) {
  const Split sp = SplitTime(t);
  struct tm tm {};
  localtime_r(&sp.seconds, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tivel
