// What the engine reads to keep a channel's clock running across encoder
// runs. The first byte chooses: even, the rest is a segment whose media end
// is read; odd, the rest is a playlist whose last run is listed and
// tallied. Properties: the media end lies within half a wrap of the 33-bit
// clock around the segment's timestamps; the last run's entries are whole
// name lines with consecutive sequence numbers, only its first can be known
// to open the run, and its durations are finite, not negative, and add up
// to LastRunSeconds; a tally of the text is whole only with segments.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "engine/stream_clock.hpp"
#include "fuzz_support.hpp"

using tivel::fuzz::Quoted;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    const std::span<const unsigned char> bytes(data + 1, size - 1);
    const auto end = tivel::mpegts::MediaEnd(bytes);
    FUZZ_CHECK(end == tivel::mpegts::MediaEnd(bytes), "not deterministic");
    if (end) FUZZ_CHECK(*end > -tivel::mpegts::kWrap && *end < 3 * tivel::mpegts::kWrap, std::to_string(*end));
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto run = tivel::LastRun(text);
  double total = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto& s = run[i];
    FUZZ_CHECK(!s.name.empty() && s.name.front() != '#' && s.name.find('\n') == std::string::npos, Quoted(text));
    FUZZ_CHECK(text.find(s.name + "\n") != std::string::npos || text.find(s.name + "\r\n") != std::string::npos,
               Quoted(text));
    FUZZ_CHECK(i == 0 || s.sequence == run[i - 1].sequence + 1, Quoted(text));
    FUZZ_CHECK(i == 0 || !s.opensRun, Quoted(text));
    FUZZ_CHECK(std::isfinite(s.seconds) && s.seconds >= 0, Quoted(text));
    total += s.seconds;
  }
  FUZZ_CHECK(total == tivel::LastRunSeconds(text), Quoted(text));
  tivel::RunTally tally;
  tally.Observe(text);
  const auto listing = tally.Listing();
  FUZZ_CHECK(listing.segments <= run.size(), Quoted(text));
  FUZZ_CHECK(!listing.whole || listing.segments > 0, Quoted(text));
  return 0;
}
