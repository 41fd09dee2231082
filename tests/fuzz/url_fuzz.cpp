// Request targets: path cleaning, percent-decoding and the {id} segment.
// Properties: a cleaned path is absolute, canonical and stays clean when
// cleaned again (else the server would redirect in a loop); escaping then
// unescaping gives the text back; the id is the decimal value saturated at
// the 64-bit limits, 0 for anything that is not a signed decimal.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "api/api.hpp"
#include "http/url.hpp"

using tivel::fuzz::Quoted;

namespace {

void checkClean(std::string_view raw) {
  const std::string clean = tivel::http::CleanPath(raw);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/', Quoted(raw) + " -> " + Quoted(clean));
  FUZZ_CHECK(tivel::http::CleanPath(clean) == clean, Quoted(raw) + " -> " + Quoted(clean));
  // Every segment but a final empty one (the kept trailing slash) is a
  // real name.
  std::string_view rest = std::string_view(clean).substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", Quoted(raw) + " -> " + Quoted(clean));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const bool trailing = !raw.empty() && raw.back() == '/';
  FUZZ_CHECK(clean == "/" || (clean.back() == '/') == trailing, Quoted(raw) + " -> " + Quoted(clean));
}

// The reference reading of an id: optional sign, decimal digits only,
// saturated at the 64-bit limits.
std::int64_t referenceId(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  __int128 v = 0;
  constexpr __int128 kCap = static_cast<__int128>(1) << 64;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v < kCap) v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  checkClean(text);
  if (auto decoded = tivel::http::PathUnescape(text)) checkClean(*decoded);

  const std::string escaped = tivel::http::PathEscape(text);
  const auto back = tivel::http::PathUnescape(escaped);
  FUZZ_CHECK(back && *back == text, Quoted(text) + " escaped " + Quoted(escaped));
  for (unsigned char c : escaped) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '?' && c != '#', Quoted(escaped));

  // Unescaping never grows a text, and '+' is a blank only in queries.
  if (auto q = tivel::http::QueryUnescape(text)) {
    FUZZ_CHECK(q->size() <= text.size(), Quoted(text));
    auto p = tivel::http::PathUnescape(text);
    FUZZ_CHECK(p && p->size() == q->size(), Quoted(text));
  } else {
    FUZZ_CHECK(!tivel::http::PathUnescape(text), Quoted(text));
  }

  const std::int64_t id = tivel::http::ParseID(text);
  FUZZ_CHECK(id == referenceId(text), Quoted(text) + " gave " + std::to_string(id));
  return 0;
}
