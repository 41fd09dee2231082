// The continuous stream's timeline rewriting segments an encoder wrote.
// The input is a run of segments, each a header byte (bit 0: the playlist
// marks a new run; the rest: how many packets follow, less one) and then
// its packets, fed in pieces of varying size after an optional look-ahead.
// Properties: the rewrite stays in place; bytes that are not packets, and
// the trailing partial packet, are untouched; in a packet the sync byte,
// the PID, the flags and the adaptation field control never change; the
// look-ahead only reads; the same input rewrites the same way twice.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "livetv/ts_timeline.hpp"

using tivel::http::kTsPacket;
using tivel::http::TsTimeline;

namespace {

std::string Run(const std::uint8_t* data, std::size_t size) {
  std::string out;
  TsTimeline timeline;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t header = data[at++];
    const std::size_t packets = (header >> 1) + 1u;
    const std::size_t length = std::min(size - at, packets * kTsPacket);
    std::string segment(reinterpret_cast<const char*>(data + at), length);
    at += length;
    auto* bytes = reinterpret_cast<unsigned char*>(segment.data());
    timeline.BeginSegment((header & 1) != 0);
    // Pieces of 1, 2, 3 … packets; the look-ahead sees the first half.
    const std::string before = segment;
    if (header & 2) timeline.LookAhead({bytes, length / 2 / kTsPacket * kTsPacket});
    FUZZ_CHECK(segment == before, "look-ahead wrote");
    std::size_t piece = kTsPacket;
    for (std::size_t p = 0; p < length; p += piece, piece += kTsPacket)
      timeline.Rewrite({bytes + p, std::min(piece, length - p)});
    for (std::size_t p = 0; p < length; p += kTsPacket) {
      const std::size_t n = std::min(kTsPacket, length - p);
      const bool packet = n == kTsPacket && before[p] == 0x47;
      if (!packet) {
        FUZZ_CHECK(segment.compare(p, n, before, p, n) == 0, "a non-packet changed at " + std::to_string(p));
        continue;
      }
      FUZZ_CHECK(segment.compare(p, 3, before, p, 3) == 0, "sync, flags or PID changed at " + std::to_string(p));
      FUZZ_CHECK((segment[p + 3] & 0xF0) == (before[p + 3] & 0xF0), "scrambling or adaptation control changed");
    }
    out += segment;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string first = Run(data, size);
  FUZZ_CHECK(first == Run(data, size), "not deterministic");
  return 0;
}
