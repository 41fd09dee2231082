/*
 * Finds and rewrites the clock fields of MPEG transport stream packets, and works out where the
 * media in a run of packets ends. Parse gives the offsets of the fields in one packet, and the
 * read and write functions work on the bytes at those offsets. Timestamps wrap around at kWrap, so
 * MediaEnds passes each through Near to put all streams on one continuous line before comparing
 * them.
 */
#include "engine/mpegts.hpp"

#include <algorithm>
#include <vector>

namespace tivel::mpegts {

namespace {

// The listed stream ids carry no optional PES header, so the bytes where flags and timestamps
// would be are plain data.
bool PesHasHeader(unsigned char streamId) {
  switch (streamId) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return false;
    default:
      return streamId >= 0xBD;
  }
}

// The length in ticks of the ADTS frames (AAC) that make up `data`;
// nullopt when it is not a whole number of them.
std::optional<std::int64_t> AdtsTicks(std::span<const unsigned char> data) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  std::int64_t samples = 0;
  int rate = 0;
  std::size_t at = 0;
  while (at + 7 <= data.size()) {
    const unsigned char* h = data.data() + at;
    if (h[0] == 0xFF && h[1] == 0xFF) break;  // stuffing
    // The mask tests the sync bits and the layer, which is 0 in ADTS, and ignores the version and
    // checksum bits: 0xF1 and 0xF9 pass, 0xFD (MPEG layer II) does not.
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return std::nullopt;
    const unsigned index = (h[2] >> 2) & 0x0F;
    if (index >= std::size(kRates) || (rate != 0 && rate != kRates[index])) return std::nullopt;
    rate = kRates[index];
    const std::size_t length = ((h[3] & 3u) << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
    // The length includes the 7-byte header; a smaller one is invalid, and 0 would keep the loop
    // on the same frame forever.
    if (length < 7 || at + length > data.size()) return std::nullopt;
    // The two low bits hold the number of 1024-sample blocks minus one.
    samples += 1024 * ((h[6] & 3) + 1);
    at += length;
  }
  // What follows the last frame can only be the packets' stuffing.
  for (; at < data.size(); ++at)
    if (data[at] != 0xFF) return std::nullopt;
  if (rate == 0) return std::nullopt;
  return samples * kClock / rate;
}

}  // namespace

// Needs kPacket readable bytes at `p`. Fields that are not found keep their defaults; only a wrong
// sync byte gives nullopt.
std::optional<Fields> Parse(const unsigned char* p) {
  if (p[0] != 0x47) return std::nullopt;
  Fields f;
  f.pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const unsigned control = (p[3] >> 4) & 3;
  std::size_t at = 4;
  if (control & 2) {
    const std::size_t length = p[4];
    if (length > kPacket - 5) return f;  // malformed: leave it alone
    // The PCR needs the flags byte and six more, hence at least 7.
    if (length >= 7 && (p[5] & 0x10)) f.pcr = 6;
    at = 5 + length;
  }
  f.payload = (control & 1) != 0;
  if (f.payload && at < kPacket) f.payloadAt = at;
  const bool unitStart = (p[1] & 0x40) != 0;
  if (!f.payload || !unitStart || at + 9 > kPacket) return f;
  const unsigned char* pes = p + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !PesHasHeader(pes[3]) || (pes[6] & 0xC0) != 0x80) return f;
  const unsigned flags = pes[7] >> 6;
  const std::size_t headerLength = pes[8];
  // The PTS takes five bytes after the nine fixed ones and the DTS the next five: with the payload
  // at 4 they are at 13 and 18. A field that would run past the packet is not reported.
  if ((flags & 2) && headerLength >= 5 && at + 14 <= kPacket) f.pts = at + 9;
  if (flags == 3 && headerLength >= 10 && at + 19 <= kPacket) f.dts = at + 14;
  return f;
}

std::int64_t ReadTimestamp(const unsigned char* b) {
  return (std::int64_t{(b[0] >> 1) & 7} << 30) | (std::int64_t{b[1]} << 22) | (std::int64_t{b[2] >> 1} << 15) |
         (std::int64_t{b[3]} << 7) | (b[4] >> 1);
}

// Keeps the prefix and marker bits already in the bytes, so it can only overwrite an existing
// timestamp. Bits of `v` above the 33rd are dropped.
void WriteTimestamp(unsigned char* b, std::int64_t v) {
  b[0] = static_cast<unsigned char>((b[0] & 0xF1) | ((v >> 29) & 0x0E));
  b[1] = static_cast<unsigned char>(v >> 22);
  b[2] = static_cast<unsigned char>((b[2] & 0x01) | ((v >> 14) & 0xFE));
  b[3] = static_cast<unsigned char>(v >> 7);
  b[4] = static_cast<unsigned char>((b[4] & 0x01) | ((v << 1) & 0xFE));
}

std::int64_t ReadPcrBase(const unsigned char* b) {
  return (std::int64_t{b[0]} << 25) | (std::int64_t{b[1]} << 17) | (std::int64_t{b[2]} << 9) |
         (std::int64_t{b[3]} << 1) | (b[4] >> 7);
}

void WritePcrBase(unsigned char* b, std::int64_t v) {
  b[0] = static_cast<unsigned char>(v >> 25);
  b[1] = static_cast<unsigned char>(v >> 17);
  b[2] = static_cast<unsigned char>(v >> 9);
  b[3] = static_cast<unsigned char>(v >> 1);
  // The low seven bits are not part of the base; the PCR extension starts there and stays as it
  // was.
  b[4] = static_cast<unsigned char>((b[4] & 0x7F) | ((v & 1) << 7));
}

// Returns the value equal to `raw` modulo kWrap that lies within half a turn of `near`. With raw =
// kWrap - 5 and near = 10 it is -5. The negative branch rounds down, where plain division would
// round towards zero.
std::int64_t Near(std::int64_t raw, std::int64_t near) {
  const std::int64_t x = near - raw + kWrap / 2;
  const std::int64_t turns = x >= 0 ? x / kWrap : -((-x + kWrap - 1) / kWrap);
  return raw + turns * kWrap;
}

std::int64_t Wrapped(std::int64_t v) { return ((v % kWrap) + kWrap) % kWrap; }

StreamEnds MediaEnds(std::span<const unsigned char> bytes) {
  struct Stream {
    std::uint16_t pid;
    std::optional<std::int64_t> top, second, high;  // two highest distinct PTS; highest PTS or DTS
    bool audio = false;                              // an MPEG audio stream id
    std::vector<unsigned char> pes;                  // the audio PES in progress, its data only
    std::optional<std::int64_t> pesPts;
    std::optional<std::int64_t> topLength;           // of the PES at `top`, counted from its frames
  };
  constexpr std::int64_t kMaxStep = kClock / 2;
  std::vector<Stream> streams;
  std::optional<std::int64_t> ref;
  // Ends the PES that `s` has gathered: when it is the latest, its length.
  auto finish = [](Stream& s) {
    // Only the length of the PES with the highest PTS matters for the end.
    if (s.pesPts && s.pesPts == s.top) s.topLength = AdtsTicks(s.pes);
    s.pes.clear();
    s.pesPts.reset();
  };
  for (std::size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
    const unsigned char* p = bytes.data() + at;
    const auto f = Parse(p);
    if (!f || f->pid == kNullPid) continue;
    auto it = std::ranges::find(streams, f->pid, &Stream::pid);
    if (!f->pts) {
      // A continuation of the PES in progress.
      if (it != streams.end() && it->pesPts && f->payloadAt) it->pes.insert(it->pes.end(), p + f->payloadAt, p + kPacket);
      continue;
    }
    if (it == streams.end()) it = streams.insert(streams.end(), Stream{.pid = f->pid});
    Stream& s = *it;
    // Must come before the new PES replaces the gathered data and its PTS.
    finish(s);
    const auto unwrapped = [&](std::size_t field) {
      const std::int64_t raw = ReadTimestamp(p + field);
      // The first timestamp of any stream is the reference for all of them, so the ends of
      // different streams can be compared.
      if (!ref) ref = raw;
      return Near(raw, *ref);
    };
    const std::int64_t pts = unwrapped(f->pts);
    // Pictures may arrive out of display order, so the two highest PTS are kept rather than the
    // last two; their distance estimates how long the last picture lasts.
    if (!s.top || pts > *s.top) {
      s.second = s.top;
      s.top = pts;
      s.topLength.reset();
    } else if (pts < *s.top && (!s.second || pts > *s.second)) {
      s.second = pts;
    }
    std::int64_t high = pts;
    if (f->dts) high = std::max(high, unwrapped(f->dts));
    s.high = std::max(high, s.high.value_or(high));
    // The PES header: its stream id, and where its data starts.
    const unsigned char* pes = p + f->payloadAt;
    s.audio = (pes[3] & 0xE0) == 0xC0;
    const std::size_t data = f->payloadAt + 9 + pes[8];
    if (s.audio && data <= kPacket) {
      s.pesPts = pts;
      s.pes.assign(p + data, p + kPacket);
    }
  }
  StreamEnds ends;
  for (auto& s : streams) {
    // No later packet closes the last PES of a stream, so it is closed here.
    finish(s);
    const std::int64_t step = s.second ? std::min(*s.top - *s.second, kMaxStep) : 0;
    // Audio whose frames could be counted ends exactly after them. Otherwise the step stands in,
    // at most half a second: PTS 180000 and 183600 give 187200. A single PTS adds nothing.
    const std::int64_t last = s.topLength ? *s.top + *s.topLength : *s.high + step;
    auto& end = s.audio ? ends.audio : ends.video;
    end = std::max(last, end.value_or(last));
  }
  return ends;
}

std::optional<std::int64_t> MediaEnd(std::span<const unsigned char> bytes) {
  const StreamEnds ends = MediaEnds(bytes);
  if (!ends.video) return ends.audio;
  if (!ends.audio) return ends.video;
  return std::max(*ends.video, *ends.audio);
}

}  // namespace tivel::mpegts
