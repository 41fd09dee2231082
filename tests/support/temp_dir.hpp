#pragma once
#include <filesystem>

namespace tivel::testing {

// A private directory under /tmp, removed with everything in it when the
// object goes out of scope. Tests that touch files write only below it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, creating parent directories.
void WriteFile(const std::filesystem::path& file, std::string_view content);
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

}  // namespace tivel::testing
