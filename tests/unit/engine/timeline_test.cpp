#include "engine/timeline.hpp"

#include <gtest/gtest.h>

namespace tivel {
namespace {

std::vector<Video> playlist(std::initializer_list<std::pair<double, bool>> entries) {
  std::vector<Video> out;
  for (const auto& [duration, bad] : entries) {
    Video v;
    v.Path = "/m/" + std::to_string(out.size());
    v.Duration = duration;
    v.Bad = bad;
    out.push_back(v);
  }
  return out;
}

TEST(Timeline, LocatesEveryInstantOfTheCycle) {
  // 100 s, a bad 50 s, 30 s, an unmeasured entry, 20 s: a cycle of 150 s.
  const auto videos = playlist({{100, false}, {50, true}, {30, false}, {0, false}, {20, false}});
  const double anchor = 1'000'000;
  EXPECT_DOUBLE_EQ(CycleLength(videos), 150);
  struct Case {
    double now;
    std::size_t index;
    double offset;
    double start;
  } cases[] = {
      {anchor, 0, 0, anchor},
      {anchor + 99.5, 0, 99.5, anchor},
      {anchor + 100, 2, 0, anchor + 100},  // the bad entry takes no time
      {anchor + 129, 2, 29, anchor + 100},
      {anchor + 130, 4, 0, anchor + 130},  // nor does one without a duration
      {anchor + 150, 0, 0, anchor + 150},  // the next pass
      {anchor + 150 * 1000 + 120, 2, 20, anchor + 150 * 1000 + 100},
      {anchor - 10, 4, 10, anchor - 20},  // before the anchor: the pass before
      {anchor - 150, 0, 0, anchor - 150},
  };
  for (const auto& c : cases) {
    auto spot = Locate(videos, anchor, c.now);
    ASSERT_TRUE(spot) << c.now - anchor;
    EXPECT_EQ(spot->index, c.index) << c.now - anchor;
    EXPECT_NEAR(spot->offset, c.offset, 1e-6) << c.now - anchor;
    EXPECT_NEAR(spot->start, c.start, 1e-6) << c.now - anchor;
  }
}

TEST(Timeline, NothingPlayableHasNoSpot) {
  EXPECT_FALSE(Locate({}, 0, 100));
  EXPECT_FALSE(Locate(playlist({{10, true}, {0, false}}), 0, 100));
  EXPECT_TRUE(Schedule(playlist({{10, true}}), 0, 0, 1000).empty());
}

TEST(Timeline, YearsOfPlayKeepTheirPrecision) {
  // Ten years of a playlist of odd durations, anchored at a real date.
  const auto videos = playlist({{1234.567, false}, {2345.678, false}, {42.042, false}});
  const double anchor = 1.7e9;
  const double now = anchor + 10 * 365.25 * 86400 + 0.25;
  auto spot = Locate(videos, anchor, now);
  ASSERT_TRUE(spot);
  EXPECT_LE(spot->start, now);
  EXPECT_LT(now - spot->start, videos[spot->index].Duration);
  EXPECT_NEAR(spot->start + spot->offset, now, 1e-3);
}

TEST(Timeline, ReanchoringPutsTheChosenEntryAtNow) {
  auto videos = playlist({{100, false}, {50, false}, {30, false}});
  const double now = 5000;
  // Entry 1 went bad while entry 2 was about to start: from now on the
  // timeline without it must place entry 2 at its beginning.
  videos[1].Bad = true;
  const double anchor = AnchorAt(videos, 2, 0, now);
  auto spot = Locate(videos, anchor, now);
  ASSERT_TRUE(spot);
  EXPECT_EQ(spot->index, 2u);
  EXPECT_NEAR(spot->offset, 0, 1e-9);
  // Seconds into an entry are kept too.
  auto mid = Locate(videos, AnchorAt(videos, 0, 42, now), now);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->index, 0u);
  EXPECT_NEAR(mid->offset, 42, 1e-9);
}

TEST(Timeline, ScheduleCoversTheWindowWithoutGaps) {
  const auto videos = playlist({{100, false}, {50, true}, {30, false}, {20, false}});
  const double anchor = 0;
  auto slots = Schedule(videos, anchor, 120, 120 + 24 * 3600);
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots.front().index, 2u);  // 120 lies in entry 2 (100..130)
  EXPECT_DOUBLE_EQ(slots.front().start, 100);
  for (std::size_t k = 1; k < slots.size(); ++k) {
    EXPECT_DOUBLE_EQ(slots[k].start, slots[k - 1].end);
    EXPECT_NE(slots[k].index, 1u);
  }
  EXPECT_GE(slots.back().end, 120 + 24 * 3600);
  // The limit bounds a playlist of tiny entries.
  EXPECT_EQ(Schedule(playlist({{0.01, false}}), 0, 0, 86400, 50).size(), 50u);
}

TEST(Timeline, TheNextEncoderFollowsTheClockWithinReason) {
  const auto videos = playlist({{100, false}, {50, true}, {30, false}});
  struct Case {
    const char* what;
    double now;  // seconds after the anchor
    std::optional<std::size_t> justPlayed;
    std::size_t index;
    double seek;
  } cases[] = {
      {"a start mid-entry resumes there", 40, std::nullopt, 0, 40},
      {"a start just after an entry began takes it whole", 101.5, std::nullopt, 2, 0},
      {"on time after entry 0", 100.2, 0, 2, 0},
      {"the stream ran 3 s ahead: next entry from its start", 97, 0, 2, 0},
      {"late by 10 s after a failure: resume 10 s in", 110, std::nullopt, 2, 10},
      {"late by 10 s after a success: skip those 10 s", 110, 0, 2, 10},
      {"a single entry ahead of its own next pass", 129, 2, 0, 0},
      {"the last entry wraps to the first", 131, 2, 0, 0},
      {"a start in an entry's last second begins the next", 99.4, std::nullopt, 2, 0},
      {"a start with more than the slack left resumes", 97.5, std::nullopt, 0, 97.5},
      {"the playlist's last entry near its end wraps to the first", 129.5, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto start = NextOnClock(videos, 0, c.now, c.justPlayed);
    ASSERT_TRUE(start) << c.what;
    EXPECT_EQ(start->index, c.index) << c.what;
    EXPECT_NEAR(start->seek, c.seek, 1e-9) << c.what;
  }
  // One entry only: played through and ahead of the clock, it starts again.
  auto alone = NextOnClock(playlist({{60, false}}), 0, 58, 0);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->index, 0u);
  EXPECT_EQ(alone->seek, 0);
  EXPECT_FALSE(NextOnClock(playlist({{60, true}}), 0, 58, 0));
}

}  // namespace
}  // namespace tivel
