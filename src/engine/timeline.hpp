#pragma once
// A channel's timeline: with the playlist laid end to end from an anchor on
// the wall clock and repeated for ever, what plays at any instant follows
// from the anchor and the entries' durations alone. Entries marked bad and
// entries without a known duration take no time and are skipped.
#include <cstddef>
#include <optional>
#include <vector>

#include "store/records.hpp"

namespace tivel {

// Where the timeline stands at one instant.
struct TimelineSpot {
  std::size_t index = 0;  // entry in the playlist
  double offset = 0;      // seconds into that entry
  double start = 0;       // Unix seconds at which this pass of the entry began
};

// One pass of an entry on the timeline.
struct TimelineSlot {
  std::size_t index = 0;
  double start = 0;  // Unix seconds
  double end = 0;
};

// The seconds one pass of the whole playlist takes; 0 when nothing can play.
double CycleLength(const std::vector<Video>& videos);

// What plays at `now` on a timeline anchored at `anchor`; nullopt when no
// entry can play.
std::optional<TimelineSpot> Locate(const std::vector<Video>& videos, double anchor, double now);

// The anchor that puts entry `index` `offset` seconds in at `now`: how a
// timeline is made true again after its playlist changed under it. `index`
// must be a playable entry.
double AnchorAt(const std::vector<Video>& videos, std::size_t index, double offset, double now);

// The passes that overlap [from, to), in order; at most `limit` of them.
std::vector<TimelineSlot> Schedule(const std::vector<Video>& videos, double anchor, double from, double to,
                                   std::size_t limit = 10000);

// Where a clock channel's next encoder begins.
struct ClockStart {
  std::size_t index = 0;
  double seek = 0;  // seconds into the entry
};

// The spot the timeline gives for `now`, adjusted for how encoders really
// follow it. Right after entry `justPlayed` played to its end, a timeline
// still in that entry's second half means the stream ran a little ahead:
// the next entry begins from its start. A spot less than `slack` seconds
// into an entry begins it from its start too (the catch-up pace absorbs
// that much), and one less than `slack` seconds before the entry's end
// begins the next entry. nullopt when no entry can play.
std::optional<ClockStart> NextOnClock(const std::vector<Video>& videos, double anchor, double now,
                                      std::optional<std::size_t> justPlayed, double slack = 2.0);

}  // namespace tivel
