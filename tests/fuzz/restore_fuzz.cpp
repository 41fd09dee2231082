// The offline restore on any archive. The input is a tar stream, given to
// the restore gzip-compressed (or as it is when it already is gzip data).
// Properties: those of restore_harness.hpp.
#include <cstdint>
#include <string>

#include "restore_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static tivel::fuzz::Fixture f;
  f.reset();
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const bool raw = size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
  tivel::fuzz::RestoreAndCheck(f, raw ? std::string(input) : tivel::fuzz::gzip(input));
  return 0;
}
