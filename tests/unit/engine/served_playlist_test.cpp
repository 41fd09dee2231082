#include "engine/served_playlist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/stream_dir.hpp"

namespace tivel {
namespace {

// Whatever the joins, players get the segments the encoder listed, in its
// words, with a discontinuity exactly before the runs that do not join the
// one before: nothing else of the text moves.
TEST(ServedPlaylist, ListsWhatTheEncoderWroteWithABreakOnlyWhereARunDoesNotJoin) {
  struct Written {
    const char* name;
    std::string text;
  };
  const Written kWritten[] = {
      {"as the encoder writes it",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:40\n"
       "#EXTINF:4.000000,\nsegment-40.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment-41.ts\n"
       "#EXTINF:2.500000,\nsegment-42.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment-43.ts\n"},
      {"carriage returns",
       "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:41\r\n#EXTINF:4,\r\nsegment-41.ts\r\n#EXT-X-DISCONTINUITY\r\n"
       "#EXTINF:4,\r\nsegment-42.ts\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:4,\r\nsegment-43.ts\r\n"},
      {"read while being written",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:41\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nsegment-41.ts\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nsegm"},
      {"a tag before a segment not listed yet",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:42\n#EXTINF:4,\nsegment-42.ts\n#EXT-X-DISCONTINUITY\n"},
      {"no entries", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"},
  };
  const std::vector<std::set<std::uint64_t>> kJoins = {{}, {41}, {43}, {41, 42, 43}, {39, 44}, {0}};
  for (const auto& w : kWritten) {
    const Playlist written = ParsePlaylist(w.text);
    for (const auto& joins : kJoins) {
      const std::string served = ServedPlaylist(w.text, joins);
      const Playlist got = ParsePlaylist(served);
      std::string label = std::string(w.name) + ", joins";
      for (auto n : joins) label += " " + std::to_string(n);
      EXPECT_EQ(got.mediaSequence, written.mediaSequence) << label;
      EXPECT_EQ(got.targetDuration, written.targetDuration) << label;
      ASSERT_EQ(got.entries.size(), written.entries.size()) << label;
      std::size_t cut = 0;
      for (std::size_t i = 0; i < got.entries.size(); ++i) {
        const auto& was = written.entries[i];
        const auto& is = got.entries[i];
        EXPECT_EQ(is.uri, was.uri) << label;
        EXPECT_EQ(is.sequence, was.sequence) << label;
        EXPECT_EQ(is.duration, was.duration) << label;
        EXPECT_EQ(is.finished, was.finished) << label;
        EXPECT_EQ(is.discontinuity, was.discontinuity && !joins.contains(was.sequence)) << label << ": " << was.uri;
        if (joins.contains(was.sequence))
          for (const auto& tag : was.breaks) cut += tag.size;
      }
      // The tag of a segment not listed yet stays: its run's shape is not
      // known from this text.
      EXPECT_EQ(got.trailingBreaks.size(), written.trailingBreaks.size()) << label;
      // Only those tags' lines went.
      EXPECT_EQ(served.size() + cut, w.text.size()) << label;
    }
  }
}

}  // namespace
}  // namespace tivel
