// The schema of the product's database and its migrations. Every database
// goes the same road, a fresh one included: the first release's tables, the
// columns added to them in place, then each later version's step. So the
// tables a fresh installation gets are the very ones a migrated one has,
// byte for byte in sqlite_master, and a restore can compare them.
#include "store/schema.hpp"

#include <set>
#include <string>

#include "util/scope_guard.hpp"

namespace tivel::store {

namespace {

constexpr std::string_view kPragmas = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA busy_timeout=5000;
)sql";

// The first release's tables. Each statement is guarded, so it only fills
// what a database lacks.
constexpr std::string_view kVersion1 = R"sql(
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

// Version 2, run with foreign keys off inside one transaction (a table
// rebuild must not cascade into the playlists):
// - channel ids are never handed out again (AUTOINCREMENT keeps the highest
//   id ever used in sqlite_sequence, which travels with the database into
//   archives and restores); the rebuild keeps every id;
// - a channel has a number of its own, unique, equal to its id for the
//   channels that exist already; a row inserted without one gets the next
//   whole number above the highest in use, so that whatever writes the row
//   (an edit, a bulk creation, an import) numbers it the same way;
// - a channel may follow folders (`sources`, a JSON list) in an order
//   (`play_order`); existing channels are explicit lists in natural order;
// - a playlist entry may be missing (its file is not there now) and says
//   why it is marked (`reason`);
// - what is known of each media file is kept once, by path (`media`).
constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE channels_v2(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  poster TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'copy',
  desired INTEGER NOT NULL DEFAULT 0,
  playout TEXT NOT NULL DEFAULT 'loop',
  anchor REAL NOT NULL DEFAULT 0,
  number TEXT NOT NULL DEFAULT '',
  sources TEXT NOT NULL DEFAULT '[]',
  play_order TEXT NOT NULL DEFAULT 'natural');
INSERT INTO channels_v2(id,name,category,poster,mode,desired,playout,anchor,number)
  SELECT id,name,category,poster,mode,desired,playout,anchor,CAST(id AS TEXT) FROM channels;
DROP TABLE channels;
ALTER TABLE channels_v2 RENAME TO channels;
CREATE UNIQUE INDEX channel_number ON channels(number);
CREATE TRIGGER channel_number_next AFTER INSERT ON channels WHEN NEW.number='' BEGIN
  UPDATE channels SET number=(SELECT CAST(COALESCE(MAX(CAST(number AS INTEGER)),0)+1 AS TEXT) FROM channels)
  WHERE id=NEW.id;
END;
ALTER TABLE videos ADD COLUMN missing INTEGER NOT NULL DEFAULT 0;
ALTER TABLE videos ADD COLUMN reason TEXT NOT NULL DEFAULT '';
CREATE TABLE media(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL DEFAULT 0,
  mtime REAL NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0,
  sidecars TEXT NOT NULL DEFAULT '',
  show TEXT NOT NULL DEFAULT '',
  season INTEGER NOT NULL DEFAULT -1,
  episode INTEGER NOT NULL DEFAULT -1,
  episode_last INTEGER NOT NULL DEFAULT -1,
  title TEXT NOT NULL DEFAULT '',
  year INTEGER NOT NULL DEFAULT 0,
  plot TEXT NOT NULL DEFAULT '',
  genres TEXT NOT NULL DEFAULT '',
  rating TEXT NOT NULL DEFAULT '',
  artwork TEXT NOT NULL DEFAULT '');
UPDATE meta SET version=2;
)sql";

// Version 3: what a channel makes of its files' picture and sound, each
// defaulting to what every channel did before (the files' own size and
// rate, their first sound track, no subtitles, no loudness gain, no logo):
// - `profile`: "source", "720p" or "1080p";
// - `languages`: preferred sound languages, a JSON list of ISO 639-2 codes;
// - `subtitles`: "none" or the language whose subtitles are burned in;
// - `loudness` and `logo`: 0 or 1.
// The measured loudness of each file is kept by path with the size and
// modification time it was measured at (`loudness`), so that a file
// replaced under the same name is measured again.
constexpr std::string_view kVersion3 = R"sql(
ALTER TABLE channels ADD COLUMN profile TEXT NOT NULL DEFAULT 'source';
ALTER TABLE channels ADD COLUMN languages TEXT NOT NULL DEFAULT '[]';
ALTER TABLE channels ADD COLUMN subtitles TEXT NOT NULL DEFAULT 'none';
ALTER TABLE channels ADD COLUMN loudness INTEGER NOT NULL DEFAULT 0;
ALTER TABLE channels ADD COLUMN logo INTEGER NOT NULL DEFAULT 0;
CREATE TABLE loudness(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime REAL NOT NULL,
  lufs REAL NOT NULL);
UPDATE meta SET version=3;
)sql";

// Columns the first release's channels table gained in place before
// versions were counted: a database written before them gets them with
// their defaults, so every channel it holds reads as it always played.
Result<> addLaterColumns(sqlite::Database& db) {
  struct Column {
    const char* name;
    const char* definition;
  };
  static constexpr Column kLater[] = {
      {"playout", "playout TEXT NOT NULL DEFAULT 'loop'"},
      {"anchor", "anchor REAL NOT NULL DEFAULT 0"},
  };
  std::set<std::string> present;
  {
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

// One version's step: foreign keys are off while it runs (SQLite ignores the
// pragma inside a transaction, so it is set around it) and must hold again
// before it commits.
Result<> migrate(sqlite::Database& db, std::string_view step) {
  if (auto r = db.Exec("PRAGMA foreign_keys=OFF"); !r) return r;
  ScopeGuard keysBack([&] { (void)db.Exec("PRAGMA foreign_keys=ON"); });
  auto tx = sqlite::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db.Exec(step); !r) return r;
  {
    auto st = db.Prepare("PRAGMA foreign_key_check");
    if (!st) return std::unexpected(st.error());
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) return Fail("referencias inválidas en la base de datos");
  }
  return tx->Commit();
}

}  // namespace

Result<int> SchemaVersion(sqlite::Database& db) {
  auto table = db.QueryInt("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='meta'");
  if (!table) return std::unexpected(table.error());
  if (table->value_or(0) == 0) return 0;
  auto version = db.QueryInt("SELECT version FROM meta LIMIT 1");
  if (!version) return std::unexpected(version.error());
  return static_cast<int>(version->value_or(0));
}

Result<> ApplySchema(sqlite::Database& db) {
  if (auto r = db.Exec(kPragmas); !r) return r;
  auto version = SchemaVersion(db);
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaVersion) return Fail("esquema más nuevo que esta versión");
  if (*version <= 1) {
    if (auto r = db.Exec(kVersion1); !r) return r;
    if (auto r = addLaterColumns(db); !r) return r;
    if (auto r = migrate(db, kVersion2); !r) return r;
  }
  if (*version <= 2) {
    if (auto r = migrate(db, kVersion3); !r) return r;
  }
  return {};
}

}  // namespace tivel::store
