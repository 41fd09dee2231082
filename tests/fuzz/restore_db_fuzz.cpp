// The offline restore's judgement of the archived database. The input is
// the database file alone, packed with a valid configuration and a poster
// into a well-formed archive, so that every change the fuzzer makes reaches
// the database checks instead of breaking the archive's framing (the
// restore target covers the archive itself). Properties: those of
// restore_harness.hpp.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "restore_harness.hpp"

namespace {

// One ustar entry: a regular file `name` holding `content`.
void appendEntry(std::string& tar, std::string_view name, std::string_view content) {
  char header[512] = {};
  std::memcpy(header, name.data(), std::min<std::size_t>(name.size(), 99));
  std::memcpy(header + 100, "0000600", 7);
  std::memcpy(header + 108, "0000000", 7);
  std::memcpy(header + 116, "0000000", 7);
  std::snprintf(header + 124, 12, "%011zo", content.size());
  std::memcpy(header + 136, "00000000000", 11);
  header[156] = '0';
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  tar.append(header, sizeof header);
  tar.append(content);
  tar.append((512 - content.size() % 512) % 512, '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static tivel::fuzz::Fixture f;
  f.reset();
  std::string tar;
  appendEntry(tar, "config.json", "{\"port\":8080,\"media_root\":\"/srv/videos\"}");
  appendEntry(tar, "tivel.db", std::string_view(reinterpret_cast<const char*>(bytes), size));
  appendEntry(tar, "posters/ab.jpg", "JPEG");
  tar.append(1024, '\0');
  tivel::fuzz::RestoreAndCheck(f, tivel::fuzz::gzip(tar));
  return 0;
}
