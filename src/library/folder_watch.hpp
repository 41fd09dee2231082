#pragma once
// Kernel notifications (inotify) of changes in the folders channels follow,
// so a file copied into a followed folder joins its channel in seconds
// rather than at the next scheduled rescan. Where the kernel offers no
// notifications or a watch cannot be added (the per-user limit), the
// schedule alone covers the folder. Used by one thread (the rescan thread).
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/unique_fd.hpp"

namespace tivel {

class FolderWatch {
 public:
  FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether the kernel gave a notification handle.
  bool Available() const { return static_cast<bool>(fd_); }
  // Watches `folders` and every folder below them (hidden ones and links
  // skipped) for channel `id`, in place of what it watched before. False
  // when some folder could not be watched.
  bool Watch(std::int64_t id, const std::vector<std::string>& folders);
  // Stops watching for channel `id`.
  void Forget(std::int64_t id);
  // Waits up to `timeout` for notifications and returns the channels whose
  // folders saw a file or folder appear, go, move or be written.
  std::set<std::int64_t> Wait(std::chrono::milliseconds timeout);

 private:
  void drop(int wd, std::int64_t id);
  sys::UniqueFd fd_;
  std::map<int, std::set<std::int64_t>> channels_;  // by watch
  std::map<std::int64_t, std::set<int>> watches_;   // by channel
};

}  // namespace tivel
