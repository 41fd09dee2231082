#include "engine/hls_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/stream_dir.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;

TEST(HlsWatch, ProgressLinesAndSegmentNames) {
  struct Line {
    const char* text;
    std::optional<double> seconds;
  };
  static const Line kLines[] = {
      {"out_time_us=2500000", 2.5}, {"out_time_us=2500000\r", 2.5}, {"out_time_us=N/A", 0.0},
      {"out_time_us=", 0.0},        {"out_time_us=12x", 0.0},       {"out_time_ms=2500000", std::nullopt},
      {"frame=12", std::nullopt},   {"no equals", std::nullopt},    {"out_time_us=-1000000", -1.0},
  };
  for (const auto& l : kLines) EXPECT_EQ(ParseProgressLine(l.text), l.seconds) << l.text;

  for (const char* good : {"segment-0.ts", "segment-1797331030374010.ts"}) EXPECT_TRUE(IsSegmentName(good)) << good;
  for (const char* bad : {"segment-.ts", "segment-12.ts.tmp", "segment-1a.ts", "index.m3u8", "xsegment-1.ts",
                          "segment-1.TS"})
    EXPECT_FALSE(IsSegmentName(bad)) << bad;

  EXPECT_EQ(ListedSegments("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:4.0,\nsegment-5.ts\r\n#EXTINF:2.0,\nsegment-6.ts"),
            (std::set<std::string>{"segment-5.ts", "segment-6.ts"}));
}

// Found by fuzzing: a time of "inf" was taken as progress so great that the
// stall watchdog could never fire for that attempt again.
TEST(HlsWatch, ProgressThatIsNoNumberOfSecondsCountsAsZero) {
  for (const char* line : {"out_time_us=inf", "out_time_us=-inf", "out_time_us=nan", "out_time_us=INFINITY",
                           "out_time_us=9223372036854775807", "out_time_us=4294967295000000", "out_time_us=1e300"})
    EXPECT_EQ(ParseProgressLine(line), 0.0) << line;
  // A week-long file played with the largest clock offset is still a time.
  EXPECT_EQ(ParseProgressLine("out_time_us=700000000000"), 700000.0);
}

class HlsDir : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << content;
  }
  void age(const std::string& name, std::chrono::seconds by) {
    const auto p = fs::path(dir_) / name;
    fs::last_write_time(p, fs::last_write_time(p) - by);
  }
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path().string();
};

TEST_F(HlsDir, OnlyThisAttemptsOutputCountsAsProgress) {
  // Left by the attempt before: a playlist and its segments.
  write("index.m3u8", "#EXTM3U\n#EXTINF:4,\nsegment-1.ts\n");
  write("segment-1.ts", std::string(1000, 'x'));
  HlsWatch watch(dir_);
  auto seen = watch.Check(std::chrono::seconds(2), Clock::now());
  EXPECT_FALSE(seen.playlistChanged);
  EXPECT_FALSE(seen.newSegment);
  EXPECT_FALSE(watch.HasSegment());

  // Unfinished and empty files are no segment yet.
  write("segment-2.ts.tmp", std::string(500, 'x'));
  write("segment-2.ts", "");
  seen = watch.Check(std::chrono::seconds(2), Clock::now());
  EXPECT_FALSE(seen.newSegment);

  write("segment-2.ts", std::string(2000, 'x'));
  write("index.m3u8", "#EXTM3U\n#EXTINF:4,\nsegment-1.ts\n#EXTINF:4,\nsegment-2.ts\n");
  seen = watch.Check(std::chrono::seconds(2), Clock::now());
  EXPECT_TRUE(seen.playlistChanged);
  EXPECT_TRUE(seen.newSegment);
  EXPECT_TRUE(watch.HasSegment());
  EXPECT_DOUBLE_EQ(seen.bitrateKbps, 8.0 * 2000 / 2 / 1000);

  // Nothing new: no change, and the same segment is not new twice.
  seen = watch.Check(std::chrono::seconds(2), Clock::now());
  EXPECT_FALSE(seen.playlistChanged);
  EXPECT_FALSE(seen.newSegment);
}

TEST_F(HlsDir, PruneKeepsListedAndRecentSegments) {
  using std::chrono::seconds;
  write("index.m3u8", "#EXTM3U\n#EXTINF:4,\nsegment-7.ts\n#EXTINF:4,\nsegment-8.ts\n");
  struct File {
    const char* name;
    seconds age;
    bool kept;
  };
  static const File kFiles[] = {
      {"segment-7.ts", seconds(90), true},        // listed, however old
      {"segment-8.ts", seconds(0), true},         // listed
      {"segment-6.ts", seconds(20), true},        // left recently: a player may still fetch it
      {"segment-5.ts", seconds(90), false},       // left long ago
      {"segment-4.ts.tmp", seconds(90), true},    // unfinished: only the 10-minute rule
      {"segment-3.ts.tmp", seconds(700), false},  // unfinished and stale
      {"other.ts", seconds(700), true},           // not ours
  };
  for (const auto& f : kFiles) {
    write(f.name, "x");
    age(f.name, f.age);
  }
  PruneSegments(dir_, Clock::now(), seconds(600), seconds(60));
  for (const auto& f : kFiles) EXPECT_EQ(fs::exists(fs::path(dir_) / f.name), f.kept) << f.name;

  // Without a playlist (a stopped channel) only the 10-minute rule applies.
  fs::remove(fs::path(dir_) / "index.m3u8");
  write("segment-9.ts", "x");
  age("segment-9.ts", seconds(90));
  PruneSegments(dir_, Clock::now(), seconds(600), seconds(60));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "segment-9.ts"));
}

}  // namespace
}  // namespace tivel
