// The stream directory's names and its playlist reader: what every reader
// of the encoder's output takes for a segment, an entry, a number and a
// change of run.
#include "engine/stream_dir.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace tivel {
namespace {

TEST(StreamDir, SegmentNamesAndFiles) {
  struct Case {
    const char* name;
    bool segment;                         // IsSegmentName
    std::optional<std::uint64_t> number;  // SegmentNumber
    bool file;                            // IsSegmentFile
  };
  static const Case kCases[] = {
      {"segment-0.ts", true, 0, true},
      {"segment-1772366400000000.ts", true, 1772366400000000, true},
      {"segment-18446744073709551615.ts", true, std::numeric_limits<std::uint64_t>::max(), true},
      // A finished segment by its shape, but no number an encoder reaches.
      {"segment-18446744073709551616.ts", true, std::nullopt, true},
      // Still being written, or not of ours: cleaning removes them all the same.
      {"segment-12.ts.tmp", false, std::nullopt, true},
      {"segment-.ts", false, std::nullopt, true},
      {"segment-1a.ts", false, std::nullopt, true},
      {"segment-", false, std::nullopt, true},
      {"segment-1.TS", false, std::nullopt, true},
      {"segment-+1.ts", false, std::nullopt, true},
      {"xsegment-1.ts", false, std::nullopt, false},
      {"Segment-1.ts", false, std::nullopt, false},
      {"index.m3u8", false, std::nullopt, false},
      {"joins", false, std::nullopt, false},
      {"runs", false, std::nullopt, false},
      {"", false, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsSegmentName(c.name), c.segment) << c.name;
    EXPECT_EQ(SegmentNumber(c.name), c.number) << c.name;
    EXPECT_EQ(IsSegmentFile(c.name), c.file) << c.name;
  }
}

TEST(StreamDir, PathsAreWrittenOneWayWhateverTheDataDirectoryLooksLike) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  static constexpr Case kCases[] = {
      {"/data/streams/7", kPlaylistName, "/data/streams/7/index.m3u8"},
      {"/data/streams/7/", kPlaylistName, "/data/streams/7/index.m3u8"},
      {"/data//streams/./7", kSegmentPattern, "/data/streams/7/segment-%d.ts"},
      {"/data/x/../streams/7", kJoinsFile, "/data/streams/7/joins"},
  };
  for (const auto& c : kCases) EXPECT_EQ(StreamPath(c.dir, c.name), c.want) << c.dir;
  EXPECT_EQ(StreamDir("/data", 7), "/data/streams/7");
  // The ownership scan compares the encoder's argument with this.
  EXPECT_EQ(StreamPath(StreamDir("/data/", 12), kPlaylistName), "/data/streams/12/index.m3u8");
}

// Entries as "uri#sequence=duration", then [n] for a segment number of
// ours, D for the discontinuity tag, B<k> for k lines that break the run,
// ~ for a line the text cut.
std::string Describe(const Playlist& p) {
  std::ostringstream out;
  for (const auto& e : p.entries) {
    out << e.uri << "#" << e.sequence << "=" << e.duration;
    if (e.number) out << "[" << *e.number << "]";
    if (e.discontinuity) out << "D";
    if (!e.breaks.empty()) out << "B" << e.breaks.size();
    if (!e.finished) out << "~";
    out << " ";
  }
  return out.str();
}

TEST(StreamDir, PlaylistEntriesInTheOrderListed) {
  struct Case {
    const char* name;
    const char* text;
    const char* entries;
  };
  static constexpr Case kCases[] = {
      {"as the encoder writes it",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:40\n"
       "#EXTINF:4.000000,\nsegment-40.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:1.480000,\nsegment-41.ts\n",
       "segment-40.ts#40=4[40] segment-41.ts#41=1.48[41]DB1 "},
      // Not sorted: a fresh playlist after the clock was set back numbers
      // its files lower, and "segment-10" sorts before "segment-9" as text.
      {"order kept", "#EXT-X-MEDIA-SEQUENCE:3\nsegment-9.ts\nsegment-10.ts\nsegment-2.ts\n",
       "segment-9.ts#3=0[9] segment-10.ts#4=0[10] segment-2.ts#5=0[2] "},
      {"other entries listed without a number", "#EXTINF:2,\nother-43.ts\nsegment-4x.ts\nhttp://h/a.ts\n",
       "other-43.ts#0=2 segment-4x.ts#1=0 http://h/a.ts#2=0 "},
      {"durations that are no number of seconds",
       "#EXTINF:nan,\na\n#EXTINF:-3,\nb\n#EXTINF:inf,\nc\n#EXTINF:,\nd\n#EXTINF:1e400,\ne\nf\n",
       "a#0=0 b#1=0 c#2=0 d#3=0 e#4=0 f#5=0 "},
      {"the last duration before an entry counts", "#EXTINF:4,\n#EXTINF:2.5,\na\nb\n", "a#0=2.5 b#1=0 "},
      {"tags that only begin like the discontinuity",
       "#EXT-X-DISCONTINUITY-SEQUENCE:2\na\n#EXT-X-DISCONTINUITY\n#EXT-X-DISCONTINUITYx\nb\n#EXT-X-DISCONTINUITY \nc\n",
       "a#0=0B1 b#1=0DB2 c#2=0B1 "},
      {"a later sequence tag renumbers nothing", "#EXT-X-MEDIA-SEQUENCE:7\na\n#EXT-X-MEDIA-SEQUENCE:99\nb\n",
       "a#7=0 b#8=0 "},
      {"the last sequence tag before the first entry", "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-MEDIA-SEQUENCE:5\na\n",
       "a#5=0 "},
      {"a sequence that is no number", "#EXT-X-MEDIA-SEQUENCE:x\na\n", "a#0=0 "},
      {"a sequence read from its start", "#EXT-X-MEDIA-SEQUENCE:12abc\na\n", "a#12=0 "},
      {"crlf, blank and comment lines", "#EXTM3U\r\n\r\n# a comment\r\n#EXTINF:2.5,\r\nsegment-3.ts\r\n\n",
       "segment-3.ts#0=2.5[3] "},
      {"a carriage return too many stays in the name", "a\r\r\n", "a\r#0=0 "},
      {"the last line cut", "#EXTINF:4,\nsegment-1.ts\n#EXTINF:4,\nsegm", "segment-1.ts#0=4[1] segm#1=4~ "},
      {"a tag whose entry is not listed yet", "a\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\n", "a#0=0 "},
      {"empty", "", ""},
      {"no playlist", "hello", "hello#0=0~ "},
  };
  for (const auto& c : kCases) EXPECT_EQ(Describe(ParsePlaylist(c.text)), c.entries) << c.name;
}

TEST(StreamDir, PlaylistHeaderValues) {
  struct Case {
    const char* text;
    std::uint64_t mediaSequence;
    std::optional<std::uint64_t> firstSequenceTag;
    std::optional<double> targetDuration;
  };
  static const Case kCases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:9\n", 9, 9, 4},
      {"#EXT-X-TARGETDURATION:10 \r\n", 0, std::nullopt, 10},
      {"#EXT-X-TARGETDURATION:6", 0, std::nullopt, 6},  // a head read of the file may end there
      {"#EXT-X-TARGETDURATION:4s\n", 0, std::nullopt, std::nullopt},
      {"#EXT-X-TARGETDURATION:-4\n", 0, std::nullopt, std::nullopt},
      {"#EXT-X-TARGETDURATION:0\n", 0, std::nullopt, std::nullopt},
      {"#EXT-X-TARGETDURATION:x\n#EXT-X-TARGETDURATION:4\n", 0, std::nullopt, std::nullopt},
      {"#EXT-X-TARGETDURATION:4\n#EXT-X-TARGETDURATION:9\n", 0, std::nullopt, 4},
      {"#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-MEDIA-SEQUENCE:5\na\n", 5, 7, std::nullopt},
      {"#EXT-X-MEDIA-SEQUENCE:x\n#EXT-X-MEDIA-SEQUENCE:5\na\n", 5, std::nullopt, std::nullopt},
      {"a\n#EXT-X-MEDIA-SEQUENCE:99\n", 0, 99, std::nullopt},
      {"#EXT-X-MEDIA-SEQUENCE:99999999999999999999\na\n", 0, std::nullopt, std::nullopt},
      {"", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    const Playlist p = ParsePlaylist(c.text);
    EXPECT_EQ(p.mediaSequence, c.mediaSequence) << c.text;
    EXPECT_EQ(p.firstSequenceTag, c.firstSequenceTag) << c.text;
    EXPECT_EQ(p.targetDuration, c.targetDuration) << c.text;
  }
}

// A rewriter cuts tag lines out by their place: each is one whole line of
// the text with its own line end.
TEST(StreamDir, BreakLinesAreWhereTheTextHasThem) {
  const std::string text =
      "#EXT-X-MEDIA-SEQUENCE:7\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:4,\r\na.ts\r\n"
      "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-DISCONTINUITY\nb.ts\n#EXT-X-DISCONTINUITY\n#EXT-X-DISCONTINUITY";
  const Playlist p = ParsePlaylist(text);
  ASSERT_EQ(p.entries.size(), 2u);
  auto lines = [&](const std::vector<PlaylistLine>& breaks) {
    std::vector<std::string> out;
    for (const auto& l : breaks) out.push_back(text.substr(l.offset, l.size) + (l.finished ? "" : "~"));
    return out;
  };
  EXPECT_EQ(lines(p.entries[0].breaks), (std::vector<std::string>{"#EXT-X-DISCONTINUITY\r\n"}));
  EXPECT_EQ(lines(p.entries[1].breaks),
            (std::vector<std::string>{"#EXT-X-DISCONTINUITY-SEQUENCE:1\n", "#EXT-X-DISCONTINUITY\n"}));
  EXPECT_EQ(lines(p.trailingBreaks), (std::vector<std::string>{"#EXT-X-DISCONTINUITY\n", "#EXT-X-DISCONTINUITY~"}));
}

}  // namespace
}  // namespace tivel
