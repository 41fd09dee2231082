#pragma once
// File-system helpers shared by the backup, restore and import code. Not part
// of the public interface of the concern.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sys/fs.hpp"
#include "sys/unique_fd.hpp"
#include "util/error.hpp"

namespace tivel::backup_detail {

using sys::JoinPath;
using sys::UniqueFd;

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

// Removes `path` (a directory tree when `directory`, else a file) unless
// another process or object still holds its flock; a symbolic link is never
// followed. Errors are ignored.
void RemoveAbandoned(const std::string& path, bool directory);

// The largest poster an archive carries or a restore takes back.
inline constexpr std::int64_t kMaxPosterBytes = 10 * 1024 * 1024;
// Whether a file of `posters/` named `name` and `size` bytes long is a
// poster that archives carry: a stored poster's name and at most
// kMaxPosterBytes. Anything else in that folder is not the service's.
bool ArchivedPoster(std::string_view name, std::int64_t size);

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
