#pragma once
#include <filesystem>
#include <string>

namespace tivel::testing {

// Copies the scriptable fake program to `dir`/`name` (a real copy, so that a
// process running it shows exactly that path as its executable) and returns
// the path.
std::string InstallFake(const std::filesystem::path& dir, const std::string& name);

}  // namespace tivel::testing
