// Entry point: options, the command word, the data directory, the instance
// lock, the store, and dispatch to the command.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "backup/backups.hpp"
#include "backup/commands.hpp"
#include "cli/init.hpp"
#include "cli/log.hpp"
#include "cli/options.hpp"
#include "http/service.hpp"
#include "store/store.hpp"

namespace tivel {

namespace {

constexpr const char* kVersion = "1.0.4";

// <data>/service.lock held with an exclusive flock for the life of the
// command. The file is never deleted; it is unlocked, then closed.
class InstanceLock {
 public:
  static Result<InstanceLock> Take(const std::string& dataDir) {
    const std::string path = (std::filesystem::path(dataDir) / "service.lock").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SysError("open " + path, errno));
    InstanceLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      return std::unexpected(Error{"otra instancia está activa: " + ErrnoText(errno)});
    lock.locked_ = true;
    return lock;
  }
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_), locked_(o.locked_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock() {
    if (fd_ < 0) return;
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
  bool locked_ = false;
};

Result<> MakeDataDir(const std::string& dir) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(SysError("mkdir " + partial.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(SysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError("mkdir " + dir, ENOTDIR));
  return {};
}

Result<> Dispatch(const Options& o) {
  if (auto r = MakeDataDir(o.Data); !r) return r;
  std::optional<InstanceLock> lock;
  if (o.Command != "backup") {
    auto l = InstanceLock::Take(o.Data);
    if (!l) return std::unexpected(l.error());
    lock.emplace(std::move(*l));
  }
  // The restore works on the directory's files itself, before any open.
  if (o.Command == "restore") {
    RemoveAbandonedStages(o.Data);
    return RunRestoreCommand(o.Data, o.Archive);
  }

  auto store = Store::Open(o.Data);
  if (!store) return std::unexpected(store.error());
  // Closed before the lock is released (destruction order).
  std::unique_ptr<Store> s = std::move(*store);
  // What a backup or restore killed midway left: possibly hundreds of
  // megabytes, and a copy of the password hashes.
  RemoveAbandonedWorkFiles(*s);

  if (o.Command == "init") return RunInit(*s, o, stdin);
  if (o.Command == "serve") return Serve(*s, o.Data);
  if (o.Command == "backup") return RunBackupCommand(*s);
  if (o.Command == "import") return RunImportCommand(*s, o.Data, o.Source, o.Confirm);
  return Fail("comando desconocido: " + o.Command);
}

}  // namespace

}  // namespace tivel

int main(int argc, char** argv) {
  int exitCode = -1;
  const tivel::Options options = tivel::ParseOptions(argc, argv, exitCode);
  if (exitCode >= 0) return exitCode;
  if (options.Command == "version") {
    std::printf("%s\n", tivel::kVersion);
    return 0;
  }
  auto result = tivel::Dispatch(options);
  if (!result) {
    tivel::LogLine(result.error().message);
    return 1;
  }
  return 0;
}
