#pragma once
// How a new playlist is filled at once. A channel that starts, wakes up or
// comes back over an empty stream directory would list its first segment
// only after a segment's length of real time, and a player wants two
// before it plays. So its first encoder run reads unpaced (a burst) until
// it has listed kBurstSegments segments, and a paced run continues from
// exactly where the burst's media ends. A channel on a timeline bursts the
// seconds before the timeline's position, so that the live edge is where
// the guide says.
#include <cstddef>
#include <optional>
#include <span>

namespace tivel {

// Two segments of the encoder's 4-s cadence.
inline constexpr std::size_t kBurstSegments = 2;
inline constexpr double kBurstSeconds = 8;

// What a burst reads.
struct BurstSpan {
  // Seconds into the file where it starts: the burst run's seek.
  double from = 0;
  // The copied picture starts at a key frame: `from` is one, and its seek
  // and the paced run's are given kKeyGuard later, so that a time printed
  // with three decimals still finds that key frame and not the one before.
  bool atKeyFrame = false;
  static constexpr double kKeyGuard = 0.001;

  // The burst run's seek.
  double Seek() const { return atKeyFrame ? from + kKeyGuard : from; }
  // The paced run's seek after the burst listed `listed` seconds: the end
  // of its last segment, a key frame of the file when the picture is copied.
  double Resume(double listed) const { return atKeyFrame ? from + listed + kKeyGuard : from + listed; }
};

// Where the burst for a run that would start `seek` seconds into a file of
// `duration` seconds reads from; nullopt when the file is too short for a
// burst and a paced run after it (or its duration unknown). An encoded
// picture starts anywhere: kBurstSeconds before `seek`, or at the file's
// start. A copied one starts at the last key frame at or before that
// point (at the start: the first key frame), which `keyFrames` (on the
// file's own clock, which starts at `startTime`) must hold; nullopt when
// they do not.
std::optional<BurstSpan> PlanBurst(double seek, double duration, bool copyVideo, std::span<const double> keyFrames,
                                   double startTime);

// The span of the file's clock whose key frames PlanBurst needs for a copied
// picture starting at `seek`: up to kKeySearch seconds before the point
// the burst would start from, or after the file's start when that is the
// point.
struct KeySearch {
  double from, to;
};
KeySearch BurstKeySearch(double seek, double startTime);
inline constexpr double kKeySearch = 30;

}  // namespace tivel
