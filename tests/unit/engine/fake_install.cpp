/*
 * Creates the target directory if needed, overwrites an earlier copy of the same name and gives
 * the owner alone the right to run it.
 */
#include "fake_install.hpp"

namespace tivel::testing {

std::string InstallFake(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  const auto target = dir / name;
  std::filesystem::copy_file(TIVEL_FAKE_TOOL, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target.string();
}

}  // namespace tivel::testing
