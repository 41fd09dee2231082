#pragma once
// The few pieces of MPEG-TS that the engine and the continuous stream read
// and write: where a packet's clock fields are, the 33-bit timestamps and
// the PCR base in them, and the arithmetic of a clock that wraps. Bytes
// only; nothing here opens a file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tivel::mpegts {

inline constexpr std::size_t kPacket = 188;
inline constexpr std::int64_t kClock = 90000;          // ticks per second
inline constexpr std::int64_t kWrap = std::int64_t{1} << 33;  // PCR base, PTS and DTS are 33-bit
inline constexpr std::uint16_t kNullPid = 0x1FFF;

// Where a packet's clock fields are, as offsets into its 188 bytes (0 when
// absent).
struct Fields {
  std::uint16_t pid = 0;
  bool payload = false;
  std::size_t pcr = 0, pts = 0, dts = 0;
  // Where the packet's payload starts, after any adaptation field (for a
  // packet that starts a PES: its header); 0 without a payload.
  std::size_t payloadAt = 0;
};

// The fields of the packet at `p` (kPacket bytes); nullopt when it does not
// start with the sync byte. A malformed adaptation field or PES header
// yields the fields found before it.
std::optional<Fields> Parse(const unsigned char* p);

// The 33-bit PTS or DTS in the five bytes at `b`.
std::int64_t ReadTimestamp(const unsigned char* b);
// Writes the low 33 bits of `v`, keeping the field's prefix and marker bits.
void WriteTimestamp(unsigned char* b, std::int64_t v);
// The 33-bit PCR base in the six PCR bytes at `b`.
std::int64_t ReadPcrBase(const unsigned char* b);
// Writes the low 33 bits of `v`, keeping the reserved bits and the 27 MHz
// extension.
void WritePcrBase(unsigned char* b, std::int64_t v);

// The value of the 33-bit `raw` nearest to `near` (unwrapped around it).
std::int64_t Near(std::int64_t raw, std::int64_t near);
// `v` brought into [0, kWrap).
std::int64_t Wrapped(std::int64_t v);

// Where the media in `bytes` (whole packets from the start of a stream or a
// segment) ends: over every stream, its latest PTS or DTS plus the length
// of what that PES holds. For AAC in ADTS frames that is counted from the
// frames (sound goes out several frames to a PES, and the last PES is often
// shorter); for anything else it is the stream's last step (the difference
// of its two highest PTS: one frame, whatever the order frames are sent
// in). In ticks, unwrapped around the first timestamp in `bytes` (so it may
// exceed kWrap when the clock wrapped inside); nullopt without any
// timestamp.
std::optional<std::int64_t> MediaEnd(std::span<const unsigned char> bytes);

// The same for the sound (MPEG audio stream ids) and for everything else
// (the picture) apart: where each ends, nullopt for a kind without a
// timestamp. MediaEnd is the later of the two.
struct StreamEnds {
  std::optional<std::int64_t> video, audio;
};
StreamEnds MediaEnds(std::span<const unsigned char> bytes);

}  // namespace tivel::mpegts
