#include "engine/runs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/joins.hpp"
#include "engine/stream_dir.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Playlist(std::uint64_t first, int entries) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (int i = 0; i < entries; ++i) text += "#EXTINF:4.000000,\nsegment-" + std::to_string(first + i) + ".ts\n";
  return text;
}

TEST(Runs, EachRunIsRecordedAsItStartsAndEnds) {
  TempDir dir;
  const std::string d = dir.path().string();
  // A fresh playlist: its first run's numbers are known once it listed.
  ASSERT_TRUE(StartRun(d, false, {.clockStart = 1.4, .audioRate = 48000, .joined = true, .file = "/m/a.mp4"}).has_value());
  auto runs = ReadRuns(d);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, std::nullopt);
  EXPECT_FALSE(runs[0].joined);  // nothing before it to join
  WriteFile(dir.path() / kPlaylistName, Playlist(100, 3));
  ASSERT_TRUE(EndRun(d, {.segments = 3, .seconds = 12, .whole = true}, 13.44).has_value());
  // The next continues it, from the number after the last entry.
  ASSERT_TRUE(StartRun(d, true, {.clockStart = 13.44, .audioRate = 48000, .joined = true, .file = "/m/é b.mp4",
                                 .from = 8.001})
                  .has_value());
  runs = ReadRuns(d);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (RunRecord{.first = 100, .last = 102, .clockStart = 1.4, .clockEnd = 13.44, .audioRate = 48000,
                                .file = "/m/a.mp4"}));
  EXPECT_EQ(runs[1], (RunRecord{.first = 103, .clockStart = 13.44, .audioRate = 48000, .joined = true,
                                .file = "/m/é b.mp4", .from = 8.001}));
  EXPECT_EQ(ReadJoins(d), (std::set<std::uint64_t>{103}));

  // Runs whose segments all left the playlist are dropped as new ones come.
  WriteFile(dir.path() / kPlaylistName, Playlist(103, 8));
  ASSERT_TRUE(EndRun(d, {.segments = 8, .seconds = 32, .whole = true}, 45.44).has_value());
  ASSERT_TRUE(StartRun(d, true, {.clockStart = 45.44, .file = "/m/c.mp4"}).has_value());
  runs = ReadRuns(d);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, 103u);
  EXPECT_EQ(runs[0].last, 110u);
  EXPECT_EQ(runs[1].first, 111u);
  // A fresh playlist starts a new record.
  ASSERT_TRUE(StartRun(d, false, {.clockStart = 1.4, .file = "/m/a.mp4"}).has_value());
  EXPECT_EQ(ReadRuns(d).size(), 1u);
}

TEST(Runs, EveryReaderFollowsTheRecord) {
  // The record is the one source: edited by hand, what players are told
  // and where the next run's clock starts follow it.
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:4.000000,\n"
                               "segment-7.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment-8.ts\n";
  WriteFile(dir.path() / kPlaylistName, playlist);
  const auto record = [&](bool joined, double end) {
    WriteFile(dir.path() / kRunsFile,
              "{\"first\":7,\"last\":7,\"clock_start\":1.4,\"clock_end\":5.4,\"audio_rate\":48000}\n"
              "not a run\n"
              "{\"first\":8,\"last\":8,\"clock_start\":5.4,\"clock_end\":" + std::to_string(end) +
                  ",\"audio_rate\":48000,\"joined\":" + (joined ? "true" : "false") + "}\n");
  };
  for (const bool joined : {true, false}) {
    for (const double end : {9.4, 123.25}) {
      record(joined, end);
      const std::string served = DropJoinTags(playlist, ReadJoins(d));
      EXPECT_EQ(served.find("#EXT-X-DISCONTINUITY") == std::string::npos, joined) << served;
      // The playlist's last run is the record's last: its end, not its
      // segment (there is none here), places the next run.
      StreamClock clock(d);
      EXPECT_NEAR(clock.Offset(true), end - kMuxerStart, 1e-6) << end;
    }
  }
  // A record whose last run is not what the playlist ends with is not
  // taken for it.
  WriteFile(dir.path() / kRunsFile, "{\"first\":7,\"last\":7,\"clock_start\":1.4,\"clock_end\":5.4}\n");
  StreamClock clock(d);
  EXPECT_EQ(clock.Offset(true), 0);
}

}  // namespace
}  // namespace tivel
