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

#include "api/service.hpp"
#include "backup/backups.hpp"
#include "backup/commands.hpp"
#include "cli/init.hpp"
#include "cli/options.hpp"
#include "store/store.hpp"
#include "sys/flock.hpp"
#include "sys/fs.hpp"
#include "util/log.hpp"
#include "util/version.hpp"

namespace tivel {

namespace {

Result<> Dispatch(const Options& o) {
  if (auto r = sys::MakeDirs(o.Data); !r) return r;
  // <data>/service.lock, held for the life of the command: one service or
  // offline command per data directory. The file is never deleted.
  std::optional<sys::FileLock> lock;
  if (o.Command != "backup") {
    auto l = sys::FileLock::Take(sys::JoinPath(o.Data, "service.lock"), "otra instancia está activa");
    if (!l) return std::unexpected(l.error());
    lock.emplace(std::move(*l));
  }
  // <data>/restore.lock: a backup runs beside the service, but never while
  // a restore replaces the database under it (its reading would keep the
  // old database's log alive, to be replayed onto the restored one). Shared
  // by backups, exclusive for a restore.
  std::optional<sys::FileLock> restoring;
  if (o.Command == "backup" || o.Command == "restore") {
    const bool restore = o.Command == "restore";
    auto l = sys::FileLock::Take(sys::JoinPath(o.Data, "restore.lock"),
                                 restore ? "hay una copia de seguridad en curso" : "hay una restauración en curso",
                                 restore ? sys::FileLock::Mode::Exclusive : sys::FileLock::Mode::Shared);
    if (!l) return std::unexpected(l.error());
    restoring.emplace(std::move(*l));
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
    std::printf("%s\n", std::string(tivel::kVersion).c_str());
    return 0;
  }
  auto result = tivel::Dispatch(options);
  if (!result) {
    tivel::LogLine(result.error().message);
    return 1;
  }
  return 0;
}
