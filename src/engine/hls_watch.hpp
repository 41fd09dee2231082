#pragma once
// What the supervision loop learns from a channel's HLS directory and from
// the encoder's progress lines. Spans are measured by the caller on a steady
// clock; file modification times (wall clock) are only ever compared with
// each other or with the wall clock, never turned into spans of the watch.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/stream_clock.hpp"
#include "util/time.hpp"

namespace tivel {

// The output time in seconds carried by one progress line of the encoder
// ("out_time_us=<microseconds>"); nullopt for every other key. A value that
// is not a number counts as 0, as the encoder writes N/A early on; so does
// one beyond any file's end (kMaxMediaSeconds plus a clock span).
std::optional<double> ParseProgressLine(std::string_view line);

// The entries an HLS media playlist lists (ParsePlaylist), each name once,
// sorted as text: what is asked of them is whether a file is listed.
std::set<std::string> ListedSegments(std::string_view playlist);

// Watches one encoder attempt's effects on its stream directory. Created
// before the encoder starts, so what is already there (the playlist and the
// segments of earlier attempts) never counts as progress of this one.
// One thread uses an object.
class HlsWatch {
 public:
  explicit HlsWatch(std::string dir);

  struct Observation {
    bool playlistChanged = false;  // the playlist has a new, non-empty content
    bool newSegment = false;       // a non-empty segment of this attempt appeared
    double bitrateKbps = 0;        // estimated output rate over `interval`
  };
  // Looks at the directory once; `interval` is the time since the previous
  // look (for the bitrate), `wallNow` the current wall-clock time.
  Observation Check(std::chrono::seconds interval, TimePoint wallNow);
  // Whether this attempt has written at least one non-empty segment.
  bool HasSegment() const { return !seen_.empty(); }
  // What this attempt has listed in the playlist, as far as the checks saw.
  RunListing Listing() const { return tally_.Listing(); }

 private:
  std::string dir_;
  std::string playlist_;
  // Identity of the playlist file last read: mtime, size and inode (the
  // encoder renames a new file into place; mtimes are coarse).
  std::optional<std::tuple<TimePoint, std::int64_t, std::uint64_t>> playlistStamp_;
  std::string playlistText_;
  std::set<std::string> before_;  // segment files present before the attempt
  std::set<std::string> seen_;    // non-empty segment files of this attempt
  RunTally tally_;                // this attempt's listed segments
  std::int64_t previousTotal_ = 0;
};

// Removes segment files nobody can still need: any "segment-" file (also
// an unfinished temporary one) older than `stale`, and finished segments
// that the current playlist no longer lists and that are older than
// `unlisted` (a player may still be fetching one that has just left). The
// playlist is read once; without a readable playlist only the first rule
// applies. Failures are ignored.
void PruneSegments(const std::string& dir, TimePoint wallNow, std::chrono::seconds stale,
                   std::chrono::seconds unlisted);

// Removes what a stopped channel's stream directory still holds of its
// stream: the playlist (and the encoder's temporary one) and every
// "segment-" file, finished or not. Nobody can play them any more, and
// players and the continuous stream take a missing playlist as the end.
// Other files stay; failures are ignored.
void RemoveStreamFiles(const std::string& dir);

}  // namespace tivel
