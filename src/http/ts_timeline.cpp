#include "http/ts_timeline.hpp"

#include <algorithm>
#include <limits>

namespace tivel::http {

namespace {

constexpr std::int64_t kWrap = std::int64_t{1} << 33;  // PCR base, PTS and DTS are 33-bit
constexpr std::uint16_t kNullPid = 0x1FFF;
// Lookahead ends here even if a stream's first timestamp was not found.
constexpr std::size_t kMaxLookAhead = 1 << 20;
// Where a segment without the playlist's mark still opens a new run: its
// first PCR further than this from the last one sent.
constexpr std::int64_t kBackJump = 1 * TsTimeline::kClock;
constexpr std::int64_t kForwardJump = 10 * TsTimeline::kClock;
// A frame's length when a stream has shown none yet (25 fps).
constexpr std::int64_t kDefaultStep = TsTimeline::kClock / 25;
constexpr std::int64_t kMaxStep = TsTimeline::kClock / 2;

// Where a packet's clock fields are, as offsets into its 188 bytes (0 when
// absent).
struct Fields {
  std::uint16_t pid = 0;
  bool payload = false;
  std::size_t pcr = 0, pts = 0, dts = 0;
};

bool PesHasHeader(unsigned char streamId) {
  switch (streamId) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return false;
    default:
      return streamId >= 0xBD;
  }
}

std::optional<Fields> Parse(const unsigned char* p) {
  if (p[0] != 0x47) return std::nullopt;
  Fields f;
  f.pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  const unsigned control = (p[3] >> 4) & 3;
  std::size_t at = 4;
  if (control & 2) {
    const std::size_t length = p[4];
    if (length > kTsPacket - 5) return f;  // malformed: leave it alone
    if (length >= 7 && (p[5] & 0x10)) f.pcr = 6;
    at = 5 + length;
  }
  f.payload = (control & 1) != 0;
  const bool unitStart = (p[1] & 0x40) != 0;
  if (!f.payload || !unitStart || at + 9 > kTsPacket) return f;
  const unsigned char* pes = p + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !PesHasHeader(pes[3]) || (pes[6] & 0xC0) != 0x80) return f;
  const unsigned flags = pes[7] >> 6;
  const std::size_t headerLength = pes[8];
  if ((flags & 2) && headerLength >= 5 && at + 14 <= kTsPacket) f.pts = at + 9;
  if (flags == 3 && headerLength >= 10 && at + 19 <= kTsPacket) f.dts = at + 14;
  return f;
}

std::int64_t ReadTimestamp(const unsigned char* b) {
  return (std::int64_t{(b[0] >> 1) & 7} << 30) | (std::int64_t{b[1]} << 22) | (std::int64_t{b[2] >> 1} << 15) |
         (std::int64_t{b[3]} << 7) | (b[4] >> 1);
}

// Keeps the prefix bits and marker bits of the field.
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

// Keeps the reserved bits and the 27 MHz extension.
void WritePcrBase(unsigned char* b, std::int64_t v) {
  b[0] = static_cast<unsigned char>(v >> 25);
  b[1] = static_cast<unsigned char>(v >> 17);
  b[2] = static_cast<unsigned char>(v >> 9);
  b[3] = static_cast<unsigned char>(v >> 1);
  b[4] = static_cast<unsigned char>((b[4] & 0x7F) | ((v & 1) << 7));
}

// The value of the 33-bit `raw` nearest to `near`.
std::int64_t Near(std::int64_t raw, std::int64_t near) {
  const std::int64_t x = near - raw + kWrap / 2;
  const std::int64_t turns = x >= 0 ? x / kWrap : -((-x + kWrap - 1) / kWrap);
  return raw + turns * kWrap;
}

std::int64_t Wrapped(std::int64_t v) { return ((v % kWrap) + kWrap) % kWrap; }

}  // namespace

void TsTimeline::BeginSegment(bool discontinuity) {
  pending_ = true;
  discontinuity_ = discontinuity_ || discontinuity;
  head_ = Head{};
}

bool TsTimeline::WantsLookAhead() const {
  if (!pending_ || head_.scanned >= kMaxLookAhead) return false;
  // Enough: the clock and two streams (video and audio) have shown their
  // first values.
  return !head_.pcr || head_.firsts.size() < 2;
}

void TsTimeline::LookAhead(std::span<const unsigned char> bytes) {
  if (!pending_) return;
  for (std::size_t at = 0; at + kTsPacket <= bytes.size(); at += kTsPacket) {
    const unsigned char* p = bytes.data() + at;
    const auto f = Parse(p);
    if (!f) continue;
    auto unwrapped = [&](std::int64_t raw) {
      if (!head_.ref) head_.ref = raw;
      return Near(raw, *head_.ref);
    };
    if (f->pcr && !head_.pcr) head_.pcr = unwrapped(ReadPcrBase(p + f->pcr));
    if (f->pts) {
      std::int64_t first = unwrapped(ReadTimestamp(p + f->pts));
      if (f->dts) first = std::min(first, unwrapped(ReadTimestamp(p + f->dts)));
      const bool known = std::ranges::any_of(head_.firsts, [&](const auto& e) { return e.first == f->pid; });
      if (!known) head_.firsts.emplace_back(f->pid, first);
    }
  }
  head_.scanned += bytes.size();
}

void TsTimeline::decide() {
  if (!head_.pcr && head_.firsts.empty()) return;  // nothing to go by yet
  pending_ = false;
  bool fresh = discontinuity_ || !ref_;
  discontinuity_ = false;
  if (!fresh && head_.pcr) {
    const std::int64_t first = Near(Wrapped(*head_.pcr), *ref_);
    fresh = first < *ref_ - kBackJump || first > *ref_ + kForwardJump;
  }
  if (!fresh) return;

  // A new run: its times are read around its own first value from now on.
  ref_ = head_.ref;
  const bool sentAny = outPcr_ || std::ranges::any_of(streams_, [](const Stream& s) { return s.high.has_value(); });
  if (!sentAny) {
    shift_ = 0;  // the first run a reader sees goes out as it is
    return;
  }
  // The smallest shift that puts the run after everything sent: the clock
  // after the last PCR, each stream after its last frame.
  std::int64_t shift = std::numeric_limits<std::int64_t>::min();
  if (head_.pcr && outPcr_) shift = std::max(shift, *outPcr_ + std::max<std::int64_t>(pcrStep_, 1) - *head_.pcr);
  for (const auto& [pid, first] : head_.firsts) {
    const auto it = std::ranges::find(streams_, pid, &Stream::pid);
    if (it != streams_.end() && it->high) shift = std::max(shift, *it->high + (it->step ? it->step : kDefaultStep) - first);
  }
  if (shift == std::numeric_limits<std::int64_t>::min()) {
    // The run shares no stream with what was sent: start it after the
    // latest time sent.
    std::int64_t latest = outPcr_.value_or(std::numeric_limits<std::int64_t>::min());
    for (const auto& s : streams_)
      if (s.high) latest = std::max(latest, *s.high);
    std::int64_t earliest = head_.pcr.value_or(std::numeric_limits<std::int64_t>::max());
    for (const auto& e : head_.firsts) earliest = std::min(earliest, e.second);
    shift = latest + kDefaultStep - earliest;
  }
  shift_ = shift;
}

TsTimeline::Stream& TsTimeline::stream(std::uint16_t pid) {
  const auto it = std::ranges::find(streams_, pid, &Stream::pid);
  if (it != streams_.end()) return *it;
  streams_.push_back(Stream{.pid = pid});
  return streams_.back();
}

std::int64_t TsTimeline::unwrap(std::int64_t raw) {
  if (!ref_) ref_ = raw;
  const std::int64_t v = Near(raw, *ref_);
  ref_ = v;
  return v;
}

void TsTimeline::Rewrite(std::span<unsigned char> bytes) {
  if (pending_) {
    if (head_.scanned == 0) LookAhead(bytes);
    decide();
  }
  for (std::size_t at = 0; at + kTsPacket <= bytes.size(); at += kTsPacket) {
    unsigned char* p = bytes.data() + at;
    const auto f = Parse(p);
    if (!f || f->pid == kNullPid) continue;
    Stream& s = stream(f->pid);
    // Continuity: payload packets count on from the last one sent; a packet
    // without payload repeats the last value.
    const unsigned raw = p[3] & 0x0F;
    if (!s.counted) {
      s.counted = true;
      s.next = static_cast<std::uint8_t>(f->payload ? raw : (raw + 1) & 0x0F);
    }
    const unsigned cc = f->payload ? s.next : (s.next + 15) & 0x0F;
    p[3] = static_cast<unsigned char>((p[3] & 0xF0) | cc);
    if (f->payload) s.next = static_cast<std::uint8_t>((s.next + 1) & 0x0F);

    if (pending_) continue;  // a segment whose head showed no clock yet
    if (f->pcr) {
      const std::int64_t out = unwrap(ReadPcrBase(p + f->pcr)) + shift_;
      if (outPcr_ && out > *outPcr_) pcrStep_ = std::min(out - *outPcr_, kMaxStep);
      outPcr_ = std::max(out, outPcr_.value_or(out));
      WritePcrBase(p + f->pcr, Wrapped(out));
    }
    for (const std::size_t field : {f->pts, f->dts}) {
      if (!field) continue;
      const std::int64_t out = unwrap(ReadTimestamp(p + field)) + shift_;
      s.high = std::max(out, s.high.value_or(out));
      if (field == f->pts) {
        if (s.lastPts && out > *s.lastPts) s.step = std::min(out - *s.lastPts, kMaxStep);
        s.lastPts = out;
      }
      WriteTimestamp(p + field, Wrapped(out));
    }
  }
}

}  // namespace tivel::http
