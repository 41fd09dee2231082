/*
 * Opens the database, brings its schema up to date and serves the settings row. Opening runs in a
 * fixed order: directories, connection, schema, file mode, then the default settings row that
 * later saves update. Each operation takes the connection lock for itself, and reading settings
 * releases it before parsing.
 */
#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "sys/fs.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

// Runs at every open, so each statement must be harmless when repeated. Foreign key enforcement is
// set per connection in SQLite, and without it deleting a channel would leave its videos behind.
// CREATE TABLE IF NOT EXISTS does not alter a table already there, so a column added to `channels`
// here also needs an entry in kLater.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS meta(version INTEGER NOT NULL);
INSERT INTO meta SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM meta);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY,
  username TEXT UNIQUE NOT NULL,
  password BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token TEXT PRIMARY KEY,
  csrf TEXT NOT NULL,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS settings(
  id INTEGER PRIMARY KEY CHECK(id=1),
  json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS categories(
  id INTEGER PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  position INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS channels(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  poster TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'copy',
  desired INTEGER NOT NULL DEFAULT 0,
  playout TEXT NOT NULL DEFAULT 'loop',
  anchor REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS videos(
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  duration REAL NOT NULL DEFAULT 0,
  position INTEGER NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  bad INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS video_order ON videos(channel_id, position);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  channel_id INTEGER,
  kind TEXT NOT NULL,
  message TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS event_date ON events(at);
)sql";

// Columns added after the first release: a database written before them
// (an old installation, an archive, a restore) gets them with their
// defaults, so every channel it holds reads as it always played.
Result<> addLaterColumns(sqlite::Database& db) {
  struct Column {
    const char* name;
    const char* definition;
  };
  // Each definition must carry a default, because SQLite refuses to add a NOT NULL column without
  // one.
  static constexpr Column kLater[] = {
      {"playout", "playout TEXT NOT NULL DEFAULT 'loop'"},
      {"anchor", "anchor REAL NOT NULL DEFAULT 0"},
  };
  std::set<std::string> present;
  {
    // SQLite has no "add column if missing", so the present names are read first. The enclosing
    // block ends this statement before ALTER TABLE runs on the same connection.
    auto st = db.Prepare("SELECT name FROM pragma_table_info('channels')");
    if (!st) return std::unexpected(st.error());
    if (auto walked = st->ForEachRow([&] { present.insert(st->Text(0)); }); !walked)
      return std::unexpected(walked.error());
  }
  for (const auto& c : kLater) {
    if (present.contains(c.name)) continue;
    if (auto r = db.Exec(std::string("ALTER TABLE channels ADD COLUMN ") + c.definition); !r) return r;
  }
  return {};
}

}  // namespace

Result<> ApplySchema(sqlite::Database& db) {
  if (auto r = db.Exec(kSchema); !r) return r;
  return addLaterColumns(db);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  const std::filesystem::path data(dataDir);
  // The data directory comes first, then its children; the database file below needs it to exist.
  for (const auto& dir : {data, data / "streams", data / "posters", data / "backups", data / "logs"}) {
    if (auto r = sys::MakeDirs(dir.string()); !r) return std::unexpected(r.error());
  }
  const std::string dbPath = (data / "tivel.db").string();
  auto db = sqlite::Database::Open(dbPath);
  if (!db) return std::unexpected(db.error());
  if (auto r = ApplySchema(*db); !r) return std::unexpected(r.error());
  (void)::chmod(dbPath.c_str(), 0600);

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Store> store(new Store(dataDir, std::move(*db)));
  const std::string defaults = json::Write(ToJson(DefaultSettings(dataDir)));
  {
    auto conn = store->Lock();
    // OR IGNORE leaves an existing row as it is, so reopening does not reset saved settings.
    if (auto r = conn->Run("INSERT OR IGNORE INTO settings(id,json) VALUES(1,?)", defaults); !r)
      return std::unexpected(r.error());
  }
  return store;
}

void Store::Close() {
  std::lock_guard lock(mu_);
  db_.Close();
}

bool Store::Healthy() {
  auto conn = Lock();
  return conn->IsOpen() && conn->QueryInt("SELECT 1").has_value();
}

// The temporary Conn lives to the end of the full expression, so the lock covers the call.
std::int64_t Store::Writes() { return Lock()->TotalChanges(); }

// Holds the connection for the whole copy, so other store operations wait until it ends.
Result<> Store::VacuumInto(const std::string& path) {
  auto conn = Lock();
  return conn->Run("VACUUM INTO ?", path);
}

// Starts from the defaults and lays the stored row over them, so each early return still gives a
// usable record. A row of {"check_interval":0} reads as an interval of 2 with the other settings
// at their defaults.
Settings Store::GetSettings() {
  Settings s = DefaultSettings(data_);
  std::string text;
  {
    auto conn = Lock();
    if (!conn->IsOpen()) return s;
    auto st = conn->Prepare("SELECT json FROM settings WHERE id=1");
    if (!st) return s;
    auto row = st->Step();
    if (!row || !*row) return s;
    // Copied out so that parsing and clamping run after the lock is released.
    text = st->Text(0);
  }
  if (auto v = json::ParseStrict(text)) (void)DecodeSettings(*v, s, false);
  ClampSettings(s);
  return s;
}

// Refuses values out of range instead of clamping them, and then the stored row stays unchanged.
// The UPDATE relies on the row that Open inserted.
Result<> Store::SaveSettings(const Settings& s) {
  if (auto r = ValidateSettings(s); !r) return r;
  const std::string text = json::Write(ToJson(s));
  auto conn = Lock();
  return conn->Run("UPDATE settings SET json=? WHERE id=1", text);
}

}  // namespace tivel
