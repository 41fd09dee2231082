#include "engine/stream_clock.hpp"

#include <charconv>
#include <cmath>
#include <span>

#include "sys/fs.hpp"
#include "sys/proc.hpp"

namespace tivel {

namespace {

constexpr std::string_view kExtinf = "#EXTINF:";
constexpr std::string_view kSequence = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kDiscontinuity = "#EXT-X-DISCONTINUITY";

template <typename T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

}  // namespace

double ClockOffset(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  const double r = std::fmod(seconds, kClockWrapSeconds);
  return r < 0 ? r + kClockWrapSeconds : r;
}

std::vector<ListedSegment> LastRun(std::string_view playlist) {
  std::vector<ListedSegment> run;
  std::uint64_t sequence = 0;
  std::size_t listed = 0;  // entries in the whole playlist
  bool tagged = false;     // the playlist has a discontinuity tag
  bool afterTag = false;   // the next entry follows one
  double seconds = 0;
  while (!playlist.empty()) {
    const size_t nl = playlist.find('\n');
    if (nl == std::string_view::npos) break;  // an unfinished line
    std::string_view line = playlist.substr(0, nl);
    playlist.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kSequence)) {
      // It belongs before the first entry; later ones are not the numbers.
      if (listed == 0) sequence = number<std::uint64_t>(line.substr(kSequence.size())).value_or(0);
    } else if (line.starts_with(kExtinf)) {
      seconds = number<double>(line.substr(kExtinf.size())).value_or(0);
      if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    } else if (line.starts_with(kDiscontinuity)) {
      run.clear();
      tagged = afterTag = true;
    } else if (!line.empty() && line.front() != '#') {
      run.push_back({std::string(line), sequence + listed, seconds, afterTag});
      ++listed;
      afterTag = false;
      seconds = 0;
    }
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

StreamClock::StreamClock(std::string dir, std::optional<double> freshStart)
    : dir_(std::move(dir)), freshStart_(freshStart) {}

double StreamClock::Offset(bool continueList) {
  double offset = 0;
  if (!continueList) {
    if (freshStart_) offset = ClockOffset(*freshStart_ - kMuxerStart);
  } else if (end_) {
    offset = ClockOffset(*end_ - kMuxerStart);
  } else if (auto playlist = sys::ReadAll(sys::JoinPath(dir_, "index.m3u8"))) {
    // No memory of the last run (this worker did not play it): its last
    // segment tells where it ended.
    const auto listed = LastRun(*playlist);
    if (!listed.empty())
      if (auto end = SegmentMediaEnd(sys::JoinPath(dir_, listed.back().name)))
        offset = ClockOffset(*end + kSegmentRoom - kMuxerStart);
  }
  start_ = offset + kMuxerStart;
  return offset;
}

void StreamClock::Ended(const RunListing& listing) {
  // A run that listed nothing leaves the playlist's last run as it was.
  if (listing.segments == 0) return;
  if (listing.whole)
    end_ = start_ + listing.seconds + kListedRoom;
  else
    end_.reset();
}

}  // namespace tivel
