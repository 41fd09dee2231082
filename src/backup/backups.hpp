#pragma once
// Backup archives of the data directory: a consistent copy of the database,
// config.json and the poster images in one gzip-compressed POSIX tar file in
// the backup directory, their listing, retention and schedule.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace tivel {

class Store;

// One archive of the backup directory.
struct BackupInfo {
  std::string Name;       // file name, no directory part
  std::int64_t Size = 0;  // bytes
  TimePoint Created{};    // modification time of the file
};

class Backups {
 public:
  explicit Backups(Store& store);

  // Makes one archive now; returns its file name (not its path). Archives of
  // one process are made one at a time; a failure leaves nothing behind in
  // the backup directory. Any thread.
  Result<std::string> Create();
  // The archives in the backup directory, newest modification time first.
  // Never fails: an unreadable directory gives an empty list.
  Result<std::vector<BackupInfo>> List();
  // When the next scheduled archive is due, or the zero time (TimePoint{})
  // when scheduled backups are off. Any thread.
  TimePoint Next();
  TimePoint Next(TimePoint now);
  // Runs the 60-second schedule (due archives, event and session
  // housekeeping) until `stop` is requested. A tick already running is
  // finished first. Meant to run on a thread of its own.
  void Schedule(std::stop_token stop);
  // One tick of the schedule at `now`: makes the archive if one is due
  // (recording "backup_error" when that fails), then prunes old events and
  // expired sessions. Errors of the pruning are ignored.
  void Tick(TimePoint now);
  // Period of Schedule; tests shorten it.
  void SetTickInterval(std::chrono::milliseconds interval) { tick_ = interval; }

 private:
  Store& store_;
  std::mutex mu_;  // one archive at a time
  std::chrono::milliseconds tick_{std::chrono::seconds(60)};
};

// The schedule's arithmetic: with scheduled backups off, the zero time; with
// no archive, today (local time of `now`) at `hour`:00; otherwise the local
// date of `newest` at `hour`:00 plus `intervalDays` calendar days, so the
// wall-clock hour survives daylight-saving changes. Values outside the ranges
// that settings accept (hour 0-23, interval 1-365) are clamped into them.
TimePoint NextBackupTime(bool enabled, int hour, int intervalDays, std::optional<TimePoint> newest, TimePoint now);

// "tivel-YYYYMMDDTHHMMSS.nnnnnnnnnZ.tar.gz" for the UTC time `t`.
std::string ArchiveName(TimePoint t);

// Validates a client-supplied archive name and returns the resolved absolute
// path of that existing archive inside the backup directory: "nombre de
// backup inválido" for a name that is not "tivel-*.tar.gz" or holds a "/",
// the file-system error for a missing file, "ruta fuera de medios" when it
// resolves outside the directory.
Result<std::string> BackupPath(Store& store, const std::string& name);

// Removes what a backup or restore killed midway left behind: the
// "backup-stage-*" and "restore-stage-*" directories of `dataDir` (the
// first holds a copy of the database, password hashes included). Work files
// of a backup or restore still running, in this process or another, stay:
// their owner holds a flock on them. Errors are ignored. Any thread.
void RemoveAbandonedStages(const std::string& dataDir);
// The same, and the "tivel-*.tar.gz.partial" files of the backup directory
// of the store's settings.
void RemoveAbandonedWorkFiles(Store& store);

// Copies `source` into the new file `destination` (created exclusively, mode
// 0600) and flushes it to stable storage. Returns the first error.
Result<> copyBackupFile(const std::string& source, const std::string& destination);

}  // namespace tivel
