#include "engine/joins.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
  // Nothing to go by without a playlist: no join, and no file.
  EXPECT_FALSE(RecordJoin(d, true).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / kJoinsFile));

  WriteFile(dir.path() / "index.m3u8", kPlaylist);
  ASSERT_TRUE(RecordJoin(d, true).has_value());
  EXPECT_EQ(ReadJoins(d), (std::set<std::uint64_t>{44}));
  // That run failed before its first segment; the next one has another
  // shape: 44 must keep its tag.
  ASSERT_TRUE(RecordJoin(d, false).has_value());
  EXPECT_EQ(ReadJoins(d), std::set<std::uint64_t>{});

  // Numbers the playlist no longer lists are dropped as new ones come.
  WriteFile(dir.path() / kJoinsFile, "12\n41\nnot a number\n-3\n43\n");
  EXPECT_EQ(ReadJoins(d), (std::set<std::uint64_t>{12, 41, 43}));
  ASSERT_TRUE(RecordJoin(d, true).has_value());
  EXPECT_EQ(ReadFile(dir.path() / kJoinsFile), "41\n43\n44\n");
  // What players get from it.
  EXPECT_EQ(DropJoinTags(kPlaylist, ReadJoins(d)).find("#EXT-X-DISCONTINUITY"), std::string::npos);
}

}  // namespace
}  // namespace tivel
