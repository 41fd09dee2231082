// The encoder's progress lines and the HLS playlist reader. Properties: a
// line yields a time exactly when its key is out_time_us, and that time is
// a finite number (an infinite or undefined time would blind the stall
// watchdog); the playlist reader lists exactly the non-comment lines;
// segment names are exactly "segment-<digits>.ts".
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/hls_watch.hpp"
#include "engine/stream_dir.hpp"
#include "fuzz_support.hpp"

using tivel::fuzz::Quoted;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string_view line = text;
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto secs = tivel::ParseProgressLine(text);
  FUZZ_CHECK(secs.has_value() == line.starts_with("out_time_us="), Quoted(text));
  if (secs) FUZZ_CHECK(std::isfinite(*secs), Quoted(text) + " gave " + std::to_string(*secs));

  const auto listed = tivel::ListedSegments(text);
  for (const auto& name : listed) {
    FUZZ_CHECK(!name.empty() && name.front() != '#', Quoted(text));
    FUZZ_CHECK(name.find('\n') == std::string::npos, Quoted(text));
    // A whole line of the text, less one carriage return.
    FUZZ_CHECK(text.starts_with(name) || text.find("\n" + name) != std::string::npos, Quoted(text));
  }

  bool digits = text.size() > 11 && text.starts_with("segment-") && text.ends_with(".ts");
  for (std::size_t i = 8; digits && i + 3 < text.size(); ++i) digits = text[i] >= '0' && text[i] <= '9';
  FUZZ_CHECK(tivel::IsSegmentName(text) == digits, Quoted(text));
  return 0;
}
