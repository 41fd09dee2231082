#pragma once
// Advisory whole-file locks (flock): the mark of a file or directory whose
// owner still runs. The kernel drops them when the owner dies, so a lock can
// never outlive a crashed process.
#include <string>
#include <string_view>

#include "sys/unique_fd.hpp"
#include "util/error.hpp"

namespace tivel::sys {

// Takes the exclusive flock of `fd` without waiting. Fails with
// "<what>: <system text>" when another holder has it.
Result<> LockExclusive(int fd, std::string_view what);

// A file (created with mode 0600 when missing, never deleted) held under a
// flock for the life of the object; unlocked, then closed.
class FileLock {
 public:
  // Exclusive: no other holder. Shared: other shared holders, no exclusive.
  enum class Mode { Exclusive, Shared };
  // Fails with "open <path>: …" when the file cannot be opened, and with
  // "<busy>: <system text>" when another process holds the lock in a mode
  // that excludes ours. Never waits.
  static Result<FileLock> Take(const std::string& path, std::string_view busy, Mode mode = Mode::Exclusive);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tivel::sys
