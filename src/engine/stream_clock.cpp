#include "engine/stream_clock.hpp"

#include <cmath>
#include <span>

#include "engine/runs.hpp"
#include "engine/stream_dir.hpp"
#include "sys/fs.hpp"
#include "sys/proc.hpp"

namespace tivel {

double ClockOffset(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  const double r = std::fmod(seconds, kClockWrapSeconds);
  return r < 0 ? r + kClockWrapSeconds : r;
}

std::vector<ListedSegment> LastRun(std::string_view playlist) {
  const Playlist list = ParsePlaylist(playlist);
  std::vector<ListedSegment> run;
  std::size_t listed = 0;  // finished entries in the whole playlist
  bool tagged = false;     // the playlist has a discontinuity tag
  for (const auto& entry : list.entries) {
    if (!entry.breaks.empty()) {
      run.clear();
      tagged = true;
    }
    // The text was cut in the middle of this name.
    if (!entry.finished) break;
    run.push_back({entry.uri, entry.sequence, entry.duration, !entry.breaks.empty()});
    ++listed;
  }
  // A tag whose segment is not listed yet ends the run as well; one on a
  // line not finished yet is not read.
  for (const auto& line : list.trailingBreaks)
    if (line.finished) {
      run.clear();
      tagged = true;
    }
  if (!tagged && !run.empty() && listed < kListedSegments) run.front().opensRun = true;
  return run;
}

double LastRunSeconds(std::string_view playlist) {
  double total = 0;
  for (const auto& s : LastRun(playlist)) total += s.seconds;
  return total;
}

void RunTally::Observe(std::string_view playlist) {
  for (const auto& s : LastRun(playlist)) {
    if (before_.contains(s.name)) continue;
    seconds_[s.sequence] = s.seconds;
    if (s.opensRun) first_ = s.sequence;
  }
}

RunListing RunTally::Listing() const {
  RunListing l;
  l.segments = seconds_.size();
  for (const auto& [sequence, seconds] : seconds_) l.seconds += seconds;
  // Numbers run on without a gap within a run: from its first segment to
  // its last, every one was seen.
  l.whole = first_ && !seconds_.empty() && seconds_.begin()->first == *first_ &&
            seconds_.rbegin()->first - *first_ + 1 == seconds_.size();
  return l;
}

std::optional<double> SegmentMediaEnd(const std::string& path) {
  const auto bytes = sys::ReadAll(path);
  if (!bytes) return std::nullopt;
  const auto end = mpegts::MediaEnd(std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
  if (!end) return std::nullopt;
  return static_cast<double>(*end) / mpegts::kClock;
}

std::optional<double> LastListedEnd(const std::string& dir) {
  const auto playlist = sys::ReadAll(sys::JoinPath(dir, kPlaylistName));
  if (!playlist) return std::nullopt;
  const auto listed = LastRun(*playlist);
  if (listed.empty()) return std::nullopt;
  return SegmentMediaEnd(sys::JoinPath(dir, listed.back().name));
}

namespace {

// The end the record of runs gives the run the playlist in `dir` ends with.
std::optional<double> recordedEnd(const std::string& dir) {
  const auto runs = ReadRuns(dir);
  if (runs.empty() || !runs.back().last || !runs.back().clockEnd) return std::nullopt;
  const auto playlist = sys::ReadAll(sys::JoinPath(dir, kPlaylistName));
  if (!playlist) return std::nullopt;
  const auto listed = LastRun(*playlist);
  if (listed.empty() || listed.back().sequence != *runs.back().last) return std::nullopt;
  return runs.back().clockEnd;
}

}  // namespace

StreamClock::StreamClock(std::string dir, std::optional<double> freshStart)
    : dir_(std::move(dir)), freshStart_(freshStart) {}

double StreamClock::Offset(bool continueList) {
  double offset = 0;
  if (!continueList) {
    if (freshStart_) offset = ClockOffset(*freshStart_ - kMuxerStart);
  } else if (end_) {
    offset = ClockOffset(*end_ - kMuxerStart);
  } else if (auto recorded = recordedEnd(dir_)) {
    // No memory of the last run (this worker did not play it): the record
    // of runs tells where it ended...
    offset = ClockOffset(*recorded - kMuxerStart);
  } else if (auto end = LastListedEnd(dir_)) {
    // ...or, for one that never ended (its service was killed), its last
    // listed segment.
    offset = ClockOffset(*end - kMuxerStart);
  }
  start_ = offset + kMuxerStart;
  return offset;
}

void StreamClock::Ended(const RunListing& listing) {
  // A run that listed nothing leaves the playlist's last run as it was.
  if (listing.segments == 0) return;
  // Where its last segment ends, measured: the next run's first frame goes
  // exactly there, whether this run reached its file's end or was cut at a
  // key frame to be continued.
  if (auto end = LastListedEnd(dir_))
    end_ = *end;
  else if (listing.whole)
    end_ = start_ + listing.seconds + kListedRoom;
  else
    end_.reset();
}

}  // namespace tivel
