#include "engine/burst.hpp"

#include <algorithm>
#include <cmath>

namespace tivel {

namespace {

// After the burst, the paced run must still have a segment's worth to play:
// a file that ends within it is better played paced from the start.
constexpr double kPacedAfter = 4;

double burstPoint(double seek) { return std::max(0.0, seek - kBurstSeconds); }

}  // namespace

KeySearch BurstKeySearch(double seek, double startTime) {
  const double point = burstPoint(seek);
  if (!(point > 0)) return KeySearch{.from = startTime, .to = startTime + kKeySearch};
  return KeySearch{.from = std::max(0.0, startTime + point - kKeySearch), .to = startTime + point};
}

std::optional<BurstSpan> PlanBurst(double seek, double duration, bool copyVideo, std::span<const double> keyFrames,
                                   double startTime) {
  if (!std::isfinite(seek) || !std::isfinite(duration) || !std::isfinite(startTime) || seek < 0) return std::nullopt;
  const double point = burstPoint(seek);
  BurstSpan span{.from = point};
  if (copyVideo) {
    // At the file's start its first key frame, which may come a little
    // after the first sound; else the last one at or before the point.
    const double at = startTime + point;
    std::optional<double> key;
    if (!(point > 0)) {
      if (!keyFrames.empty() && keyFrames.front() >= startTime - 1e-6 && keyFrames.front() - startTime <= kKeySearch)
        key = keyFrames.front();
    } else {
      const auto last = std::ranges::find_if(keyFrames.rbegin(), keyFrames.rend(),
                                             [&](double k) { return k <= at + 1e-6 && at - k <= kKeySearch; });
      if (last != keyFrames.rend()) key = *last;
    }
    if (!key) return std::nullopt;
    span.from = std::max(0.0, *key - startTime);
    span.atKeyFrame = true;
  }
  if (!(duration >= span.from + kBurstSeconds + kPacedAfter)) return std::nullopt;
  return span;
}

}  // namespace tivel
