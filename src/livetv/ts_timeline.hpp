#pragma once
// One unbroken MPEG-TS timeline out of a channel's segments.
//
// Every file a channel plays is encoded by a new encoder, which starts its
// clock (PCR, PTS, DTS) and its continuity counters anew. An HLS playlist
// says so with a discontinuity tag, but a raw transport stream has no such
// tag, and some players (VLC) stop their clock for good when time jumps
// back. A TsTimeline rewrites the packets as they go out so that time only
// moves forward: each run of an encoder is shifted to begin just after the
// end of the previous one, and every PID's continuity counter counts on.
// The shift is fixed for a whole run, so the spacing of timestamps inside
// a run stays exactly as the encoder wrote it.
//
// The rewrite is in place and keeps every packet's size; bytes that are not
// whole 188-byte packets starting with the sync byte pass untouched. State:
// a few integers, and a few more per PID seen.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/mpegts.hpp"

namespace tivel::http {

inline constexpr std::size_t kTsPacket = mpegts::kPacket;

class TsTimeline {
 public:
  // The next bytes start a new segment; `discontinuity` when the playlist
  // marks it as the first of a new encoder run. A new run is also noticed
  // without the mark when its clock jumps.
  void BeginSegment(bool discontinuity);
  // Before the segment's first Rewrite: whether looking further into the
  // segment would tell more about how its run begins (the first timestamp
  // of each stream may come well after the first packet).
  bool WantsLookAhead() const;
  // The segment's bytes from its start (or from where the previous call
  // ended), only read, to find the first clock values of each stream.
  void LookAhead(std::span<const unsigned char> bytes);
  // Rewrites the segment's bytes in place, in order from its start, in
  // pieces of whole packets (the last piece may end with a partial packet,
  // which passes as is).
  void Rewrite(std::span<unsigned char> bytes);

  static constexpr std::int64_t kClock = mpegts::kClock;  // ticks per second

 private:
  struct Stream {
    std::uint16_t pid = 0;
    std::uint8_t next = 0;                // continuity counter of its next payload packet
    bool counted = false;                 // `next` is known
    std::optional<std::int64_t> high;     // highest PTS/DTS sent, unwrapped
    std::optional<std::int64_t> lastPts;  // last PTS sent, unwrapped
    std::int64_t step = 0;                // last step between two PTS (a frame)
  };
  // What the head of a segment tells: its first PCR and each stream's
  // first (lowest) PES timestamp, unwrapped around the first value seen.
  struct Head {
    std::size_t scanned = 0;
    std::optional<std::int64_t> ref;
    std::optional<std::int64_t> pcr;
    std::vector<std::pair<std::uint16_t, std::int64_t>> firsts;
  };

  void decide();
  Stream& stream(std::uint16_t pid);
  std::int64_t unwrap(std::int64_t raw);

  bool pending_ = false;        // the shift of the current segment is not decided yet
  bool discontinuity_ = false;  // the pending segment is marked as a new run
  Head head_;
  std::int64_t shift_ = 0;             // added to every unwrapped raw time of this run
  std::optional<std::int64_t> ref_;    // the last raw time of this run, unwrapped
  std::optional<std::int64_t> outPcr_;  // highest PCR base sent, unwrapped
  std::int64_t pcrStep_ = 0;            // last step between two PCRs
  std::vector<Stream> streams_;
};

}  // namespace tivel::http
