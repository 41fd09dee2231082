#include "livetv/ts_timeline.hpp"

#include <algorithm>
#include <limits>

namespace tivel::http {

namespace {

using mpegts::kNullPid;
using mpegts::Near;
using mpegts::Parse;
using mpegts::ReadPcrBase;
using mpegts::ReadTimestamp;
using mpegts::Wrapped;
using mpegts::WritePcrBase;
using mpegts::WriteTimestamp;

// Lookahead ends here even if a stream's first timestamp was not found.
constexpr std::size_t kMaxLookAhead = 1 << 20;
// Where a segment without the playlist's mark still opens a new run: its
// first PCR further than this from the last one sent.
constexpr std::int64_t kBackJump = 1 * TsTimeline::kClock;
constexpr std::int64_t kForwardJump = 10 * TsTimeline::kClock;
// A frame's length when a stream has shown none yet (25 fps).
constexpr std::int64_t kDefaultStep = TsTimeline::kClock / 25;
constexpr std::int64_t kMaxStep = TsTimeline::kClock / 2;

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
    // Each encoder flags its first packets as a discontinuity (its counters
    // and clock start anew); counted on and shifted here, they are none, and
    // a reader told otherwise may reset its clock.
    if ((p[3] & 0x20) != 0 && p[4] > 0) p[5] = static_cast<unsigned char>(p[5] & 0x7F);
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
