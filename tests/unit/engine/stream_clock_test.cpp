// One clock across a channel's encoder runs: what the playlist says about
// the last run, where a segment's media ends, the 33-bit wrap, and the
// offsets a worker hands its encoders.
#include "engine/stream_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "engine/ff_args.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

constexpr std::int64_t kWrap = std::int64_t{1} << 33;

// A playlist as the encoder writes it: `entries` are "#" lines or
// "name duration" pairs.
std::string Playlist(std::int64_t sequence, const std::vector<std::string>& entries) {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" +
                  std::to_string(sequence) + "\n";
  for (const auto& e : entries) {
    if (e.starts_with("#")) {
      s += e + "\n";
      continue;
    }
    const auto space = e.find(' ');
    s += "#EXTINF:" + e.substr(space + 1) + ",\n" + e.substr(0, space) + "\n";
  }
  return s;
}

std::string Describe(const std::vector<ListedSegment>& run) {
  std::ostringstream out;
  for (const auto& s : run) out << s.name << "#" << s.sequence << "=" << s.seconds << (s.opensRun ? "*" : "") << " ";
  return out.str();
}

TEST(StreamClock, LastRunIsWhatFollowsTheLastDiscontinuity) {
  const std::string kDisc = "#EXT-X-DISCONTINUITY";
  struct Case {
    const char* name;
    std::string playlist;
    std::string run;  // name#sequence=seconds, * marks a known first segment
    double seconds;
  };
  const Case kCases[] = {
      {"fresh playlist", Playlist(500, {"s500.ts 4.000000", "s501.ts 4.000000", "s502.ts 1.480000"}),
       "s500.ts#500=4* s501.ts#501=4 s502.ts#502=1.48 ", 9.48},
      {"fresh playlist that dropped entries",
       Playlist(90, {"a 4", "b 4", "c 4", "d 4", "e 4", "f 4", "g 4", "h 2.5"}),
       "a#90=4 b#91=4 c#92=4 d#93=4 e#94=4 f#95=4 g#96=4 h#97=2.5 ", 30.5},
      {"one change", Playlist(7, {"a 4", "b 1", kDisc, "c 4", "d 3.2"}), "c#9=4* d#10=3.2 ", 7.2},
      {"several changes", Playlist(7, {"a 4", kDisc, "b 1", kDisc, "c 4", "d 4", kDisc, "e 0.96"}), "e#11=0.96* ",
       0.96},
      {"no tag, nothing dropped yet", Playlist(40, {"x 4", "y 4"}), "x#40=4* y#41=4 ", 8},
      {"EXTINF without its name yet", Playlist(7, {kDisc, "c 4"}) + "#EXTINF:4.000000,\n", "c#7=4* ", 4},
      {"name line cut", Playlist(7, {kDisc, "c 4"}) + "#EXTINF:4.000000,\nsegm", "c#7=4* ", 4},
      {"crlf lines", "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:3\r\n#EXTINF:2.5,\r\nq.ts\r\n", "q.ts#3=2.5* ", 2.5},
      {"sequence tag after an entry", Playlist(7, {"a 4"}) + "#EXT-X-MEDIA-SEQUENCE:99\n#EXTINF:2,\nb\n",
       "a#7=4* b#8=2 ", 6},
      {"durations that are no number", "#EXTINF:nan,\nx\n#EXTINF:-3,\ny\n#EXTINF:inf,\nz\n#EXTINF:,\nw\n",
       "x#0=0* y#1=0 z#2=0 w#3=0 ", 0},
      {"nothing after the last tag", Playlist(7, {"a 4", kDisc}), "", 0},
      {"empty", "", "", 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Describe(LastRun(c.playlist)), c.run) << c.name;
    EXPECT_DOUBLE_EQ(LastRunSeconds(c.playlist), c.seconds) << c.name;
  }
  // The fresh-playlist rule counts on the length the encoder is asked for.
  const auto args = ffArgs("/m/a.mkv", "copy", "/d");
  const auto at = std::find(args.begin(), args.end(), "-hls_list_size");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), std::to_string(kListedSegments));
}

TEST(StreamClock, TallyFollowsARunLongerThanThePlaylist) {
  const std::string kDisc = "#EXT-X-DISCONTINUITY";
  // The previous run's segments were there before; the new run's first
  // segment follows the tag, then the playlist slides past both.
  RunTally tally({"p1", "p2"});
  tally.Observe(Playlist(1, {"p1 4", "p2 2"}));  // before the first segment
  EXPECT_EQ(tally.Listing().segments, 0u);
  tally.Observe(Playlist(1, {"p1 4", "p2 2", kDisc, "n3 4", "n4 4"}));
  tally.Observe(Playlist(2, {"p2 2", kDisc, "n3 4", "n4 4", "n5 4", "n6 4", "n7 4", "n8 4", "n9 4"}));
  tally.Observe(Playlist(7, {"n7 4", "n8 4", "n9 4", "n10 4", "n11 4", "n12 4", "n13 4", "n14 1.5"}));
  auto l = tally.Listing();
  EXPECT_EQ(l.segments, 12u);
  EXPECT_DOUBLE_EQ(l.seconds, 45.5);
  EXPECT_TRUE(l.whole);

  // A look that came too late misses segments: the sum is not the run's.
  RunTally gap({"p1", "p2"});
  gap.Observe(Playlist(1, {"p1 4", "p2 2", kDisc, "n3 4"}));
  gap.Observe(Playlist(12, {"n12 4", "n13 4"}));
  EXPECT_FALSE(gap.Listing().whole);
  EXPECT_EQ(gap.Listing().segments, 3u);

  // First seen when the playlist had already dropped the run's start.
  RunTally late;
  late.Observe(Playlist(3, {"a 4", "b 4", "c 4", "d 4", "e 4", "f 4", "g 4", "h 4"}));
  EXPECT_FALSE(late.Listing().whole);

  // A fresh playlist followed from its start.
  RunTally fresh;
  fresh.Observe(Playlist(1000, {"a 4"}));
  fresh.Observe(Playlist(1001, {"b 4", "c 4", "d 4", "e 4", "f 4", "g 4", "h 4", "i 0.5"}));
  EXPECT_TRUE(fresh.Listing().whole);
  EXPECT_DOUBLE_EQ(fresh.Listing().seconds, 32.5);
}

TEST(StreamClock, OffsetsStayWithinTheThirtyThreeBitClock) {
  EXPECT_NEAR(kClockWrapSeconds, 95443.7176889, 1e-6);
  struct Case {
    double seconds, offset;
  };
  const Case kCases[] = {
      {0, 0},
      {12.5, 12.5},
      {kClockWrapSeconds - 0.5, kClockWrapSeconds - 0.5},
      {kClockWrapSeconds, 0},
      {kClockWrapSeconds + 7.25, 7.25},
      {3 * kClockWrapSeconds + 1, 1},  // days of play
      {-1.5, kClockWrapSeconds - 1.5},
      {NAN, 0},
      {INFINITY, 0},
  };
  for (const auto& c : kCases) EXPECT_NEAR(ClockOffset(c.seconds), c.offset, 1e-6) << c.seconds;
}

// Packets as an encoder writes them: a PES start with PTS (and DTS) on the
// given PID, filler after it.
std::string Packet(std::uint16_t pid, std::int64_t pts, std::optional<std::int64_t> dts = std::nullopt,
                   unsigned char streamId = 0xE0, const std::string& data = "") {
  std::string s(188, '\xFF');
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  auto put = [](unsigned char* b, unsigned prefix, std::int64_t v) {
    v &= kWrap - 1;
    b[0] = static_cast<unsigned char>((prefix << 4) | (((v >> 30) & 7) << 1) | 1);
    b[1] = static_cast<unsigned char>(v >> 22);
    b[2] = static_cast<unsigned char>((((v >> 15) & 0x7F) << 1) | 1);
    b[3] = static_cast<unsigned char>(v >> 7);
    b[4] = static_cast<unsigned char>(((v & 0x7F) << 1) | 1);
  };
  p[0] = 0x47;
  p[1] = static_cast<unsigned char>(0x40 | (pid >> 8));
  p[2] = static_cast<unsigned char>(pid);
  p[3] = 0x10;
  unsigned char* h = p + 4;
  h[0] = 0, h[1] = 0, h[2] = 1, h[3] = streamId, h[4] = 0, h[5] = 0, h[6] = 0x80;
  h[7] = dts ? 0xC0 : 0x80;
  h[8] = dts ? 10 : 5;
  put(h + 9, dts ? 3 : 2, pts);
  if (dts) put(h + 14, 1, *dts);
  s.replace(4 + 9 + h[8], data.size(), data);
  return s;
}

// `frames` ADTS frames of AAC at `rate` (48000 or 44100), 20 bytes each.
std::string Adts(int frames, int rate) {
  std::string s;
  for (int i = 0; i < frames; ++i) {
    std::string f(20, '\x11');
    const unsigned char index = rate == 48000 ? 3 : 4;
    f[0] = '\xFF', f[1] = '\xF1', f[2] = static_cast<char>(0x40 | (index << 2)), f[3] = '\x80';
    f[4] = static_cast<char>(20 >> 3), f[5] = static_cast<char>(((20 & 7) << 5) | 0x1F), f[6] = '\xFC';
    s += f;
  }
  return s;
}

std::optional<std::int64_t> EndOf(const std::string& bytes) {
  return mpegts::MediaEnd(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

TEST(StreamClock, MediaEndIsTheLatestFramePlusItsLength) {
  // Video with B-frames: sent I P B B (presentation order 0 3 1 2), 3600
  // ticks a frame; audio in PES of 5760 ticks.
  auto segment = [](std::int64_t t0) {
    std::string s;
    const int order[] = {0, 3, 1, 2, 6, 4, 5};
    for (int i = 0; i < 7; ++i) {
      s += Packet(0x100, t0 + 7200 + order[i] * 3600, t0 + i * 3600);
      if (i % 2 == 1) s += Packet(0x101, t0 + (i / 2) * 5760);
    }
    return s;
  };
  const std::int64_t t0 = 126000;
  // Video: latest PTS at frame 6, plus one frame; audio ends at 3 * 5760.
  EXPECT_EQ(EndOf(segment(t0)), t0 + 7200 + 6 * 3600 + 3600);
  // Sound that runs past the picture decides.
  const std::string longSound = segment(t0) + Packet(0x101, t0 + 5 * 5760) + Packet(0x101, t0 + 6 * 5760);
  EXPECT_EQ(EndOf(longSound), t0 + 7 * 5760);
  // Apart, each kind ends where its own frames do: the sound (an MPEG audio
  // stream id) here in seven PES of three AAC frames.
  std::string both = segment(t0);
  for (int k = 0; k < 7; ++k) both += Packet(0x102, t0 + k * 5760, std::nullopt, 0xC0, Adts(3, 48000));
  const auto ends = mpegts::MediaEnds(std::span(reinterpret_cast<const unsigned char*>(both.data()), both.size()));
  EXPECT_EQ(ends.video, t0 + 7200 + 7 * 3600);
  EXPECT_EQ(ends.audio, t0 + 7 * 5760);
  EXPECT_EQ(EndOf(both), t0 + 7 * 5760);
  // Across the wrap the end is unwrapped around the first timestamp.
  const std::int64_t late = kWrap - 3 * 3600;
  EXPECT_EQ(EndOf(segment(late)), late + 7200 + 7 * 3600);
  // Sound in AAC frames: the last PES holds two frames where the ones
  // before held five; it is counted, not guessed from the step.
  const std::string aac = segment(t0) + Packet(0x101, t0 + 9 * 3600, std::nullopt, 0xC0, Adts(5, 48000)) +
                          Packet(0x101, t0 + 9 * 3600 + 5 * 1920, std::nullopt, 0xC0, Adts(2, 48000));
  EXPECT_EQ(EndOf(aac), t0 + 9 * 3600 + 7 * 1920);
  // At 44.1 kHz a frame is 2089.8 ticks.
  EXPECT_EQ(EndOf(Packet(0x101, t0, std::nullopt, 0xC0, Adts(3, 44100))), t0 + 3 * 1024 * 90000 / 44100);
  // Sound that is not AAC (MPEG audio frames): the step decides.
  const std::string mp3 = std::string("\xFF\xFB\x90\x64") + std::string(40, '\0');
  EXPECT_EQ(EndOf(Packet(0x101, t0, std::nullopt, 0xC0, mp3) + Packet(0x101, t0 + 9600, std::nullopt, 0xC0, mp3)),
            t0 + 2 * 9600);
  // Nothing to go by.
  EXPECT_EQ(EndOf(std::string(188 * 3, '\x47')), std::nullopt);
  EXPECT_EQ(EndOf(""), std::nullopt);
}

class StreamClockFiles : public ::testing::Test {
 protected:
  // A small transport stream by the real encoder: 2 s of 25 fps H.264 with
  // B-frames and AAC sound, its clock shifted by `offset` seconds.
  std::string Make(const std::string& name, double offset) {
    const std::string path = (tmp_ / name).string();
    std::vector<std::string> args = {kEncoderPath, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=160x90:rate=25:duration=2", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset",
                                     "veryfast", "-bf", "2", "-c:a", "aac"};
    if (offset > 0) args.insert(args.end(), {"-output_ts_offset", std::to_string(offset)});
    args.insert(args.end(), {"-f", "mpegts", path});
    const auto r = RunProcess(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return path;
  }
  // Where ffprobe says the media ends: the latest packet's time plus its
  // length, the 33-bit values unwrapped around the first one.
  static double ProbedEnd(const std::string& path) {
    const auto r = RunProcess({kProbePath, "-v", "error", "-show_entries", "packet=pts,duration", "-of", "csv=p=0",
                               path});
    std::istringstream in(r.out);
    std::optional<std::int64_t> first;
    std::int64_t end = 0;
    for (std::string line; std::getline(in, line);) {
      std::int64_t pts = 0, duration = 0;
      char comma = 0;
      std::istringstream fields(line);
      if (!(fields >> pts >> comma >> duration) || comma != ',') continue;
      pts &= kWrap - 1;
      if (!first) first = pts;
      end = std::max(end, mpegts::Near(pts, *first) + duration);
    }
    return static_cast<double>(end) / mpegts::kClock;
  }
  TempDir tmp_;
};

TEST_F(StreamClockFiles, SegmentMediaEndReadsARealTransportStream) {
  struct Case {
    const char* name;
    double offset;
  };
  const Case kCases[] = {{"plain.ts", 0}, {"wrapping.ts", kClockWrapSeconds - 2.5}};
  for (const auto& c : kCases) {
    const std::string path = Make(c.name, c.offset);
    const double want = ProbedEnd(path);
    ASSERT_GT(want, 2.0) << c.name;
    const auto end = SegmentMediaEnd(path);
    ASSERT_TRUE(end.has_value()) << c.name;
    EXPECT_NEAR(*end, want, 0.001) << c.name;
    if (c.offset > 0) {
      EXPECT_GT(*end, kClockWrapSeconds) << c.name;
    }
  }
  EXPECT_EQ(SegmentMediaEnd((tmp_ / "missing.ts").string()), std::nullopt);
}

TEST_F(StreamClockFiles, EachRunStartsWhereTheLastListedRunEnded) {
  const std::string dir = tmp_.path().string();
  StreamClock clock(dir);
  // A fresh playlist: the encoder's own clock.
  EXPECT_EQ(clock.Offset(false), 0);
  // No segment to read: the run that listed 9 s in full is estimated, the
  // next run starting after them and the room.
  clock.Ended({.segments = 3, .seconds = 9, .whole = true});
  EXPECT_NEAR(clock.Offset(true), 9 + StreamClock::kListedRoom, 1e-9);
  // Runs that listed nothing (failed to start) leave the clock alone.
  clock.Ended({});
  EXPECT_NEAR(clock.Offset(true), 9 + StreamClock::kListedRoom, 1e-9);
  clock.Ended({.segments = 2, .seconds = 7.5, .whole = true});
  EXPECT_NEAR(clock.Offset(true), 9 + 7.5 + 2 * StreamClock::kListedRoom, 1e-9);

  // With its last segment readable a run's end is measured, not estimated:
  // the next one starts exactly where its media ends, seen in full or not.
  const std::string segment = Make("segment-41.ts", 500);
  const double fromSegment = *SegmentMediaEnd(segment) - kMuxerStart;
  WriteFile(tmp_ / "index.m3u8", Playlist(40, {"segment-40.ts 4", "#EXT-X-DISCONTINUITY", "segment-41.ts 2"}));
  for (const bool whole : {true, false}) {
    clock.Ended({.segments = 30, .seconds = 100, .whole = whole});
    EXPECT_NEAR(clock.Offset(true), fromSegment, 1e-9) << whole;
  }
  // ...and so does a worker that never saw the run.
  StreamClock restarted(dir);
  EXPECT_NEAR(restarted.Offset(true), fromSegment, 1e-9);
  // Without a readable segment the encoder keeps its own clock, and a run
  // seen only in part leaves nothing to go by.
  std::filesystem::remove(segment);
  StreamClock blind(dir);
  EXPECT_EQ(blind.Offset(true), 0);
  clock.Ended({.segments = 30, .seconds = 100, .whole = false});
  EXPECT_EQ(clock.Offset(true), 0);
  EXPECT_EQ(clock.Offset(false), 0);
}

TEST_F(StreamClockFiles, AClockStartedNearTheWrapGoesOnPastIt) {
  StreamClock clock(tmp_.path().string(), kClockWrapSeconds - 60);
  EXPECT_NEAR(clock.Offset(false), kClockWrapSeconds - 60 - kMuxerStart, 1e-6);
  // 100 s later the offset has gone round: it stays small.
  clock.Ended({.segments = 25, .seconds = 100, .whole = true});
  EXPECT_NEAR(clock.Offset(true), 40 + StreamClock::kListedRoom - kMuxerStart, 1e-6);
  // A start beyond the wrap is taken modulo it.
  StreamClock beyond(tmp_.path().string(), 2 * kClockWrapSeconds + 10);
  EXPECT_NEAR(beyond.Offset(false), 10 - kMuxerStart, 1e-6);
}

}  // namespace
}  // namespace tivel
