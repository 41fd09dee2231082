// The schedule's date arithmetic in a zone with daylight-saving changes.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backup/backups.hpp"

namespace tivel {
namespace {

// Runs each test in Europe/Madrid and puts the process's zone back after.
class NextTimeTest : public ::testing::Test {
 protected:
  // An unset TZ leaves saved_ empty, which lets TearDown tell it from a TZ that was set to an
  // empty string.
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Europe/Madrid", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // A UTC instant written as "YYYY-MM-DD HH:MM:SS".
  static TimePoint Utc(const std::string& text) {
    // Zeroed first, because strptime sets just the fields its format names. timegm then reads them
    // as UTC whatever TZ says, so the expected instants don't depend on the zone under test.
    struct tm t{};
    ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
    return Clock::from_time_t(::timegm(&t));
  }

  std::optional<std::string> saved_;
};

// With the schedule on, the expected instant is the given local hour on the newest archive's local
// date plus the interval, or on today's local date when there is no archive. In the spring case
// 02:00:05 UTC on 29 March is 03:00:05 in Madrid, so the next run is 03:00 on the 30th, by then
// UTC+2 and so 01:00 UTC: 23 hours after the previous 03:00, not 24. The autumn case spans 25
// hours.
TEST_F(NextTimeTest, Cases) {
  struct Case {
    const char* what;
    bool enabled;
    // Local hour; 30 is clamped to 23, which in January is 22:00 UTC.
    int hour;
    int interval;
    const char* newest;  // UTC, or nullptr for no archive
    const char* now;     // UTC
    const char* want;    // UTC, or nullptr for the zero time
  };
  // Madrid is UTC+1 in winter, UTC+2 in summer; 2025 changes on 30 March
  // and 26 October.
  static constexpr Case kCases[] = {
      {"off", false, 3, 1, nullptr, "2025-01-10 09:00:00", nullptr},
      {"no archive, before the hour", true, 3, 1, nullptr, "2025-01-10 01:59:00", "2025-01-10 02:00:00"},
      {"no archive, after the hour: today, in the past", true, 3, 1, nullptr, "2025-01-10 09:00:00",
       "2025-01-10 02:00:00"},
      {"newest yesterday just after the hour", true, 3, 1, "2025-01-09 02:00:05", "2025-01-10 01:00:00",
       "2025-01-10 02:00:00"},
      {"manual backup today before the hour postpones to tomorrow", true, 3, 1, "2025-01-10 00:00:00",
       "2025-01-10 01:30:00", "2025-01-11 02:00:00"},
      {"weekly, counted from the newest archive's date", true, 3, 7, "2025-01-09 02:00:05", "2025-01-10 09:00:00",
       "2025-01-16 02:00:00"},
      {"changed hour on the same date", true, 22, 7, "2025-01-09 02:00:05", "2025-01-10 09:00:00",
       "2025-01-16 21:00:00"},
      {"spring forward keeps 03:00 wall clock", true, 3, 1, "2025-03-29 02:00:05", "2025-03-29 12:00:00",
       "2025-03-30 01:00:00"},
      {"fall back keeps 03:00 wall clock", true, 3, 1, "2025-10-25 01:00:05", "2025-10-25 12:00:00",
       "2025-10-26 02:00:00"},
      {"newest late in the local evening counts by its local date", true, 3, 1, "2025-01-09 23:30:00",
       "2025-01-10 09:00:00", "2025-01-11 02:00:00"},
      {"hour out of range is clamped", true, 30, 1, nullptr, "2025-01-10 09:00:00", "2025-01-10 22:00:00"},
      {"interval 0 is clamped to one day", true, 3, 0, "2025-01-09 02:00:05", "2025-01-10 09:00:00",
       "2025-01-10 02:00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::optional<TimePoint> newest;
    if (c.newest) newest = Utc(c.newest);
    const TimePoint got = NextBackupTime(c.enabled, c.hour, c.interval, newest, Utc(c.now));
    const TimePoint want = c.want ? Utc(c.want) : TimePoint{};
    EXPECT_EQ(got, want) << Clock::to_time_t(got) << " vs " << Clock::to_time_t(want);
  }
}

TEST_F(NextTimeTest, ArchiveNameHasTheFixedWidthUtcStamp) {
  // The nanoseconds must reach the name unrounded. The second check shows that a zero fraction
  // still fills nine digits, so that names sorted as text are also in time order.
  const TimePoint t = Utc("2025-03-01 03:00:00") + std::chrono::nanoseconds(123456789);
  EXPECT_EQ(ArchiveName(t), "tivel-20250301T030000.123456789Z.tar.gz");
  EXPECT_EQ(ArchiveName(Utc("2025-03-01 03:00:00")), "tivel-20250301T030000.000000000Z.tar.gz");
}

}  // namespace
}  // namespace tivel
