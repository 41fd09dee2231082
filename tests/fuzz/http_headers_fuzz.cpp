// Range and date headers of the static-file answers. Properties: every
// range the parser returns lies inside the file and is not empty; a parsed
// date written back in the preferred form parses to the same instant, and
// so does any date we write ourselves.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz_support.hpp"
#include "http/files.hpp"

using tivel::fuzz::Quoted;

namespace {

// Years 0001 to 9999: what the HTTP date forms can write.
constexpr std::time_t kFirst = -62135596800;
constexpr std::time_t kLast = 253402300799;

void checkRanges(const std::string& header, std::uint64_t size) {
  const auto ranges = tivel::http::ParseRanges(header, size);
  if (!ranges) return;
  for (const auto& r : *ranges) {
    const std::string what = Quoted(header) + " size " + std::to_string(size) + " gave " + std::to_string(r.start) +
                             "+" + std::to_string(r.length);
    FUZZ_CHECK(r.length > 0, what);
    FUZZ_CHECK(r.start < size, what);
    FUZZ_CHECK(r.length <= size - r.start, what);
  }
}

void checkDate(const std::string& text) {
  const auto t = tivel::http::ParseHTTPDate(text);
  if (!t || *t < kFirst || *t > kLast) return;
  const std::string written = tivel::http::HTTPDate(*t);
  const auto again = tivel::http::ParseHTTPDate(written);
  FUZZ_CHECK(again && *again == *t, Quoted(text) + " -> " + std::to_string(*t) + " -> " + Quoted(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto fileSize = in.ConsumeIntegral<std::uint64_t>();
  const auto small = fileSize % 4096;
  const auto instant = in.ConsumeIntegralInRange<std::time_t>(kFirst, kLast);
  const std::string text = in.ConsumeRemainingBytesAsString();

  checkRanges(text, fileSize);
  checkRanges(text, small);
  checkRanges("bytes=" + text, small);
  checkDate(text);

  const std::string written = tivel::http::HTTPDate(instant);
  const auto back = tivel::http::ParseHTTPDate(written);
  FUZZ_CHECK(back && *back == instant, std::to_string(instant) + " -> " + Quoted(written));
  return 0;
}
