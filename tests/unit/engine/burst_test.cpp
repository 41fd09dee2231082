/*
 * Checks how a burst, the unpaced stretch read before a position, is planned from numbers alone.
 * PlanBurst picks where it begins, BurstKeySearch gives the stretch of the file to look through
 * for the key frames that a copied burst needs, and BurstSpan turns the chosen start into the seek
 * of the burst and of the paced run after it. Key frames and the search window are on the file's
 * own clock, while positions and the planned start count from the file's beginning.
 */
#include "engine/burst.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tivel {
namespace {

TEST(Burst, ReadsTheSecondsBeforeTheStartFromWhereThePictureCanStart) {
  struct Case {
    const char* name;
    double seek, duration;
    bool copy;
    std::vector<double> keys;
    double startTime;
    std::optional<double> from;  // nullopt: no burst
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The start aimed at is 8 s before the position, but not below 0, and 12 s must remain after the
  // start chosen. Encoded at 20 s, it is 12, so a file of 23.9 s is refused. Copied, it moves back
  // to a key frame: with key 10 at least 22 s are needed, so 21.9 fails. On a clock starting at
  // 101.38, key 111.4 is position 10.02, while 113.4 is 12.02 and past the point.
  const Case kCases[] = {
      {"encoded, from the file's start", 0, 30, false, {}, 0, 0},
      {"encoded, the 8 s before a timeline's position", 20, 30, false, {}, 0, 12},
      {"encoded, a position within the first 8 s", 5, 30, false, {}, 0, 0},
      {"encoded, just long enough for a paced segment after it", 0, 12, false, {}, 0, 0},
      {"encoded, too short", 0, 11.9, false, {}, 0, std::nullopt},
      {"encoded, too short after the position", 20, 23.9, false, {}, 0, std::nullopt},
      {"duration unknown", 0, 0, false, {}, 0, std::nullopt},
      {"duration not a number", 0, nan, false, {}, 0, std::nullopt},
      {"copied, at the file's first key frame", 0, 30, true, {0, 2, 4}, 0, 0},
      {"copied, a picture that starts after the sound", 0, 30, true, {0.04, 2.04}, 0, 0.04},
      {"copied, the last key frame before the point", 20, 40, true, {8, 10, 12.5}, 0, 10},
      {"copied, on its own clock", 20, 40, true, {111.4, 113.4}, 101.38, 111.4 - 101.38},
      {"copied, a key frame exactly at the point", 20, 40, true, {10, 12}, 0, 12},
      {"copied, no key frame at or before the point", 20, 40, true, {13}, 0, std::nullopt},
      {"copied, key frames too far back", 50, 90, true, {5}, 0, std::nullopt},
      {"copied, no key frames found", 0, 30, true, {}, 0, std::nullopt},
      {"copied, too short after the key frame", 20, 21.9, true, {10}, 0, std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto span = PlanBurst(c.seek, c.duration, c.copy, c.keys, c.startTime);
    // Must stop the test on a mismatch: the lines below read both optionals once the span is known
    // to be there.
    ASSERT_EQ(span.has_value(), c.from.has_value()) << c.name;
    if (!span) continue;
    EXPECT_NEAR(span->from, *c.from, 1e-9) << c.name;
    EXPECT_EQ(span->atKeyFrame, c.copy) << c.name;
  }
}

TEST(Burst, ThePacedRunGoesOnWhereTheBurstEnds) {
  // Encoded: exactly at the listed end. Copied: just after it, so that a
  // seek to a key frame printed to the millisecond finds that key frame.
  const BurstSpan encoded{.from = 12};
  EXPECT_DOUBLE_EQ(encoded.Seek(), 12);
  EXPECT_DOUBLE_EQ(encoded.Resume(8), 20);
  const BurstSpan copied{.from = 10, .atKeyFrame = true};
  EXPECT_DOUBLE_EQ(copied.Seek(), 10 + BurstSpan::kKeyGuard);
  EXPECT_DOUBLE_EQ(copied.Resume(10.5), 20.5 + BurstSpan::kKeyGuard);
}

TEST(Burst, KeyFramesAreSoughtUpToThePoint) {
  struct Case {
    double seek, startTime, from, to;
  };
  // The window is the file's start time plus a range of positions. For 100 s the point is 92, so
  // it ends at 1.4 + 92 and reaches kKeySearch back. For 5 s the point would be negative, so the
  // window runs forward from the start.
  const Case kCases[] = {
      {0, 0, 0, kKeySearch},        // the file's start: its first key frames
      {5, 1.4, 1.4, 1.4 + kKeySearch},
      {20, 0, 0, 12},               // back from the point, not before 0
      {100, 1.4, 1.4 + 92 - kKeySearch, 1.4 + 92},
  };
  for (const auto& c : kCases) {
    const KeySearch s = BurstKeySearch(c.seek, c.startTime);
    EXPECT_NEAR(s.from, c.from, 1e-9) << c.seek;
    EXPECT_NEAR(s.to, c.to, 1e-9) << c.seek;
  }
}

}  // namespace
}  // namespace tivel
