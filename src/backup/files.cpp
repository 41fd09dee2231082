#include "backup/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "store/settings.hpp"
#include "sys/flock.hpp"
#include "tmdb/tmdb.hpp"

namespace tivel::backup_detail {

Result<TempTree> TempTree::Make(const std::string& parent, const std::string& prefix) {
  std::string templ = JoinPath(parent, prefix + "XXXXXX");
  // mkdtemp creates the directory with mode 0700 and a unique random suffix.
  if (!::mkdtemp(templ.data())) return std::unexpected(SysError("mkdir " + templ, errno));
  UniqueFd lock(::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Result<> locked;
  if (!lock) {
    locked = std::unexpected(SysError("open " + templ, errno));
  } else {
    locked = sys::LockExclusive(lock.Get(), "lock " + templ);
  }
  if (!locked) {
    // Still empty; a cleaner that took it for abandoned in the instant
    // before the lock may be removing it as well.
    ::rmdir(templ.c_str());
    return std::unexpected(locked.error());
  }
  return TempTree(std::move(templ), std::move(lock));
}

void RemoveAbandoned(const std::string& path, bool directory) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  struct stat st{};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  if (!sys::LockExclusive(fd.Get(), path)) return;  // its owner still runs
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

std::string EffectiveBackupDir(const Settings& settings, const std::string& dataDir) {
  if (settings.BackupPath.starts_with('/')) return settings.BackupPath;
  return DefaultSettings(dataDir).BackupPath;
}

bool ArchivedPoster(std::string_view name, std::int64_t size) {
  return tmdb::ValidPosterFile(name) && size >= 0 && size <= kMaxPosterBytes;
}

}  // namespace tivel::backup_detail
