#pragma once
// Hand-built tar streams for the restore tests: any type flag, name, link
// target and declared size, whatever a well-behaved writer would refuse.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tivel::testing {

struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';
  // Size written in the header when it must differ from the content's.
  std::optional<std::int64_t> declaredSize;
  std::string linkName;
};

// The tar stream of `entries`, with the two end-of-archive blocks.
std::string BuildTar(const std::vector<TarEntry>& entries);
// `data` compressed as one gzip member.
std::string Gzip(std::string_view data);
// Writes Gzip(BuildTar(entries)) to `file`.
void WriteTarGz(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

// One entry of an archive as libarchive reads it back.
struct ReadEntry {
  std::string name;
  unsigned mode = 0;  // full st_mode (type and permission bits)
  std::int64_t size = 0;
  std::int64_t uid = -1;
  std::int64_t gid = -1;
  std::string uname;
  std::string gname;
  std::int64_t mtime = 0;
  std::string content;
};
// Reads a .tar.gz completely; throws std::runtime_error when it cannot.
std::vector<ReadEntry> ReadTarGz(const std::filesystem::path& file);

}  // namespace tivel::testing
