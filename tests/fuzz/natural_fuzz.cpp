// Natural ordering and the UTF-8 case helpers. Properties: naturalLess is a
// strict weak ordering (irreflexive, asymmetric, transitive, and its
// incomparability transitive too) on any three texts; lower-casing and
// folding keep valid UTF-8 valid and are idempotent; trimming yields a part
// of the text that trims to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "library/natural.hpp"
#include "util/text.hpp"

using tivel::naturalLess;
using tivel::fuzz::Quoted;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

void checkCase(const std::string& s) {
  const std::string lower = tivel::LowerUnicode(s);
  const std::string folded = tivel::FoldCase(s);
  if (validUtf8(s)) {
    FUZZ_CHECK(validUtf8(lower), Quoted(s) + " -> " + Quoted(lower));
    FUZZ_CHECK(validUtf8(folded), Quoted(s) + " -> " + Quoted(folded));
  }
  FUZZ_CHECK(tivel::LowerUnicode(lower) == lower, Quoted(s) + " -> " + Quoted(lower));
  FUZZ_CHECK(tivel::FoldCase(folded) == folded, Quoted(s) + " -> " + Quoted(folded));

  const std::string_view trimmed = tivel::TrimSpace(s);
  FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size(), Quoted(s));
  FUZZ_CHECK(tivel::TrimSpace(trimmed) == trimmed, Quoted(s) + " -> " + Quoted(trimmed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string c = in.ConsumeRemainingBytesAsString();
  const std::string what = Quoted(a) + " " + Quoted(b) + " " + Quoted(c);

  FUZZ_CHECK(!naturalLess(a, a), what);
  const bool ab = naturalLess(a, b), ba = naturalLess(b, a);
  const bool bc = naturalLess(b, c), cb = naturalLess(c, b);
  const bool ac = naturalLess(a, c), ca = naturalLess(c, a);
  FUZZ_CHECK(!(ab && ba) && !(bc && cb) && !(ac && ca), what);
  FUZZ_CHECK(!(ab && bc) || ac, what);
  FUZZ_CHECK(!(cb && ba) || ca, what);
  // The order is total: texts that differ always compare.
  FUZZ_CHECK(a == b || ab || ba, what);
  FUZZ_CHECK((tivel::NaturalCompareLowered(a, b) < 0) == (tivel::NaturalCompareLowered(b, a) > 0), what);

  checkCase(a);
  checkCase(c);
  return 0;
}
