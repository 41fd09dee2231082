// The sidecar reader on any bytes. Properties: it never crashes or reads
// past its input; text larger than the bound, or declaring a DOCTYPE or an
// entity, is always refused with its reason; what it accepts holds at least
// one entry, several only for episodes, with texts of valid UTF-8 and of one
// line where the reader makes them so, and numbers in range.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "library/sidecar.hpp"

using tivel::fuzz::Quoted;
using tivel::fuzz::ValidUtf8;

namespace {

bool oneLine(std::string_view s) { return s.find_first_of("\r\n\t") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tivel::ParseSidecar(text);
  const std::string what = Quoted(text.substr(0, 400));
  if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos) {
    FUZZ_CHECK(!r && r.error().message == "el .nfo declara un DOCTYPE o entidades", what);
  }
  if (size > tivel::kMaxSidecarBytes) FUZZ_CHECK(!r && r.error().message == "el .nfo es demasiado grande", what);
  if (!r) {
    FUZZ_CHECK(!r.error().message.empty() && r.error().message.starts_with("el .nfo ") , what);
    return 0;
  }
  FUZZ_CHECK(!r->entries.empty(), what);
  FUZZ_CHECK(r->entries.size() == 1 || r->kind == tivel::Sidecar::Kind::Episode, what);
  for (const auto& e : r->entries) {
    for (const std::string* s : {&e.title, &e.showTitle, &e.rating}) {
      FUZZ_CHECK(ValidUtf8(*s) && oneLine(*s), what + " -> " + Quoted(*s));
    }
    FUZZ_CHECK(ValidUtf8(e.plot), what);
    for (const auto& g : e.genres) FUZZ_CHECK(ValidUtf8(g) && oneLine(g) && !g.empty(), what + " -> " + Quoted(g));
    FUZZ_CHECK(e.season >= -1 && e.episode >= -1 && e.year >= 0, what);
  }
  return 0;
}
