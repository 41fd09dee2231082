/*
 * Takes flock locks without waiting and ties each to an object that owns the open lock file.
 */
#include "sys/flock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

namespace tivel::sys {

Result<> LockExclusive(int fd, std::string_view what) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(SysError(what, errno));
  return {};
}

Result<FileLock> FileLock::Take(const std::string& path, std::string_view busy, Mode mode) {
  // The lock belongs to this open file description, so a second Take of the same path conflicts
  // even within one process.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(SysError("open " + path, errno));
  if (mode == Mode::Exclusive) {
    if (auto r = LockExclusive(fd.Get(), busy); !r) return std::unexpected(r.error());
  } else if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) {
    return std::unexpected(SysError(busy, errno));
  }
  return FileLock(std::move(fd));
}

FileLock::~FileLock() {
  // Unlocking explicitly frees the lock even if a duplicate of the descriptor is still open.
  if (fd_) ::flock(fd_.Get(), LOCK_UN);
}

}  // namespace tivel::sys
