// The systemd unit's bounds and what the listener makes of them.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "http/listener.hpp"

namespace tivel::http {
namespace {

// The value of `key=` in the unit's text, as a number.
std::optional<std::uint64_t> setting(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return std::stoull(line.substr(key.size() + 1));
  return std::nullopt;
}

TEST(ServiceUnit, BoundsDescriptorsAndTasksForAFewHundredChannels) {
  std::ifstream file(TIVEL_SOURCE_DIR "/deploy/systemd/tivel.service");
  ASSERT_TRUE(file);
  const std::string unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto descriptors = setting(unit, "LimitNOFILE");
  const auto tasks = setting(unit, "TasksMax");
  ASSERT_TRUE(descriptors) << "without it the connection cap follows the host's hard limit";
  ASSERT_TRUE(tasks);

  constexpr std::uint64_t kChannels = 300;
  // Connections: a few thousand viewers at least, and far from the hundreds
  // of thousands one box could never serve.
  const int cap = ConnectionCap(*descriptors);
  EXPECT_GE(cap, 4000);
  EXPECT_LE(cap, 20000);
  // Each connection may hold a socket and a file; the rest is the channels'
  // (about five each) and the service's own.
  EXPECT_GE(*descriptors - 2 * static_cast<std::uint64_t>(cap), kChannels * 5 + 256);
  // A cache in front, one address, still gets thousands; a handful of
  // other addresses cannot fill the table.
  EXPECT_GE(ProxyAddressCap(cap), 2000);
  EXPECT_LT(8 * PerAddressCap(cap), cap);
  // Tasks: four threads of the service and about nine of a copying
  // encoder per channel, the HTTP workers and network threads.
  EXPECT_GE(*tasks, kChannels * (4 + 9) + 64 + 8);
  EXPECT_LE(*tasks, 32768u) << "a runaway must not take the host's every task";
}

}  // namespace
}  // namespace tivel::http
