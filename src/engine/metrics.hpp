#pragma once
// Host health figures for the dashboard, from /proc and statvfs. Rates are
// computed against the previous sample, which any caller's Read replaces.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/time.hpp"

namespace tivel {

class Metrics {
 public:
  // Samples the host; `dir` is the directory whose file system is measured,
  // `pids` the encoder process ids of the running channels. Never fails:
  // unreadable figures are 0, null or absent. Keys are sorted. Any thread;
  // calls run one at a time.
  json::Value Read(const std::string& dir, const std::vector<int>& pids);

  // Where the /proc files are read from; tests point it at a fixture tree.
  void SetProcRoot(std::string root) { procRoot_ = std::move(root); }

 private:
  std::mutex mu_;  // held for the whole of Read
  std::uint64_t prevTotal_ = 0;
  std::uint64_t prevIdle_ = 0;
  std::uint64_t prevWait_ = 0;
  std::uint64_t prevRX_ = 0;
  std::uint64_t prevTX_ = 0;
  TimePoint at_{};
  std::string procRoot_ = "/proc";
};

// Resident memory of process `pid` in bytes from <procRoot>/<pid>/status, or 0.
std::uint64_t rss(int pid, const std::string& procRoot = "/proc");

}  // namespace tivel
