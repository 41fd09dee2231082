// The continuous stream's timeline: encoder runs that each start their
// clock anew come out as one clock that only moves forward, with the
// spacing inside each run kept and the continuity counters counting on.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "livetv/ts_timeline.hpp"

namespace tivel::http {
namespace {

constexpr std::int64_t kWrap = std::int64_t{1} << 33;
constexpr std::uint16_t kVideo = 0x100, kAudio = 0x101, kPmt = 0x1000;

// What a test packet carries, and what is read back from one.
struct Pkt {
  std::uint16_t pid = kVideo;
  std::optional<std::int64_t> pcr, pts, dts;
  bool payload = true;
  unsigned cc = 0;
  bool discontinuity = false;  // the adaptation field's indicator
};

void PutTimestamp(unsigned char* b, unsigned prefix, std::int64_t v) {
  b[0] = static_cast<unsigned char>((prefix << 4) | (((v >> 30) & 7) << 1) | 1);
  b[1] = static_cast<unsigned char>(v >> 22);
  b[2] = static_cast<unsigned char>((((v >> 15) & 0x7F) << 1) | 1);
  b[3] = static_cast<unsigned char>(v >> 7);
  b[4] = static_cast<unsigned char>(((v & 0x7F) << 1) | 1);
}
std::int64_t GetTimestamp(const unsigned char* b) {
  return (std::int64_t{(b[0] >> 1) & 7} << 30) | (std::int64_t{b[1]} << 22) | (std::int64_t{b[2] >> 1} << 15) |
         (std::int64_t{b[3]} << 7) | (b[4] >> 1);
}

// One 188-byte packet as an encoder writes it: an adaptation field with the
// PCR (extension 0x155, to see it kept), a PES header with PTS and DTS,
// then filler that names the packet.
std::string Make(const Pkt& k, unsigned char fill) {
  std::string s(kTsPacket, static_cast<char>(fill));
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  const bool pes = k.pts.has_value();
  p[0] = 0x47;
  p[1] = static_cast<unsigned char>((pes ? 0x40 : 0) | (k.pid >> 8));
  p[2] = static_cast<unsigned char>(k.pid);
  const bool adaptation = k.pcr || !k.payload;
  p[3] = static_cast<unsigned char>(((adaptation ? 2u : 0u) | (k.payload ? 1u : 0u)) << 4 | (k.cc & 15));
  std::size_t at = 4;
  if (!k.payload) {
    p[4] = 183;  // stuffing only
    p[5] = 0;
  } else if (k.pcr) {
    p[4] = 7;
    p[5] = k.discontinuity ? 0x90 : 0x10;
    const std::int64_t b = *k.pcr;
    p[6] = static_cast<unsigned char>(b >> 25);
    p[7] = static_cast<unsigned char>(b >> 17);
    p[8] = static_cast<unsigned char>(b >> 9);
    p[9] = static_cast<unsigned char>(b >> 1);
    p[10] = static_cast<unsigned char>(((b & 1) << 7) | 0x7E | 0x01);
    p[11] = 0x55;
    at = 12;
  }
  if (pes) {
    unsigned char* h = p + at;
    h[0] = 0, h[1] = 0, h[2] = 1, h[3] = k.pid == kAudio ? 0xC0 : 0xE0, h[4] = 0, h[5] = 0;
    h[6] = 0x80;
    h[7] = k.dts ? 0xC0 : 0x80;
    h[8] = k.dts ? 10 : 5;
    PutTimestamp(h + 9, k.dts ? 3 : 2, *k.pts);
    if (k.dts) PutTimestamp(h + 14, 1, *k.dts);
  }
  return s;
}

Pkt Read(const unsigned char* p) {
  Pkt k;
  k.pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  k.payload = (p[3] & 0x10) != 0;
  k.cc = p[3] & 15;
  std::size_t at = 4;
  if (p[3] & 0x20) {
    k.discontinuity = p[4] > 0 && (p[5] & 0x80) != 0;
    if (p[4] >= 7 && (p[5] & 0x10))
      k.pcr = (std::int64_t{p[6]} << 25) | (std::int64_t{p[7]} << 17) | (std::int64_t{p[8]} << 9) |
              (std::int64_t{p[9]} << 1) | (p[10] >> 7);
    at = 5 + p[4];
  }
  if ((p[1] & 0x40) && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) {
    k.pts = GetTimestamp(p + at + 9);
    if ((p[at + 7] >> 6) == 3) k.dts = GetTimestamp(p + at + 14);
  }
  return k;
}

// A run of an encoder: `frames` video frames 40 ms apart from `start`, each
// in a packet with the PCR 0.7 s behind and DTS one frame behind PTS, and an
// audio PES after every second frame, 80 ms long, starting 20 ms early.
std::vector<Pkt> EncoderRun(std::int64_t start, int frames, unsigned cc0 = 0) {
  std::vector<Pkt> out;
  unsigned vcc = cc0, acc = cc0;
  for (int i = 0; i < frames; ++i) {
    const std::int64_t t = start + i * 3600;
    out.push_back({.pid = kVideo, .pcr = t - 63000, .pts = t + 3600, .dts = t, .cc = vcc++});
    out.push_back({.pid = kVideo, .cc = vcc++});
    if (i % 2 == 1) out.push_back({.pid = kAudio, .pts = start - 1800 + (i / 2) * 7200, .cc = acc++});
  }
  out.push_back({.pid = kVideo, .payload = false, .cc = (vcc + 15) & 15});  // adaptation field only
  return out;
}

// The packets' bytes; the filler of each names its place in the stream,
// counted from `first`.
std::string Bytes(const std::vector<Pkt>& pkts, std::size_t first = 0) {
  std::string s;
  for (const auto& k : pkts) s += Make(k, static_cast<unsigned char>(0xA0 + (first++ % 16)));
  return s;
}

// Sends segments through one timeline and reads back every packet.
struct Sent {
  std::vector<Pkt> pkts;
  std::string bytes;
};
Sent Send(TsTimeline& t, const std::vector<std::pair<bool, std::vector<Pkt>>>& segments, std::size_t piece = 7 * 188) {
  Sent out;
  for (const auto& [mark, pkts] : segments) {
    std::string s = Bytes(pkts, out.bytes.size() / kTsPacket);
    t.BeginSegment(mark);
    for (std::size_t at = 0; at < s.size(); at += piece) {
      auto* p = reinterpret_cast<unsigned char*>(s.data()) + at;
      t.Rewrite({p, std::min(piece, s.size() - at)});
    }
    out.bytes += s;
  }
  for (std::size_t at = 0; at + kTsPacket <= out.bytes.size(); at += kTsPacket)
    out.pkts.push_back(Read(reinterpret_cast<const unsigned char*>(out.bytes.data()) + at));
  return out;
}

std::vector<Pkt> Concat(std::vector<Pkt> a, const std::vector<Pkt>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The clock only moves forward (modulo the 33-bit wrap): per stream PTS and
// DTS rise, the PCR rises, counters count on, and nothing else changed.
void ExpectOneTimeline(const Sent& sent, const std::vector<Pkt>& in) {
  ASSERT_EQ(sent.pkts.size(), in.size());
  std::optional<std::int64_t> pcr;
  std::map<std::uint16_t, std::int64_t> pts, dts;
  std::map<std::uint16_t, unsigned> cc;
  auto rises = [](std::int64_t from, std::int64_t to) {
    const std::int64_t d = ((to - from) % kWrap + kWrap) % kWrap;
    return d > 0 && d < 2 * TsTimeline::kClock;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Pkt& k = sent.pkts[i];
    SCOPED_TRACE(testing::Message() << "packet " << i);
    EXPECT_EQ(k.pid, in[i].pid);
    EXPECT_EQ(k.pcr.has_value(), in[i].pcr.has_value());
    EXPECT_EQ(k.pts.has_value(), in[i].pts.has_value());
    if (k.pcr) {
      if (pcr) {
        EXPECT_TRUE(rises(*pcr, *k.pcr)) << *pcr << " -> " << *k.pcr;
      }
      pcr = k.pcr;
    }
    if (k.pts) {
      if (pts.contains(k.pid)) {
        EXPECT_TRUE(rises(pts[k.pid], *k.pts)) << pts[k.pid] << " -> " << *k.pts;
      }
      pts[k.pid] = *k.pts;
    }
    if (k.dts) {
      if (dts.contains(k.pid)) {
        EXPECT_TRUE(rises(dts[k.pid], *k.dts));
      }
      dts[k.pid] = *k.dts;
      EXPECT_EQ(((*k.pts - *k.dts) % kWrap + kWrap) % kWrap, ((*in[i].pts - *in[i].dts) % kWrap + kWrap) % kWrap)
          << "PTS-DTS spacing";
    }
    if (cc.contains(k.pid)) {
      EXPECT_EQ(k.cc, k.payload ? (cc[k.pid] + 1) & 15 : cc[k.pid]);
    }
    cc[k.pid] = k.cc;
    // Outside the clock fields and the counter, every byte is the input's.
    std::string want = Make(in[i], 0), got = sent.bytes.substr(i * kTsPacket, kTsPacket);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got.substr(1, 2), want.substr(1, 2));
    EXPECT_EQ(got[3] & 0xF0, want[3] & 0xF0);
    if (k.pcr) {
      EXPECT_EQ(got[11], '\x55') << "PCR extension kept";
    }
    if (k.payload) {
      EXPECT_EQ(static_cast<unsigned char>(got.back()), 0xA0 + i % 16);
    }
  }
}

TEST(TsTimeline, RunsThatStartTheirClockAnewComeOutAsOneClock) {
  // A reader joins in the middle of a run, sees it end, then two short runs
  // that both begin at the encoder's usual start (1.4 s), the second one
  // starting with counters in another phase.
  const auto a1 = EncoderRun(90000 * 100, 10, 5), a2 = EncoderRun(90000 * 100 + 36000, 10, 9);
  const auto b = EncoderRun(126000, 6), c = EncoderRun(126000, 20, 11);
  TsTimeline t;
  const Sent sent = Send(t, {{false, a1}, {false, a2}, {true, b}, {true, c}});
  const auto in = Concat(Concat(Concat(a1, a2), b), c);
  ExpectOneTimeline(sent, in);
  // The first run goes out as it came; later runs keep their inner spacing
  // and follow the one before closely (within 0.1 s of the last frame).
  for (std::size_t i = 0; i < a1.size() + a2.size(); ++i) {
    EXPECT_EQ(sent.pkts[i].pcr, in[i].pcr);
    EXPECT_EQ(sent.pkts[i].pts, in[i].pts);
  }
  const std::size_t bAt = a1.size() + a2.size(), cAt = bAt + b.size();
  const std::int64_t shiftB = *sent.pkts[bAt].pts - *in[bAt].pts;
  for (std::size_t i = bAt; i < cAt; ++i) {
    if (in[i].pts) {
      EXPECT_EQ(*sent.pkts[i].pts - *in[i].pts, shiftB);
    }
  }
  const std::int64_t lastVideo = *sent.pkts[bAt - 4].pts;  // a2's last frame
  EXPECT_GT(*sent.pkts[bAt].dts, lastVideo - 3600);
  EXPECT_LT(*sent.pkts[bAt].dts, lastVideo + 9000);
}

TEST(TsTimeline, AClockJumpWithoutTheMarkIsANewRunToo) {
  for (const std::int64_t restart : {std::int64_t{126000}, std::int64_t{90000} * 3600}) {
    SCOPED_TRACE(restart);
    const auto a = EncoderRun(90000 * 100, 12), b = EncoderRun(restart, 12);
    TsTimeline t;
    ExpectOneTimeline(Send(t, {{false, a}, {false, b}}), Concat(a, b));
  }
}

TEST(TsTimeline, ClocksThatWrapAtThirtyThreeBits) {
  // A run that wraps inside, then a new run after it: the output crosses
  // the wrap the same way. (PTS wraps at the first frames, the PCR later.)
  const auto a = EncoderRun(kWrap - 20000, 40, 3), b = EncoderRun(126000, 30);
  ASSERT_GT(*a[a.size() - 4].pcr, kWrap);
  TsTimeline t;
  ExpectOneTimeline(Send(t, {{false, a}, {true, b}}), Concat(a, b));
}

TEST(TsTimeline, LooksAheadForAStreamWhoseFirstTimestampComesLate) {
  // The new run's audio begins 100 ms before its video, but its first PES
  // comes after a large key frame; the previous run's audio ends 50 ms
  // after its video.
  std::vector<Pkt> a = EncoderRun(90000 * 10, 10);
  a.push_back({.pid = kAudio, .pts = 90000 * 10 + 9 * 3600 + 4500});
  std::vector<Pkt> b = {{.pid = kVideo, .pcr = 63000, .pts = 126000 + 3600, .dts = 126000}};
  for (int i = 0; i < 300; ++i) b.push_back({.pid = kVideo, .cc = static_cast<unsigned>(i + 1)});
  b.push_back({.pid = kAudio, .pts = 126000 - 9000, .cc = 1});
  TsTimeline t;
  t.BeginSegment(false);
  std::string sa = Bytes(a), sb = Bytes(b);
  t.Rewrite({reinterpret_cast<unsigned char*>(sa.data()), sa.size()});
  t.BeginSegment(true);
  for (std::size_t at = 0; at < sb.size() && t.WantsLookAhead(); at += 10 * 188)
    t.LookAhead({reinterpret_cast<const unsigned char*>(sb.data()) + at, std::min<std::size_t>(10 * 188, sb.size() - at)});
  EXPECT_FALSE(t.WantsLookAhead());
  for (std::size_t at = 0; at < sb.size(); at += 10 * 188)
    t.Rewrite({reinterpret_cast<unsigned char*>(sb.data()) + at, std::min<std::size_t>(10 * 188, sb.size() - at)});
  const Pkt lastAudio = Read(reinterpret_cast<const unsigned char*>(sa.data()) + sa.size() - 188);
  const Pkt firstAudio = Read(reinterpret_cast<const unsigned char*>(sb.data()) + sb.size() - 188);
  EXPECT_GT(*firstAudio.pts, *lastAudio.pts);
}

TEST(TsTimeline, BytesThatAreNotPacketsPassUntouched) {
  std::string junk(5 * 188 + 100, 'x');
  const std::string packet = Make({.pid = kPmt, .cc = 4}, 0xEE);
  junk.replace(2 * 188, 188, packet);
  const std::string before = junk;
  TsTimeline t;
  t.BeginSegment(true);
  t.Rewrite({reinterpret_cast<unsigned char*>(junk.data()), junk.size()});
  EXPECT_EQ(junk, before);
  // A malformed adaptation field length does not send the parser astray.
  TsTimeline u;
  const auto run = EncoderRun(90000 * 50, 4);
  Send(u, {{false, run}, {true, EncoderRun(126000, 2)}});
  std::string odd = Make({.pid = kAudio, .pcr = 5, .pts = 7}, 0x11);
  odd[4] = static_cast<char>(200);
  const std::string oddBefore = odd;
  u.Rewrite({reinterpret_cast<unsigned char*>(odd.data()), odd.size()});
  EXPECT_EQ(odd.substr(4), oddBefore.substr(4));
}

// Each encoder flags its first packets as a discontinuity: once its
// counters count on and its clock is shifted onto the one timeline, they
// are none, and the flag goes; the PCR flag beside it stays.
TEST(TsTimeline, RunsJoinedOntoOneClockCarryNoDiscontinuityFlag) {
  auto first = EncoderRun(900000, 10);
  auto second = EncoderRun(0, 10, 5);
  first.front().discontinuity = true;
  second.front().discontinuity = true;
  TsTimeline t;
  const Sent sent = Send(t, {{false, first}, {true, second}});
  const auto in = Concat(first, second);
  ExpectOneTimeline(sent, in);
  for (std::size_t i = 0; i < sent.pkts.size(); ++i) {
    EXPECT_FALSE(sent.pkts[i].discontinuity) << "packet " << i;
    EXPECT_EQ(sent.pkts[i].pcr.has_value(), in[i].pcr.has_value()) << "packet " << i;
  }
}

}  // namespace
}  // namespace tivel::http
