#pragma once
// Owning wrappers for file descriptors.
#include <errno.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace tivel::sys {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports close(2)'s error as "<what>: <system text>" (a
  // written file whose close fails may not have reached the disk).
  Result<> Close(std::string_view what) {
    if (fd_ < 0) return {};
    // close(2) releases the descriptor even when it reports an error.
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(SysError(what, errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Creates a pipe whose ends are close-on-exec, so that children started
// concurrently by other threads never inherit them.
Result<Pipe> MakePipe();

}  // namespace tivel::sys
