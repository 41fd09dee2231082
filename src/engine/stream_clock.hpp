#pragma once
// One clock for a channel's stream. Every file is encoded by a new encoder,
// and an encoder starts its timestamps anew; players that follow the
// stream's own clock (mpv, VLC, GStreamer, recorders such as streamlink)
// then see time jump back at every file change. So an encoder that
// continues the playlist is told to shift its timestamps to where the
// previous run ended. The discontinuity tags stay: the encoding parameters
// may still change between files.
//
// Where a run ended is measured from its last listed segment, read from
// the stream directory as the run ends: the later of its picture's and its
// sound's end. Estimated from the run's start and the listed durations
// (which leave out the last frame and any sound that runs past the
// picture) only when that segment cannot be read.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ff_args.hpp"
#include "engine/mpegts.hpp"

namespace tivel {

// Seconds from an encoder's timestamp origin to its first frame: the
// transport stream muxer holds everything back by twice its default delay
// (0.7 s), and the encoder's offset (-output_ts_offset) adds to that. Its
// first video frame comes out exactly there; its first audio packet 21 ms
// earlier (the AAC encoder's priming). Without an offset, a file whose
// first decode time is below its first presentation time (B-frames) is
// shifted up by that much, up to a few frames.
inline constexpr double kMuxerStart = 1.4;
// The span of the 33-bit clock, in seconds (about 26.5 hours).
inline constexpr double kClockWrapSeconds = static_cast<double>(mpegts::kWrap) / mpegts::kClock;

// `seconds` brought into [0, kClockWrapSeconds): an offset the encoder
// takes as it is, whatever the channel's clock has run up over days. The
// transport stream keeps only the low 33 bits of a timestamp, so the clock
// goes on unbroken through the reduction.
double ClockOffset(double seconds);

// One entry of a media playlist.
struct ListedSegment {
  std::string name;
  std::uint64_t sequence = 0;  // its media sequence number
  double seconds = 0;         // its #EXTINF duration
  // It is known to be the first segment of its run: it follows a
  // discontinuity tag, or it is the first entry of a playlist that has no
  // such tag and has not yet dropped an entry.
  bool opensRun = false;
};

// The entries of `playlist` that belong to its last run: those after its
// last discontinuity tag, or all of them without one. An entry whose name
// line is not finished by a line feed is left out (the text was cut); a
// duration that is not a finite number of seconds counts as 0.
std::vector<ListedSegment> LastRun(std::string_view playlist);
// The sum of the durations of LastRun(playlist), in seconds.
double LastRunSeconds(std::string_view playlist);

// What one encoder run has listed in the playlist so far.
struct RunListing {
  std::size_t segments = 0;
  double seconds = 0;  // the sum of their durations
  // Every segment of the run was seen, from its first one on without a gap
  // (a long file's early segments leave the playlist; a run followed only
  // now and then may miss some).
  bool whole = false;
};

// Gathers one run's segments from the playlist texts seen while it runs.
// One thread uses an object.
class RunTally {
 public:
  // `before`: the segment files there before the run, which are not its own.
  explicit RunTally(std::set<std::string> before = {}) : before_(std::move(before)) {}
  void Observe(std::string_view playlist);
  RunListing Listing() const;

 private:
  std::set<std::string> before_;
  std::map<std::uint64_t, double> seconds_;  // by media sequence number
  std::optional<std::uint64_t> first_;
};

// Where the media of the segment file `path` ends, in seconds on the 33-bit
// clock (unwrapped: it may exceed kClockWrapSeconds when the clock wrapped
// inside the segment); nullopt when the file cannot be read or has no
// timestamp.
std::optional<double> SegmentMediaEnd(const std::string& path);
// SegmentMediaEnd of the last segment the playlist in `dir` lists.
std::optional<double> LastListedEnd(const std::string& dir);

// The clock of one channel's stream across the runs of its worker. Worker
// thread only.
class StreamClock {
 public:
  // `dir`: the channel's stream directory. `freshStart` (tests only): where
  // a fresh playlist's clock starts instead of at kMuxerStart, in seconds.
  explicit StreamClock(std::string dir, std::optional<double> freshStart = std::nullopt);

  // The offset, in seconds, for the encoder that starts now: for one that
  // continues the playlist, the end of the last run listed there (this
  // worker's measure of it, else the record of runs' (runs.hpp) when its
  // last run is the one the playlist ends with, else what the last listed
  // segment holds);
  // for a fresh playlist, none. Remembers where the new run starts.
  double Offset(bool continueList);
  // The encoder of the last Offset() ended, having listed `listing`; its
  // last segment, if it can be read, tells where it ended.
  void Ended(const RunListing& listing);
  // Where the last run listed ends, when known.
  std::optional<double> End() const { return end_; }

  // Room after a run's end worked out from the listed durations, when its
  // last segment could not be read: the last frame and any sound that runs
  // past the video are not counted in them.
  static constexpr double kListedRoom = 0.25;

 private:
  std::string dir_;
  std::optional<double> freshStart_;
  double start_ = kMuxerStart;  // where the current run's first frame is
  std::optional<double> end_;   // where the last listed run ends, when known
};

}  // namespace tivel
