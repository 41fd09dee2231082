#include "backup/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "store/settings.hpp"

namespace tivel::backup_detail {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<> UniqueFd::Close(std::string_view what) {
  if (fd_ < 0) return {};
  // close(2) releases the descriptor even when it reports an error.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(SysError(what, errno));
  return {};
}

Result<TempTree> TempTree::Make(const std::string& parent, const std::string& prefix) {
  std::string templ = JoinPath(parent, prefix + "XXXXXX");
  // mkdtemp creates the directory with mode 0700 and a unique random suffix.
  if (!::mkdtemp(templ.data())) return std::unexpected(SysError("mkdir " + templ, errno));
  UniqueFd lock(::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Result<> locked;
  if (!lock) {
    locked = std::unexpected(SysError("open " + templ, errno));
  } else {
    locked = LockOwned(lock.Get(), "lock " + templ);
  }
  if (!locked) {
    // Still empty; a cleaner that took it for abandoned in the instant
    // before the lock may be removing it as well.
    ::rmdir(templ.c_str());
    return std::unexpected(locked.error());
  }
  return TempTree(std::move(templ), std::move(lock));
}

Result<> LockOwned(int fd, std::string_view what) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(SysError(what, errno));
  return {};
}

void RemoveAbandoned(const std::string& path, bool directory) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  struct stat st{};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  if (!LockOwned(fd.Get(), path)) return;  // its owner still runs
  if (directory) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // never follows symbolic links
  } else {
    ::unlink(path.c_str());
  }
}

TempTree::~TempTree() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // never follows symbolic links
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<> WriteAll(int fd, const void* data, std::size_t size, std::string_view what) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError(what, errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<> MakeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir " + dir, ENOTDIR));
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto r = MakeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have created it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir " + dir, err));
  }
  return {};
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("getrandom", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string EffectiveBackupDir(const Settings& settings, const std::string& dataDir) {
  if (settings.BackupPath.starts_with('/')) return settings.BackupPath;
  return DefaultSettings(dataDir).BackupPath;
}

}  // namespace tivel::backup_detail
