#pragma once
// Small readers of the /proc file system and of files in general that never
// fail loudly: whatever cannot be read comes back empty.
#include <optional>
#include <string>
#include <vector>

namespace tivel::sys {

// Names of the entries of `dir` (without "." and ".."), sorted as text.
// Empty when the directory cannot be listed.
std::vector<std::string> ListSorted(const std::string& dir);
// The text of the symbolic link `path`; nullopt when it cannot be read.
std::optional<std::string> ReadLink(const std::string& path);
// The whole content of `path` (pseudo-files of /proc included, whose size is
// not known in advance); nullopt when it cannot be read.
std::optional<std::string> ReadAll(const std::string& path);

}  // namespace tivel::sys
