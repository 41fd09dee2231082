#pragma once
// File-system helpers shared by the backup, restore and import code. Not part
// of the public interface of the concern.
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace tivel::backup_detail {

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the error of close(2).
  Result<> Close(std::string_view what);
  void Reset();

 private:
  int fd_ = -1;
};

// A new private (0700) directory `<parent>/<prefix><random>`, removed with
// everything below it when the object dies. While it lives, the directory
// carries an exclusive flock, which tells RemoveAbandoned that its owner
// still runs.
class TempTree {
 public:
  static Result<TempTree> Make(const std::string& parent, const std::string& prefix);
  TempTree(TempTree&& o) noexcept : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}
  TempTree& operator=(TempTree&&) = delete;
  TempTree(const TempTree&) = delete;
  ~TempTree();
  const std::string& Path() const { return path_; }

 private:
  TempTree(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  UniqueFd lock_;  // released after the tree is removed
};

// Takes the exclusive flock of `fd` without waiting: the mark of work files
// whose owner runs. Fails with the system's error when another holds it.
Result<> LockOwned(int fd, std::string_view what);

// Removes `path` (a directory tree when `directory`, else a file) unless
// another process or object still holds its flock; a symbolic link is never
// followed. Errors are ignored.
void RemoveAbandoned(const std::string& path, bool directory);

// Joins a directory and a name with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);
// Writes all of `data` to `fd`, retrying on EINTR and short writes.
Result<> WriteAll(int fd, const void* data, std::size_t size, std::string_view what);
// Creates `dir` and its missing parents, new ones with mode 0700.
Result<> MakeDirs(const std::string& dir);
// `n` bytes from the kernel's secure random source.
Result<std::string> RandomBytes(std::size_t n);
// Lower-case hexadecimal of `bytes`.
std::string Hex(std::string_view bytes);

}  // namespace tivel::backup_detail

namespace tivel {
struct Settings;
}

namespace tivel::backup_detail {

// The backup directory of `settings`. A record restored from an archive is
// not range-checked, so an empty or relative path falls back to the default
// <data>/backups instead of landing relative to the working directory.
std::string EffectiveBackupDir(const Settings& settings, const std::string& dataDir);

}  // namespace tivel::backup_detail
