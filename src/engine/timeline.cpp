#include "engine/timeline.hpp"

#include <cmath>

namespace tivel {

namespace {

bool plays(const Video& v) { return !v.Bad && !v.Missing && std::isfinite(v.Duration) && v.Duration > 0; }

}  // namespace

double CycleLength(const std::vector<Video>& videos) {
  double total = 0;
  for (const auto& v : videos)
    if (plays(v)) total += v.Duration;
  return total;
}

std::optional<TimelineSpot> Locate(const std::vector<Video>& videos, double anchor, double now) {
  const double cycle = CycleLength(videos);
  if (!(cycle > 0)) return std::nullopt;
  // Before the anchor the timeline runs backwards through earlier passes.
  double into = std::fmod(now - anchor, cycle);
  // With durations 10 and 20, anchor 100 and now 95, fmod gives -5, so `into` becomes 25: entry 1,
  // 15 seconds in, begun at 80.
  if (into < 0) into += cycle;
  const double passStart = now - into;
  double at = 0;
  std::optional<TimelineSpot> last;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    if (!plays(videos[i])) continue;
    const double d = videos[i].Duration;
    // Strict, so an instant on a boundary belongs to the following entry.
    if (into < at + d) return TimelineSpot{i, into - at, passStart + at};
    last = TimelineSpot{i, d, passStart + at};
    at += d;
  }
  // Rounding left `into` a hair past the sum: the cycle's last entry ends.
  return last;
}

double AnchorAt(const std::vector<Video>& videos, std::size_t index, double offset, double now) {
  double before = 0;
  for (std::size_t i = 0; i < index && i < videos.size(); ++i)
    if (plays(videos[i])) before += videos[i].Duration;
  return now - offset - before;
}

std::vector<TimelineSlot> Schedule(const std::vector<Video>& videos, double anchor, double from, double to,
                                   std::size_t limit) {
  std::vector<TimelineSlot> out;
  auto spot = Locate(videos, anchor, from);
  if (!spot || !(to > from)) return out;
  std::size_t i = spot->index;
  // The first slot keeps its true start, which may lie before `from`.
  double start = spot->start;
  while (start < to && out.size() < limit) {
    const double end = start + videos[i].Duration;
    out.push_back({i, start, end});
    start = end;
    // Ends because Locate found a playable entry; a lone one follows itself.
    do i = (i + 1) % videos.size();
    while (!plays(videos[i]));
  }
  return out;
}

std::optional<ClockStart> NextOnClock(const std::vector<Video>& videos, double anchor, double now,
                                      std::optional<std::size_t> justPlayed, double slack) {
  auto spot = Locate(videos, anchor, now);
  if (!spot) return std::nullopt;
  const double duration = videos[spot->index].Duration;
  // Right after the entry played, or with less of it left than the slack:
  // an encoder started there would have next to nothing to play (and a
  // clean end so soon would look like a failure of the file).
  if ((justPlayed && spot->index == *justPlayed && spot->offset > duration / 2) ||
      duration - spot->offset < slack) {
    std::size_t next = spot->index;
    do next = (next + 1) % videos.size();
    while (!plays(videos[next]));
    return ClockStart{next, 0};
  }
  return ClockStart{spot->index, spot->offset < slack ? 0 : spot->offset};
}

}  // namespace tivel
