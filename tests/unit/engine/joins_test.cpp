#include "engine/joins.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/runs.hpp"
#include "engine/stream_dir.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:40\n"
    "#EXTINF:4.000000,\nsegment-40.ts\n"
    "#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment-41.ts\n"
    "#EXTINF:2.000000,\nsegment-42.ts\n"
    "#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment-43.ts\n";

TEST(Joins, OnlyTheTagsOfJoinedRunsAreLeftOut) {
  struct Case {
    const char* name;
    std::set<std::uint64_t> joins;
    std::string want;
  };
  const std::string without41 = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:40\n"
                                "#EXTINF:4.000000,\nsegment-40.ts\n"
                                "#EXTINF:4.000000,\nsegment-41.ts\n"
                                "#EXTINF:2.000000,\nsegment-42.ts\n"
                                "#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment-43.ts\n";
  const Case kCases[] = {
      {"no joins", {}, kPlaylist},
      {"one joined run", {41}, without41},
      // A number without a tag before it, or one no longer listed, changes
      // nothing.
      {"numbers that stand before no tag", {39, 40, 42, 44}, kPlaylist},
      {"both", {41, 43},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:40\n"
       "#EXTINF:4.000000,\nsegment-40.ts\n#EXTINF:4.000000,\nsegment-41.ts\n"
       "#EXTINF:2.000000,\nsegment-42.ts\n#EXTINF:4.000000,\nsegment-43.ts\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(DropJoinTags(kPlaylist, c.joins), c.want) << c.name;
  // Line ends kept as written; a tag after the last entry (its segment not
  // listed yet) stays.
  EXPECT_EQ(DropJoinTags("#EXT-X-MEDIA-SEQUENCE:7\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:4,\r\na.ts\r\n", {7}),
            "#EXT-X-MEDIA-SEQUENCE:7\r\n#EXTINF:4,\r\na.ts\r\n");
  EXPECT_EQ(DropJoinTags("#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:4,\na.ts\n#EXT-X-DISCONTINUITY\n", {8}),
            "#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:4,\na.ts\n#EXT-X-DISCONTINUITY\n");
}

TEST(Joins, RecordedBeforeTheRunAndTakenBackWhenAnotherRunComesInstead) {
  TempDir dir;
  const std::string d = dir.path().string();
  const RunRecord joined{.clockStart = 17.4, .audioRate = 48000, .joined = true, .file = "/m/b.mp4"};
  // Nothing to go by without a playlist: recorded, but not as joined.
  ASSERT_TRUE(StartRun(d, true, joined).has_value());
  EXPECT_EQ(ReadJoins(d), std::set<std::uint64_t>{});

  WriteFile(dir.path() / "index.m3u8", kPlaylist);
  ASSERT_TRUE(StartRun(d, true, joined).has_value());
  EXPECT_EQ(ReadJoins(d), (std::set<std::uint64_t>{44}));
  // That run failed before its first segment and leaves no record; the
  // next one has another shape: 44 keeps its tag.
  ASSERT_TRUE(EndRun(d, {}, std::nullopt).has_value());
  EXPECT_TRUE(ReadRuns(d).empty());
  auto other = joined;
  other.joined = false;
  ASSERT_TRUE(StartRun(d, true, other).has_value());
  EXPECT_EQ(ReadJoins(d), std::set<std::uint64_t>{});

  // What players get from it.
  ASSERT_TRUE(EndRun(d, {}, std::nullopt).has_value());
  ASSERT_TRUE(StartRun(d, true, joined).has_value());
  EXPECT_EQ(DropJoinTags(kPlaylist, ReadJoins(d)).find("#EXT-X-DISCONTINUITY-"), std::string::npos);
  EXPECT_EQ(DropJoinTags(kPlaylist + std::string("#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment-44.ts\n"),
                         ReadJoins(d)),
            kPlaylist + std::string("#EXTINF:4.000000,\nsegment-44.ts\n"));
}

TEST(Joins, APlaylistAnEarlierVersionLeftKeepsItsJoins) {
  TempDir dir;
  const std::string d = dir.path().string();
  // Its joins file, numbers one a line; what is not a number is skipped.
  WriteFile(dir.path() / kJoinsFile, "12\n41\nnot a number\n-3\n43\n");
  EXPECT_EQ(ReadJoins(d), (std::set<std::uint64_t>{12, 41, 43}));
  // Once this version records a run, the record alone counts.
  WriteFile(dir.path() / "index.m3u8", kPlaylist);
  ASSERT_TRUE(StartRun(d, true, {.clockStart = 1.4, .joined = true}).has_value());
  EXPECT_EQ(ReadJoins(d), (std::set<std::uint64_t>{44}));
}

}  // namespace
}  // namespace tivel
