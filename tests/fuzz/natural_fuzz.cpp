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
using tivel::fuzz::ValidUtf8;

namespace {

void checkCase(const std::string& s) {
  const std::string lower = tivel::LowerUnicode(s);
  const std::string folded = tivel::FoldCase(s);
  if (ValidUtf8(s)) {
    FUZZ_CHECK(ValidUtf8(lower), Quoted(s) + " -> " + Quoted(lower));
    FUZZ_CHECK(ValidUtf8(folded), Quoted(s) + " -> " + Quoted(folded));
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
