#include "engine/ownership.hpp"

#include <charconv>
#include <string_view>

#include "sys/proc.hpp"

namespace tivel {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::vector<int> ownedPIDs(const std::string& dir, const std::string& encoderPath, const std::string& procRoot) {
  const std::string target = JoinPath(dir, "index.m3u8");
  std::vector<int> pids;
  for (const std::string& name : sys::ListSorted(procRoot)) {
    if (!isDecimal(name)) continue;
    int pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string base = procRoot + "/" + name;
    // One link read per process; the command line only for candidates.
    auto exe = sys::ReadLink(base + "/exe");
    if (!exe) continue;
    std::string_view exeText = *exe;
    if (exeText.ends_with(kDeleted)) exeText.remove_suffix(kDeleted.size());
    if (exeText != encoderPath) continue;
    const std::string cmdline = sys::ReadAll(base + "/cmdline").value_or("");
    std::string_view rest = cmdline;
    while (true) {
      const size_t nul = rest.find('\0');
      if (rest.substr(0, nul) == target) {
        pids.push_back(pid);
        break;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return pids;
}

std::string FormatPIDs(const std::vector<int>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(pids[i]);
  }
  out += ']';
  return out;
}

}  // namespace tivel
