#include "backup/restore.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "backup/backups.hpp"
#include "backup/files.hpp"
#include "sqlite/database.hpp"
#include "store/config.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tivel {

using backup_detail::JoinPath;
using backup_detail::TempTree;
using backup_detail::UniqueFd;

namespace {

constexpr std::string_view kDbName = "tivel.db";
// SQLite's write-ahead log of a database, and the log's shared index.
constexpr const char* kLogSuffix = "-wal";
constexpr const char* kLogIndexSuffix = "-shm";
constexpr std::string_view kConfigName = "config.json";
constexpr std::string_view kPosterPrefix = "posters/";

const char* const kInvalidArchive = "archivo de backup inválido";
const char* const kEntryRefused = "entrada de backup no permitida";
// Bounds of values the store never measures itself: a path the kernel
// would take, and anything else.
constexpr std::size_t kMaxStoredPath = 4096;
constexpr std::size_t kMaxStoredValue = 64 * 1024;

const char* const kCodeRefused = "el backup contiene disparadores o vistas";

// Feeds libarchive's tar reader with the decompressed bytes of a gzip file
// (one or more members), never more than `limit` bytes in all: past the
// limit the tar reader sees the end of its input and reports the truncation.
class GzipSource {
 public:
  GzipSource(int fd, std::string path, std::int64_t limit) : fd_(fd), path_(std::move(path)), limit_(limit) {}
  ~GzipSource() {
    if (init_) inflateEnd(&zs_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Checks the gzip magic and sets up the decompressor.
  Result<> Start() {
    while (zs_.avail_in < 2 && !inputEof_) {
      if (auto r = Fill(); !r) return r;
    }
    if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b) return Fail("gzip: cabecera inválida");
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: no se pudo iniciar la descompresión");
    init_ = true;
    return {};
  }

  static la_ssize_t Read(struct archive* a, void* ctx, const void** buf) {
    auto* self = static_cast<GzipSource*>(ctx);
    auto r = self->Next(buf);
    if (!r) {
      archive_set_error(a, EIO, "%s", r.error().message.c_str());
      return -1;
    }
    return *r;
  }

 private:
  Result<> Fill() {
    // Keep whatever zlib has not consumed yet at the front of the buffer.
    if (zs_.avail_in > 0 && zs_.next_in != in_.data()) {
      std::memmove(in_.data(), zs_.next_in, zs_.avail_in);
    }
    zs_.next_in = in_.data();
    for (;;) {
      const ssize_t n = ::read(fd_, in_.data() + zs_.avail_in, in_.size() - zs_.avail_in);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError("read " + path_, errno));
      }
      if (n == 0) inputEof_ = true;
      zs_.avail_in += static_cast<uInt>(n);
      return {};
    }
  }

  Result<la_ssize_t> Next(const void** buf) {
    for (;;) {
      if (produced_ >= limit_) return 0;
      if (zs_.avail_in == 0 && !inputEof_) {
        if (auto r = Fill(); !r) return std::unexpected(r.error());
      }
      if (streamEnd_) {
        // A further gzip member may follow; anything else ends the data.
        if (zs_.avail_in == 0 && inputEof_) return 0;
        if (zs_.avail_in == 0) continue;
        if (zs_.next_in[0] != 0x1f) return 0;
        inflateReset(&zs_);
        streamEnd_ = false;
      }
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const auto made = static_cast<std::int64_t>(out_.size() - zs_.avail_out);
      if (rc == Z_STREAM_END) {
        streamEnd_ = true;
      } else if (rc == Z_BUF_ERROR || (rc == Z_OK && made == 0)) {
        if (inputEof_ && zs_.avail_in == 0) return Fail("gzip: fin de datos inesperado");
      } else if (rc != Z_OK) {
        return Fail(std::string("gzip: ") + (zs_.msg ? zs_.msg : "datos corruptos"));
      }
      if (made > 0) {
        const std::int64_t n = std::min(made, limit_ - produced_);
        produced_ += n;
        *buf = out_.data();
        return static_cast<la_ssize_t>(n);
      }
    }
  }

  int fd_;
  std::string path_;
  std::int64_t limit_;
  std::int64_t produced_ = 0;
  z_stream zs_{};
  bool init_ = false;
  bool inputEof_ = false;
  bool streamEnd_ = false;
  std::array<unsigned char, 64 * 1024> in_{};
  std::array<unsigned char, 64 * 1024> out_{};
};

struct ArchiveReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error{text ? text : "error de lectura tar"};
}

// The three name forms an archive may hold: "tivel.db", "config.json" and
// "posters/<file name>". "." and ".." are not file names.
bool AllowedName(std::string_view name) {
  if (name == kDbName || name == kConfigName) return true;
  if (!name.starts_with(kPosterPrefix)) return false;
  const std::string_view file = name.substr(kPosterPrefix.size());
  return !file.empty() && file.find('/') == std::string_view::npos && file != "." && file != "..";
}

// Creates the staged file for an accepted entry name, relative to the
// staging directory's descriptor so nothing can escape it.
Result<UniqueFd> CreateStaged(int stageFd, const std::string& stagePath, std::string_view name) {
  int dirFd = stageFd;
  UniqueFd posters;
  std::string file(name);
  if (name.starts_with(kPosterPrefix)) {
    if (::mkdirat(stageFd, "posters", 0700) != 0 && errno != EEXIST) {
      return std::unexpected(SysError("mkdir " + JoinPath(stagePath, "posters"), errno));
    }
    posters = UniqueFd(::openat(stageFd, "posters", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!posters) return std::unexpected(SysError("open " + JoinPath(stagePath, "posters"), errno));
    dirFd = posters.Get();
    file = std::string(name.substr(kPosterPrefix.size()));
  }
  UniqueFd fd(::openat(dirFd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(SysError("open " + JoinPath(stagePath, name), errno));
  return fd;
}

// Unpacks the archive into the staging directory; returns the entry names.
Result<std::set<std::string>> Unpack(const std::string& archivePath, const std::string& stagePath,
                                     const RestoreOptions& options) {
  UniqueFd in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(SysError("open " + archivePath, errno));
  UniqueFd stage(::open(stagePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stage) return std::unexpected(SysError("open " + stagePath, errno));

  GzipSource source(in.Get(), archivePath, options.maxDecompressed);
  if (auto r = source.Start(); !r) return std::unexpected(r.error());
  std::unique_ptr<struct archive, ArchiveReaderDeleter> a(archive_read_new());
  if (!a) return Fail("no se pudo crear el lector tar");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &source, nullptr, GzipSource::Read, nullptr) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a.get()));
  }

  std::set<std::string> names;  // every entry, to refuse a name given twice
  std::set<std::string> seen;   // the entries staged
  std::int64_t declared = 0;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(ArchiveError(a.get()));

    const std::int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    const char* raw = archive_entry_pathname(e);
    if (!raw) raw = archive_entry_pathname_utf8(e);
    const std::string name = raw ? raw : "";
    const bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                         archive_entry_symlink(e) == nullptr && archive_entry_sparse_count(e) == 0;
    if (size < 0 || size > options.maxDeclared - declared || !regular || names.contains(name)) {
      return Fail(kInvalidArchive);
    }
    declared += size;
    if (!AllowedName(name)) return Fail(kEntryRefused);
    if (!names.insert(name).second) return Fail(kInvalidArchive);
    // Only the service's own posters come back; whatever else an archive
    // carries below posters/ is read past and left out.
    if (name.starts_with(kPosterPrefix) &&
        !backup_detail::ArchivedPoster(std::string_view(name).substr(kPosterPrefix.size()), size)) {
      continue;
    }
    seen.insert(name);

    auto out = CreateStaged(stage.Get(), stagePath, name);
    if (!out) return std::unexpected(out.error());
    const std::string outPath = JoinPath(stagePath, name);
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(ArchiveError(a.get()));
      if (n == 0) break;
      if (auto r = sys::WriteAll(out->Get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), "write " + outPath);
          !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = out->Close("close " + outPath); !r) return std::unexpected(r.error());
  }
  if (!seen.contains(std::string(kDbName)) || !seen.contains(std::string(kConfigName))) {
    return Fail("backup incompleto");
  }
  return seen;
}

// Whether `value` decodes as a settings record that a save through the API
// would have accepted: an object whose known keys (any letter case) carry
// values of the right types and within their ranges. Unknown keys are
// ignored, as when the service reads the row.
bool DecodableSettings(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  const json::Value known = ToJson(DefaultSettings("/"));
  nlohmann::json filtered = nlohmann::json::object();
  for (const auto& [key, v] : value.items()) {
    const std::string lower = AsciiLower(key);
    for (const auto& [k, _] : known.items()) {
      if (AsciiLower(k) == lower) {
        filtered[key] = v;
        break;
      }
    }
  }
  Settings s = DefaultSettings("/");
  return DecodeSettings(filtered, s, true).has_value() && ValidateSettings(s).has_value();
}

// Runs `sql` and reports whether it could be run at all (its first step).
bool CanRun(sqlite::Database& db, std::string_view sql) {
  auto st = db.Prepare(sql);
  return st && st->Step().has_value();
}

// Every row the statement yields, its columns joined with tabs.
Result<std::vector<std::string>> Rows(sqlite::Database& db, std::string_view sql, std::string_view arg = {}) {
  auto st = db.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (!arg.empty()) st->Bind(1, arg);
  std::vector<std::string> out;
  auto walked = st->ForEachRow([&] {
    std::string row;
    for (int i = 0; i < st->Columns(); ++i) {
      if (i > 0) row += '\t';
      row += st->IsNull(i) ? std::string("\x01null") : st->Text(i);
    }
    out.push_back(std::move(row));
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// What a database is made of, in a form two databases can be compared by:
// each table, index and other object by type and name, each table's
// columns (type, constraints, default, key, hidden), foreign keys and
// indexes, and each index's columns. Columns are sorted: one a migration
// added at the end reads the same as one created in place.
Result<std::vector<std::string>> Shape(sqlite::Database& db) {
  auto objects = Rows(db, "SELECT type,name,tbl_name FROM sqlite_master ORDER BY type,name");
  if (!objects) return objects;
  std::vector<std::string> out;
  for (const auto& object : *objects) {
    out.push_back(object);
    const auto tab = object.find('\t');
    const std::string type = object.substr(0, tab);
    const std::string name = object.substr(tab + 1, object.find('\t', tab + 1) - tab - 1);
    std::vector<std::string_view> queries;
    if (type == "table") {
      queries = {"SELECT 'column',name,type,\"notnull\",dflt_value,pk,hidden FROM pragma_table_xinfo(?)",
                 "SELECT 'reference',\"table\",\"from\",\"to\",on_update,on_delete,match FROM pragma_foreign_key_list(?)",
                 "SELECT 'index',name,\"unique\",origin,partial FROM pragma_index_list(?)"};
    } else if (type == "index") {
      queries = {"SELECT 'key',seqno,cid,name,\"desc\",coll,key FROM pragma_index_xinfo(?)"};
    }
    for (auto sql : queries) {
      auto rows = Rows(db, sql, name);
      if (!rows) return rows;
      std::sort(rows->begin(), rows->end());
      for (auto& r : *rows) out.push_back(name + '\t' + r);
    }
  }
  return out;
}

// What of a database can run: its triggers and views, each by type, name,
// table and the statement that made it.
Result<std::vector<std::string>> Code(sqlite::Database& db) {
  return Rows(db, "SELECT type,name,tbl_name,sql FROM sqlite_master WHERE type NOT IN ('table','index') "
                  "ORDER BY type,name");
}

// An empty database of this version: its shape, what the archive's must be
// once the store has brought it up to this version, and its code, the only
// triggers and views an archive may hold.
struct OurSchema {
  std::vector<std::string> shape, code;
};
Result<OurSchema> Ours() {
  auto db = sqlite::Database::Open(":memory:");
  if (!db) return std::unexpected(db.error());
  if (auto r = store::ApplySchema(*db); !r) return std::unexpected(r.error());
  auto shape = Shape(*db);
  if (!shape) return std::unexpected(shape.error());
  auto code = Code(*db);
  if (!code) return std::unexpected(code.error());
  return OurSchema{std::move(*shape), std::move(*code)};
}

// Whether any value of the archive's database is longer than the store
// would ever have written there. Values are measured in bytes, whatever
// their type.
Result<bool> Oversized(sqlite::Database& db) {
  struct Bound {
    std::string_view table, column;
    std::size_t bytes;
  };
  static constexpr Bound kBounds[] = {
      {"events", "message", kMaxEventMessage}, {"events", "kind", 64},
      {"events", "at", 64},                    {"channels", "name", kMaxChannelName},
      {"channels", "category", kMaxCategoryName}, {"channels", "mode", 64},
      {"channels", "playout", 64},             {"categories", "name", kMaxCategoryName},
      {"videos", "path", kMaxStoredPath},      {"channels", "poster", kMaxStoredPath},
      {"users", "username", 256},              {"users", "password", 256},
  };
  auto columns = Rows(db, "SELECT m.name,c.name FROM sqlite_master m, pragma_table_info(m.name) c "
                          "WHERE m.type='table' AND m.name NOT LIKE 'sqlite_%'");
  if (!columns) return std::unexpected(columns.error());
  for (const auto& entry : *columns) {
    const auto tab = entry.find('\t');
    const std::string table = entry.substr(0, tab), column = entry.substr(tab + 1);
    std::size_t bound = kMaxStoredValue;
    for (const auto& b : kBounds) {
      if (b.table == table && b.column == column) bound = b.bytes;
    }
    const std::string sql = "SELECT 1 FROM \"" + table + "\" WHERE length(CAST(\"" + column +
                            "\" AS BLOB)) > ? LIMIT 1";
    auto found = db.QueryInt(sql, static_cast<std::int64_t>(bound));
    if (!found) return std::unexpected(found.error());
    if (found->has_value()) return true;
  }
  auto longest = db.QueryInt("SELECT 1 FROM videos GROUP BY channel_id HAVING count(*) > ? LIMIT 1",
                             static_cast<std::int64_t>(kMaxPlaylist));
  if (!longest) return std::unexpected(longest.error());
  return longest->has_value();
}

// The archive's database is not the store's connection but a file to judge
// before it replaces ours, so it is read here with statements of its own.
// Nothing in it may run later: a trigger or a view is refused outright, and
// once the store's own schema has brought it up to this version (an archive
// of an earlier version is migrated in the stage) its shape must be exactly
// that of an empty database of this version. The probes name, table by
// table, the columns each schema version the store has written holds
// (src/store/schema.cpp).
Result<> ValidateDatabase(const std::string& path) {
  auto db = sqlite::Database::Open(path);
  if (!db) return std::unexpected(db.error());
  {
    auto st = db->Prepare("PRAGMA integrity_check");
    if (!st) return Fail("SQLite corrupto");
    auto row = st->Step();
    if (!row || !*row || st->IsNull(0) || st->Text(0) != "ok") return Fail("SQLite corrupto");
  }
  std::string version;
  auto ours = Ours();
  if (!ours) return std::unexpected(ours.error());
  {
    // Nothing in it may run later but what this version writes itself: a
    // trigger or a view is admitted only word for word as ours.
    auto code = Code(*db);
    if (!code) return Fail("SQLite corrupto");
    for (const auto& c : *code)
      if (std::ranges::find(ours->code, c) == ours->code.end()) return Fail(kCodeRefused);
  }
  {
    // The version an empty database of this version starts with.
    auto mem = sqlite::Database::Open(":memory:");
    if (!mem) return std::unexpected(mem.error());
    if (auto r = store::ApplySchema(*mem); !r) return std::unexpected(r.error());
    auto current = mem->QueryInt("SELECT version FROM meta");
    auto st = db->Prepare("SELECT version FROM meta");
    if (!st || !current || !*current) return Fail("esquema incompatible");
    auto row = st->Step();
    if (!row || !*row || st->IsNull(0)) return Fail("esquema incompatible");
    const std::string text = st->Text(0);
    const std::int64_t number = st->Int64(0);
    if (text != std::to_string(number) || number < 1 || number > **current || st->Step().value_or(true)) {
      return Fail("esquema incompatible");
    }
    version = text;
  }
  static constexpr std::string_view kProbes[] = {
      "SELECT id,username,password FROM users LIMIT 0",
      "SELECT token,csrf,expires FROM sessions LIMIT 0",
      "SELECT id,name,category,poster,mode,desired FROM channels LIMIT 0",
      "SELECT id,channel_id,path,duration,position,failures,bad FROM videos LIMIT 0",
      "SELECT id,name,position FROM categories LIMIT 0",
      "SELECT id,at,channel_id,kind,message FROM events LIMIT 0",
      "SELECT id,json FROM settings LIMIT 0",
  };
  static constexpr std::string_view kProbes2[] = {
      "SELECT playout,anchor,number,sources,play_order FROM channels LIMIT 0",
      "SELECT missing,reason FROM videos LIMIT 0",
      "SELECT path,size,mtime,duration,sidecars,show,season,episode,episode_last,title,year,plot,genres,rating,"
      "artwork FROM media LIMIT 0",
  };
  static constexpr std::string_view kProbes3[] = {
      "SELECT profile,languages,subtitles,loudness,logo FROM channels LIMIT 0",
      "SELECT path,size,mtime,lufs FROM loudness LIMIT 0",
  };
  for (auto sql : kProbes2) {
    if (version != "1" && !CanRun(*db, sql)) return Fail("esquema de backup incompleto");
  }
  for (auto sql : kProbes3) {
    if (version != "1" && version != "2" && !CanRun(*db, sql)) return Fail("esquema de backup incompleto");
  }
  for (auto sql : kProbes) {
    if (!CanRun(*db, sql)) return Fail("esquema de backup incompleto");
  }
  if (sqlite3_db_readonly(db->Handle(), "main") != 0) return Fail("SQLite corrupto");
  // Brought up to this version, as the store would on opening it.
  if (auto r = store::ApplySchema(*db); !r) return Fail("no se pudo migrar el backup: " + r.error().message);
  auto theirs = Shape(*db);
  if (!theirs || *theirs != ours->shape) return Fail("esquema incompatible");
  auto oversized = Oversized(*db);
  if (!oversized) return std::unexpected(oversized.error());
  if (*oversized) return Fail("datos demasiado grandes en backup");
  {
    auto st = db->Prepare("SELECT json FROM settings WHERE id=1");
    if (!st) return Fail("settings inválidos");
    auto row = st->Step();
    if (!row || !*row || st->IsNull(0)) return Fail("settings inválidos");
    auto value = json::ParseStrict(st->Text(0));
    if (!value || !DecodableSettings(*value)) return Fail("settings inválidos");
  }
  {
    auto st = db->Prepare("PRAGMA foreign_key_check");
    if (!st) return std::unexpected(st.error());
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) return Fail("referencias inválidas en backup");
  }
  // No login survives a restore: a database that keeps its sessions is
  // refused before anything is swapped.
  (void)db->Exec("DELETE FROM sessions");
  if (auto left = db->QueryInt("SELECT count(*) FROM sessions"); !left || left->value_or(-1) != 0) {
    return Fail("SQLite corrupto");
  }
  (void)db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// "YYYYMMDDTHHMMSS.nnnnnnnnn" in local time.
std::string LocalStamp(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const time_t tt = Clock::to_time_t(secs);
  struct tm lt{};
  localtime_r(&tt, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lld", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<long long>(nanos));
  return buf;
}

void SyncDir(const std::string& dir) {
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.Get());
}

}  // namespace

Result<> Restore(const std::string& dataDir, const std::string& archive, const RestoreOptions& options) {
  const auto rename = options.rename ? options.rename : [](const char* from, const char* to) {
    return ::rename(from, to);
  };
  auto stage = TempTree::Make(dataDir, "restore-stage-");
  if (!stage) return std::unexpected(stage.error());
  auto seen = Unpack(archive, stage->Path(), options);
  if (!seen) return std::unexpected(seen.error());

  auto cfg = LoadConfig(stage->Path());
  if (!cfg) return std::unexpected(cfg.error());
  // The whole file system as the media tree would put every file of the
  // machine within the panel's reach, which init never sets up.
  if (std::filesystem::path(cfg->MediaRoot).lexically_normal() == "/") return Fail("configuración inválida");
  if (auto r = ValidateDatabase(JoinPath(stage->Path(), kDbName)); !r) return r;

  const std::string liveDb = JoinPath(dataDir, kDbName);
  if (Exists(liveDb)) {
    // Brings the committed data of the current database into its main file.
    // A database too damaged for that, the usual reason to restore, is kept
    // as it is in the before-restore copy.
    if (auto db = sqlite::Database::Open(liveDb, 0); db) (void)db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  const std::string before = JoinPath(dataDir, "before-restore-" + LocalStamp(Clock::now()));
  if (::mkdir(before.c_str(), 0700) != 0) return std::unexpected(SysError("mkdir " + before, errno));
  std::vector<std::string_view> saved;
  for (auto name : {kDbName, kConfigName}) {
    const std::string current = JoinPath(dataDir, name);
    if (!Exists(current)) continue;
    if (auto r = copyBackupFile(current, JoinPath(before, name)); !r) return r;
    saved.push_back(name);
  }
  // A log the checkpoint could not empty (a damaged database) holds the
  // latest commits: the copy kept aside is whole only with it.
  const std::string log = liveDb + kLogSuffix;
  const std::string savedLog = JoinPath(before, std::string(kDbName) + kLogSuffix);
  bool logSaved = false;
  if (struct stat st {}; ::stat(log.c_str(), &st) == 0 && st.st_size > 0) {
    if (auto r = copyBackupFile(log, savedLog); !r) return r;
    logSaved = true;
  }
  SyncDir(before);

  // The replaced database's log and its index go before the restored
  // database takes its name, and for good (the directory synced): SQLite
  // replays whatever log lies beside a database when it opens it, so a
  // crash between the two steps would otherwise write the old log's pages
  // into the restored database.
  for (const char* suffix : {kLogSuffix, kLogIndexSuffix}) ::unlink((liveDb + suffix).c_str());
  SyncDir(dataDir);

  std::vector<std::string_view> placed;
  for (auto name : {kDbName, kConfigName}) {
    const std::string from = JoinPath(stage->Path(), name);
    const std::string to = JoinPath(dataDir, name);
    if (rename(from.c_str(), to.c_str()) != 0) {
      const Error cause = SysError("rename " + from + " " + to, errno);
      for (auto s : saved) (void)rename(JoinPath(before, s).c_str(), JoinPath(dataDir, s).c_str());
      // The old database is whole again only with the log it had.
      if (logSaved) (void)rename(savedLog.c_str(), log.c_str());
      // A file that had no previous version must not stay either, or the
      // directory would mix the restored state with the old one.
      for (auto p : placed) {
        if (std::find(saved.begin(), saved.end(), p) == saved.end()) ::unlink(JoinPath(dataDir, p).c_str());
      }
      SyncDir(dataDir);
      return std::unexpected(cause.Wrap("restauración revertida: "));
    }
    placed.push_back(name);
  }

  const std::string posters = JoinPath(dataDir, "posters");
  for (const auto& name : *seen) {
    if (!name.starts_with(kPosterPrefix)) continue;
    ::mkdir(posters.c_str(), 0700);
    (void)rename(JoinPath(stage->Path(), name).c_str(), JoinPath(posters, name.substr(kPosterPrefix.size())).c_str());
  }
  SyncDir(posters);
  SyncDir(dataDir);
  return {};
}

}  // namespace tivel
