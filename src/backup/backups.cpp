/*
 * Makes, lists, prunes and schedules gzip-compressed tar archives of the database, the
 * configuration and the posters. Create works under a mutex: it puts a database copy in a stage
 * directory, streams everything through libarchive into a ".partial" file, renames that once it is
 * synced, and then deletes the archives beyond the number to keep. Schedule runs Tick at a steady
 * pace, and Tick asks Next whether a backup is due. That answer rests on the modification time of
 * the newest archive in the backup directory, not on a separate record. The functions at the end
 * find leftovers of interrupted work, resolve archive names and copy archives.
 */
#include "backup/backups.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <memory>

#include "backup/files.hpp"
#include "sys/flock.hpp"
#include "store/config.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "util/scope_guard.hpp"

namespace tivel {

using backup_detail::JoinPath;
using backup_detail::TempTree;
using backup_detail::UniqueFd;

namespace {

constexpr std::int64_t kMaxEvents = 20000;

TimePoint FromTimespec(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                               std::chrono::nanoseconds(ts.tv_nsec)));
}

// `t` moved by `days` calendar days in local time, keeping the wall-clock
// time of day. mktime normalises the day overflow and picks the offset in
// force on the resulting date, so the hour stays put across DST changes.
TimePoint AddLocalDays(TimePoint t, int days, std::optional<int> hour = std::nullopt) {
  // Rounding down, not towards zero, keeps the fraction non-negative even for times before the
  // epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const time_t tt = Clock::to_time_t(secs);
  struct tm lt{};
  localtime_r(&tt, &lt);
  auto frac = t - secs;
  if (hour) {
    lt.tm_hour = *hour;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    frac = Clock::duration::zero();
  }
  // The day may leave the month's range in either direction: 30 January plus 3 days is set as 33
  // January, which mktime turns into 2 February. Tick passes negative days to go back.
  lt.tm_mday += days;
  // With -1, mktime works out for itself whether summer time applies. Keeping the flag of the
  // starting date would move the hour by one when the two dates lie on different sides of a
  // change.
  lt.tm_isdst = -1;
  return Clock::from_time_t(mktime(&lt)) + frac;
}

// The local date of `base` plus `addDays` days, at `hour`:00:00.000.
TimePoint LocalDayAt(TimePoint base, int hour, int addDays) { return AddLocalDays(base, addDays, hour); }

// A file still being written ends in ".tar.gz.partial" and so fails this test, which keeps
// unfinished archives out of List and therefore out of pruning.
bool IsArchiveName(std::string_view name) {
  return name.starts_with("tivel-") && name.ends_with(".tar.gz");
}

// Owns a libarchive writer.
struct ArchiveWriterDeleter {
  // Freeing a writer that was not closed also closes it, which can still call the write callback.
  // The sink and its descriptor must therefore outlive the writer, on error paths too.
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriterDeleter>;

Error ArchiveError(struct archive* a) {
  // libarchive returns null when it has no error text, and a string cannot be built from null.
  const char* text = archive_error_string(a);
  return Error{text ? text : "error de archivo tar"};
}

// What the write callback needs: a borrowed descriptor, which it does not close, and a path used
// only in error messages.
struct SinkContext {
  int fd;
  std::string path;
};

la_ssize_t WriteToFile(struct archive* a, void* ctx, const void* buf, size_t n) {
  auto* sink = static_cast<SinkContext*>(ctx);
  if (auto r = sys::WriteAll(sink->fd, std::string_view(static_cast<const char*>(buf), n), "write " + sink->path); !r) {
    // The reason is stored in the archive object, so the libarchive call that fails because of the
    // -1 can be reported through ArchiveError with the real cause. The "%s" keeps a percent sign
    // in a path from being read as a format.
    archive_set_error(a, EIO, "%s", r.error().message.c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Writes one regular-file entry of `size` bytes read from `fd`. The header
// carries mode 0600, owner and group 0 and no names.
Result<> WriteEntry(struct archive* a, const std::string& name, int fd, const std::string& sourcePath,
                    std::int64_t size, time_t mtime) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  // Warnings are negative too but do not stop the entry; only codes below ARCHIVE_WARN, failed or
  // fatal, count as errors.
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return std::unexpected(ArchiveError(a));

  std::array<char, 64 * 1024> buf;
  std::int64_t left = size;
  while (left > 0) {
    // Limiting each read to what is left keeps the data within the declared size. With full reads,
    // 150000 bytes are taken as 65536, 65536 and 18928.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read " + sourcePath, errno));
    }
    // A file that shrank after its size was read cannot be archived as
    // declared; one that grew is cut at the declared size.
    if (n == 0) return Fail("read " + sourcePath + ": el archivo cambió durante la copia");
    if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) < 0) return std::unexpected(ArchiveError(a));
    left -= n;
  }
  if (archive_write_finish_entry(a) < ARCHIVE_WARN) return std::unexpected(ArchiveError(a));
  return {};
}

// Archives a file that must be there ("tivel.db", "config.json").
Result<> WriteRequired(struct archive* a, const std::string& name, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open " + path, errno));
  struct stat st{};
  // The size comes from the open descriptor, so it belongs to the very file that is read next,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(SysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": no es un archivo regular");
  // Required files are stamped with the current time, while posters get time 0.
  return WriteEntry(a, name, fd.Get(), path, st.st_size, ::time(nullptr));
}

// Archives the regular files lying directly in `dir` of at most 10 MiB, in
// byte order of their names; anything unreadable is left out.
Result<> WritePosters(struct archive* a, const std::string& dir) {
  // Names are gathered and sorted first because readdir promises no order. A directory that cannot
  // be opened leaves the list empty, and the backup goes on without posters.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = JoinPath(dir, name);
    struct stat st{};
    // lstat does not follow links, so a symbolic link is not a regular file here and is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !backup_detail::ArchivedPoster(name, st.st_size))
      continue;
    // The file may have changed since lstat: O_NOFOLLOW refuses a link now in its place, and
    // O_NONBLOCK keeps the open from hanging on a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    // Once a poster is open, a failure is no longer skipped: its header may already be in the
    // stream, so the whole archive is given up.
    if (auto r = WriteEntry(a, "posters/" + name, fd.Get(), path, st.st_size, 0); !r) return r;
  }
  return {};
}

}  // namespace

// The name is in UTC with fixed-width fields and nine digits of fraction, so half a second shows
// as ".500000000". Names therefore sort as text in order of time, and a summer-time change does
// not repeat an hour.
std::string ArchiveName(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const time_t tt = Clock::to_time_t(secs);
  struct tm ut{};
  gmtime_r(&tt, &ut);
  char buf[64];
  std::snprintf(buf, sizeof buf, "tivel-%04d%02d%02dT%02d%02d%02d.%09lldZ.tar.gz", ut.tm_year + 1900, ut.tm_mon + 1,
                ut.tm_mday, ut.tm_hour, ut.tm_min, ut.tm_sec, static_cast<long long>(nanos));
  return buf;
}

// The default TimePoint means that no backup is planned. The interval counts calendar days, not
// hours: with hour 3 and interval 2, a newest archive made on the 10th at 14:30 gives the 12th at
// 03:00. With no archive the answer is today at the hour, which may already have passed and is
// then due at once.
TimePoint NextBackupTime(bool enabled, int hour, int intervalDays, std::optional<TimePoint> newest, TimePoint now) {
  if (!enabled) return TimePoint{};
  hour = std::clamp(hour, 0, 23);
  intervalDays = std::clamp(intervalDays, 1, 365);
  if (!newest) return LocalDayAt(now, hour, 0);
  return LocalDayAt(*newest, hour, intervalDays);
}

Backups::Backups(Store& store) : store_(store) {}

Result<std::string> Backups::Create() {
  std::lock_guard lock(mu_);
  // Read once, so the directory and the number to keep used below come from the same settings.
  const Settings settings = store_.GetSettings();
  const std::string dir = backup_detail::EffectiveBackupDir(settings, store_.Data());
  if (auto r = sys::MakeDirs(dir); !r) return std::unexpected(r.error());

  auto stage = TempTree::Make(store_.Data(), "backup-stage-");
  if (!stage) return std::unexpected(stage.error());
  const std::string dbCopy = JoinPath(stage->Path(), "tivel.db");
  // The copy holds the password hashes: it is made private before SQLite
  // fills it (VACUUM INTO takes an empty file).
  if (UniqueFd f(::open(dbCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)); !f) {
    return std::unexpected(SysError("open " + dbCopy, errno));
  }
  if (auto r = store_.VacuumInto(dbCopy); !r) return std::unexpected(r.error());

  // The time in the name is taken after the database copy is done, so it is slightly later than
  // the state that the archive holds.
  const std::string name = ArchiveName(Clock::now());
  const std::string finalPath = JoinPath(dir, name);
  const std::string partial = finalPath + ".partial";
  // O_EXCL makes the open fail if the partial file already exists. The guard that unlinks it is
  // set up only after this succeeds, so a file made by someone else is not removed.
  UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(SysError("open " + partial, errno));
  // From here on the partial file is ours; it goes unless it was renamed.
  // `owned` marks the file as being written, up to its rename, for the
  // cleaner of abandoned work files; a second descriptor keeps the flock
  // past the close of `out`. It closes after the unlink below.
  UniqueFd owned(::dup(out.Get()));
  ScopeGuard removePartial([&partial] { ::unlink(partial.c_str()); });
  if (!owned) return std::unexpected(SysError("dup " + partial, errno));
  if (auto r = sys::LockExclusive(owned.Get(), "lock " + partial); !r) return std::unexpected(r.error());

  // Declared outside the writer's block because the writer keeps a pointer to it until it is
  // freed.
  SinkContext sink{out.Get(), partial};
  {
    ArchiveWriter a(archive_write_new());
    if (!a) return Fail("no se pudo crear el escritor tar");
    // The restricted pax format adds extended headers only where plain ones do not suffice, and a
    // last block of 1 byte means that the output is not padded to a full block.
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &sink, nullptr, WriteToFile, nullptr) != ARCHIVE_OK) {
      return std::unexpected(ArchiveError(a.get()));
    }
    if (auto r = WriteRequired(a.get(), "tivel.db", dbCopy); !r) return std::unexpected(r.error());
    if (auto r = WriteRequired(a.get(), "config.json", JoinPath(store_.Data(), "config.json")); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = WritePosters(a.get(), JoinPath(store_.Data(), "posters")); !r) return std::unexpected(r.error());
    // Closing writes the end of the archive and the rest of the compressed stream. It is done
    // explicitly because the deleter would drop an error from it.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(ArchiveError(a.get()));
  }
  // The order matters: contents are synced and the descriptor closed before the rename, so the
  // final name does not appear on an archive whose data had not reached the disk.
  if (::fsync(out.Get()) != 0) return std::unexpected(SysError("sync " + partial, errno));
  if (auto r = out.Close("close " + partial); !r) return std::unexpected(r.error());
  if (::rename(partial.c_str(), finalPath.c_str()) != 0) {
    return std::unexpected(SysError("rename " + partial + " " + finalPath, errno));
  }
  // The partial name no longer exists after the rename, so there is nothing left for the guard to
  // remove.
  removePartial.Dismiss();
  // Make the new name itself durable; an error here changes nothing for the
  // caller, the archive is complete.
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.Get());

  // List is called with the mutex held, so it must not take that mutex itself. It gives the newest
  // first: with 10 archives and 7 to keep, indexes 7 to 9 go, and the new archive counts among the
  // 10. A failure to list or delete does not fail the backup, since the archive is already in
  // place.
  auto list = List();
  const auto keep = static_cast<std::size_t>(std::clamp(settings.BackupKeep, 1, 100));
  for (std::size_t i = keep; list && i < list->size(); ++i) ::unlink(JoinPath(dir, (*list)[i].Name).c_str());

  store_.Event(0, EventKind::Backup, name);
  return name;
}

// A directory that cannot be opened gives an empty list, not an error, and Next takes that as no
// backup made yet.
Result<std::vector<BackupInfo>> Backups::List() {
  std::vector<BackupInfo> out;
  const std::string dir = backup_detail::EffectiveBackupDir(store_.GetSettings(), store_.Data());
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::pair<struct timespec, BackupInfo>> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!IsArchiveName(name)) continue;
    struct stat st{};
    // An entry that vanished after readdir returned it is skipped, as are directories. A symbolic
    // link is listed with its own size and time, not those of its target.
    if (::lstat(JoinPath(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back({st.st_mtim, BackupInfo{std::string(name), st.st_size, FromTimespec(st.st_mtim)}});
  }
  ::closedir(d);
  // Newest first, which both Next and the pruning in Create rely on. Comparing the raw seconds and
  // nanoseconds avoids any rounding by the clock's type, and equal times keep the directory's
  // order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    return a.first.tv_nsec > b.first.tv_nsec;
  });
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

TimePoint Backups::Next() { return Next(Clock::now()); }

TimePoint Backups::Next(TimePoint now) {
  const Settings s = store_.GetSettings();
  // Leaves before List, so the directory is not read while backups are off.
  if (!s.BackupEnabled) return TimePoint{};
  std::optional<TimePoint> newest;
  // Created is the file's modification time, not the time in its name, so any archive with a
  // recent one, whoever put it there, postpones the next backup.
  if (auto list = List(); list && !list->empty()) newest = list->front().Created;
  return NextBackupTime(true, s.BackupHour, s.BackupInterval, newest, now);
}

void Backups::Tick(TimePoint now) {
  const TimePoint due = Next(now);
  // The default TimePoint has to be ruled out first: it is the epoch, so the comparison with now
  // alone would find a backup due whenever they are disabled. A failed Create adds no archive, so
  // the backup stays due and the next Tick tries again.
  if (due != TimePoint{} && now >= due) {
    if (auto r = Create(); !r) store_.Event(0, EventKind::BackupError, r.error().message);
  }

  const Settings s = store_.GetSettings();
  // This upkeep runs whether or not a backup was due or succeeded. Events are trimmed by age, from
  // 1 to 90 local days back, and by number.
  store_.TrimEvents(AddLocalDays(now, -std::clamp(s.LogDays, 1, 90)), kMaxEvents);
  const auto nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  store_.PurgeSessions(static_cast<std::int64_t>(nowSecs));
}

// Runs until a stop is requested. The first Tick comes one full period after the start, not at
// once.
void Backups::Schedule(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  // The beats follow the steady clock, so setting the system time does not disturb them, while
  // Tick gets the wall clock because backups are due at local hours.
  auto next = std::chrono::steady_clock::now() + tick_;
  for (;;) {
    {
      std::unique_lock lock(m);
      // Nothing notifies this variable and the predicate is false throughout, so the wait ends
      // only at the deadline or on a stop request. A stop that comes during Tick ends the next
      // wait immediately.
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Tick(Clock::now());
    // Counting from the previous deadline, not from now, keeps short ticks from adding drift. With
    // a period of 60 s, a Tick begun at 60 that lasts 150 s ends at 210, where the deadline of 120
    // has passed, so the next beat is set to 270.
    next += tick_;
    // Like a ticker, drop the beats that a long tick made us miss.
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + tick_;
  }
}

namespace {

// The names in `dir` that begin with `prefix` and end with `suffix`.
std::vector<std::string> NamesIn(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The strict comparison asks for at least one character between prefix and suffix, and keeps
    // the two from overlapping in a short name.
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      out.emplace_back(name);
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

void RemoveAbandonedStages(const std::string& dataDir) {
  // The first prefix is the one that Create gives to its stage directory, and the two must change
  // together. The empty suffix below accepts any ending.
  for (std::string_view prefix : {"backup-stage-", "restore-stage-"}) {
    for (const auto& name : NamesIn(dataDir, prefix, "")) backup_detail::RemoveAbandoned(JoinPath(dataDir, name), true);
  }
}

void RemoveAbandonedWorkFiles(Store& store) {
  RemoveAbandonedStages(store.Data());
  // Only the backup directory in the present settings is searched, so partial files in a directory
  // used earlier stay there.
  const std::string dir = backup_detail::EffectiveBackupDir(store.GetSettings(), store.Data());
  for (const auto& name : NamesIn(dir, "tivel-", ".tar.gz.partial")) {
    backup_detail::RemoveAbandoned(JoinPath(dir, name), false);
  }
}

Result<std::string> BackupPath(Store& store, const std::string& name) {
  // The slash test is needed besides the name's form: "tivel-/../x.tar.gz" has the right start and
  // end but would lead out of a plain file name.
  if (name.empty() || name.find('/') != std::string::npos || !IsArchiveName(name)) {
    return Fail("nombre de backup inválido");
  }
  return SafePath(backup_detail::EffectiveBackupDir(store.GetSettings(), store.Data()), name);
}

// The destination must not exist yet, because O_EXCL refuses to overwrite it. On failure this
// function leaves in place whatever it had already written there.
Result<> copyBackupFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(SysError("open " + source, errno));
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(SysError("open " + destination, errno));
  std::array<char, 64 * 1024> buf;
  Result<> result;
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Errors leave the loop instead of the function, so the close below is still reached.
      result = std::unexpected(SysError("read " + source, errno));
      break;
    }
    if (n == 0) break;
    if (auto r = sys::WriteAll(out.Get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), "write " + destination);
        !r) {
      result = r;
      break;
    }
  }
  // Syncing is tried only after a complete copy. The close runs in every case, but its error is
  // reported only if nothing failed before, so the first cause is the one returned.
  if (result && ::fsync(out.Get()) != 0) result = std::unexpected(SysError("sync " + destination, errno));
  if (auto r = out.Close("close " + destination); result && !r) result = r;
  return result;
}

}  // namespace tivel
