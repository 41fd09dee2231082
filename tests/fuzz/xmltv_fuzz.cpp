// The programme guide. The input gives a channel's name, category, icon and
// playlist (paths, durations, bad marks), what plays now and how far it is.
// Properties: XML text is valid UTF-8 with no markup character or control
// character XML forbids, and reads back to the input when the input was
// clean; the projection is a gapless run of entries that starts no later
// than now, reaches the horizon unless capped, never names a bad entry and
// never exceeds the cap; the whole document is valid UTF-8, free of
// forbidden characters, and has as many closing as opening elements.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "library/names.hpp"
#include "livetv/xmltv.hpp"

using tivel::fuzz::Quoted;
using tivel::fuzz::ValidUtf8;

namespace {

// Characters XML 1.0 forbids: the C0 controls but tab, newline and return,
// and the noncharacters U+FFFE and U+FFFF (EF BF BE, EF BF BF in UTF-8).
FUZZ_ORACLE bool ForbiddenInXml(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      return true;
  }
  return false;
}

FUZZ_ORACLE std::string Unescape(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [entity, plain] : kEntities)
      if (s.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
        out += plain;
        i += std::char_traits<char>::length(entity);
        matched = true;
        break;
      }
    if (!matched) out += s[i++];
  }
  return out;
}

FUZZ_ORACLE void checkText(const std::string& s) {
  const std::string x = tivel::http::XmlText(s);
  FUZZ_CHECK(ValidUtf8(x), Quoted(s) + " -> " + Quoted(x));
  FUZZ_CHECK(!ForbiddenInXml(x), Quoted(s) + " -> " + Quoted(x));
  FUZZ_CHECK(x.find_first_of("<>\"") == std::string::npos, Quoted(x));
  for (std::size_t amp = x.find('&'); amp != std::string::npos; amp = x.find('&', amp + 1))
    FUZZ_CHECK(x.find(';', amp) != std::string::npos, Quoted(x));
  if (ValidUtf8(s) && !ForbiddenInXml(s)) FUZZ_CHECK(Unescape(x) == s, Quoted(s) + " -> " + Quoted(x));
}

// How many times each of `tags` starts an element of `doc`, in one pass.
template <std::size_t N>
FUZZ_ORACLE std::array<std::size_t, N> CountTags(std::string_view doc, const std::array<std::string_view, N>& tags) {
  std::array<std::size_t, N> n{};
  for (auto at = doc.find('<'); at != std::string_view::npos; at = doc.find('<', at + 1)) {
    // Compared by hand: a memcmp would feed the fuzzer's table of
    // comparisons with the harness's own constants.
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t k = 0;
      while (k < tags[i].size() && at + k < doc.size() && doc[at + k] == tags[i][k]) ++k;
      n[i] += k == tags[i].size() ? 1 : 0;
    }
  }
  return n;
}

// The projection: a gapless run of entries of playable files that starts
// no later than now and reaches the horizon unless capped.
FUZZ_ORACLE void checkProjection(const tivel::http::GuideChannel& c, const std::vector<tivel::http::Programme>& programmes,
                                 tivel::TimePoint now, std::chrono::seconds horizon) {
  // Few enough for a list; a set's lookups would be traced for coverage.
  // A programme is named after its file's show or film (its media record,
  // else its name), else the file's readable name; a run of short files
  // gathered into one entry after the channel.
  std::vector<std::string> good;
  for (const auto& v : c.videos) {
    if (v.Bad || v.Missing) continue;
    auto known = c.media.find(v.Path);
    const std::string show = known != c.media.end() ? known->second.Show : tivel::ParseMediaName(v.Path).Show;
    good.push_back(show.empty() ? tivel::http::ReadableTitle(v.Path) : show);
  }
  const bool any = !good.empty();
  if (any) good.push_back(c.name.empty() ? std::string("Videos breves") : c.name);
  FUZZ_CHECK(programmes.size() <= tivel::http::kMaxProgrammes, std::to_string(programmes.size()));
  if (!c.running || !any) FUZZ_CHECK(programmes.empty(), Quoted(c.name));
  for (std::size_t i = 0; i < programmes.size(); ++i) {
    const auto& p = programmes[i];
    FUZZ_CHECK(p.stop > p.start, std::to_string(i));
    bool playable = false;
    for (const auto& t : good) playable = playable || t == p.title;
    FUZZ_CHECK(playable, Quoted(p.title));
    if (i > 0) FUZZ_CHECK(programmes[i - 1].stop == p.start, "a gap or overlap at entry " + std::to_string(i));
  }
  if (!programmes.empty()) {
    FUZZ_CHECK(programmes.front().start <= now, "starts after now");
    FUZZ_CHECK(programmes.size() == tivel::http::kMaxProgrammes || programmes.back().stop >= now + horizon,
               "ends before the horizon");
  }
}

// The whole document: valid UTF-8, no forbidden character, one channel and
// one element per entry, each closed.
FUZZ_ORACLE void checkDocument(const std::string& doc, std::size_t entries) {
  FUZZ_CHECK(ValidUtf8(doc), Quoted(doc));
  FUZZ_CHECK(!ForbiddenInXml(doc), Quoted(doc));
  const auto tags = CountTags<4>(doc, {"<programme ", "</programme>", "<channel ", "</channel>"});
  FUZZ_CHECK(tags[0] == entries, Quoted(doc));
  FUZZ_CHECK(tags[1] == entries, Quoted(doc));
  FUZZ_CHECK(tags[2] == 1 && tags[3] == 1, Quoted(doc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  FuzzedDataProvider in(data, size);
  tivel::http::GuideChannel c;
  c.id = in.ConsumeIntegralInRange<std::int64_t>(1, 1 << 20);
  c.name = in.ConsumeRandomLengthString(40);
  c.category = in.ConsumeRandomLengthString(20);
  c.icon = in.ConsumeRandomLengthString(40);
  c.running = in.ConsumeBool();
  const int videos = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < videos; ++i) {
    tivel::Video v;
    v.ID = i + 1;
    v.Position = i;
    v.Path = in.ConsumeRandomLengthString(40);
    // Durations as stored: 0 when unknown, fractions, the odd huge one.
    v.Duration = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(0.0, 7200.0) : in.ConsumeIntegralInRange(0, 5);
    v.Bad = in.ConsumeIntegralInRange(0, 3) == 0;
    c.videos.push_back(v);
  }
  if (!c.videos.empty() && in.ConsumeBool())
    c.current = c.videos[in.ConsumeIntegralInRange<std::size_t>(0, c.videos.size() - 1)].Path;
  c.progress = in.ConsumeFloatingPointInRange(-10.0, 10000.0);
  // The guide covers a day; a shorter span is mostly the same code at a
  // fraction of the cost (a day of 1-s entries is thousands of them), so
  // the fuzzer picks it, on a doubling scale from a minute, and still
  // reaches the full day.
  const auto horizon = std::min(seconds(60LL << in.ConsumeIntegralInRange(0, 11)), seconds(86'400));
  const std::string rest = in.ConsumeRemainingBytesAsString();

  checkText(c.name);
  checkText(rest);
  const std::string title = tivel::http::ReadableTitle(c.name);
  FUZZ_CHECK(title.empty() || (title.front() != ' ' && title.back() != ' ') || title == c.name.substr(c.name.rfind('/') + 1),
             Quoted(c.name) + " -> " + Quoted(title));

  const auto now = tivel::TimePoint(seconds(1'780'000'000));
  const auto programmes = tivel::http::ProjectProgrammes(c, now, horizon);
  checkProjection(c, programmes, now, horizon);
  checkDocument(tivel::http::WriteXmltv({c}, programmes), programmes.size());
  return 0;
}
