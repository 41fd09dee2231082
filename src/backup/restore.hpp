#pragma once
// The offline restore of a data directory from a backup archive.
#include <cstdint>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace tivel {

struct RestoreOptions {
  // At most this many bytes of decompressed tar stream are read.
  std::int64_t maxDecompressed = std::int64_t{2} * 1024 * 1024 * 1024;
  // The sizes declared by the entries may add up to at most this.
  std::int64_t maxDeclared = std::int64_t{1} * 1024 * 1024 * 1024;
  // Puts a staged file in place (rename(2) semantics: 0 or -1 with errno).
  // Tests replace it to make the swap fail half-way.
  std::function<int(const char* from, const char* to)> rename;
};

// Replaces the database, config.json and posters of `dataDir` with those of
// the archive at `archive`. The archive is unpacked into a private staging
// directory inside `dataDir` (nothing is ever written outside it, whatever
// the archive holds) and validated before anything in `dataDir` changes; the
// current database (as it is when it is too damaged to be checkpointed) and
// configuration are copied into a new "before-restore-<local stamp>"
// directory first, and a failed swap puts them back ("restauración
// revertida: <cause>"). Sessions of the restored database are deleted; a
// database that would keep them (one SQLite opens read-only, or a trigger
// that skips the delete) is refused as "SQLite corrupto". Must run while no
// service uses `dataDir` (the caller holds the instance lock).
Result<> Restore(const std::string& dataDir, const std::string& archive, const RestoreOptions& options = {});

}  // namespace tivel
