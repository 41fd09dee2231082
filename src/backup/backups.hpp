#pragma once
// Contract of the backup archives as the service, the HTTP layer and the
// `backup` command use them. The backup concern owns the implementation and
// may add members, but keeps these public operations.
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace tivel {

class Store;

struct BackupInfo {
  std::string Name;
  std::int64_t Size = 0;
  TimePoint Created{};
};

class Backups {
 public:
  explicit Backups(Store& store);

  // Makes one archive now; returns its file name (not its path).
  Result<std::string> Create();
  // The archives in the backup directory.
  Result<std::vector<BackupInfo>> List();
  // Runs the 60-second schedule (due archives, event and session
  // housekeeping) until `stop` is requested.
  void Schedule(std::stop_token stop);

 private:
  Store& store_;
  std::mutex mu_;  // one archive at a time
};

}  // namespace tivel
