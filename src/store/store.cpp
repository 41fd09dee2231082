#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "util/counters.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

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
  desired INTEGER NOT NULL DEFAULT 0);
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

// mkdir -p with mode 0700 for what it creates; existing directories stay.
Result<> MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError("mkdir " + partial.string(), ENOTDIR));
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(SysError("mkdir " + partial.string(), errno));
  }
  return {};
}

}  // namespace

std::string StreamDir(const std::string& dataDir, std::int64_t channelId) {
  return (std::filesystem::path(dataDir) / "streams" / std::to_string(channelId)).string();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  const std::filesystem::path data(dataDir);
  for (const auto& dir : {data, data / "streams", data / "posters", data / "backups", data / "logs"}) {
    if (auto r = MakeDirs(dir); !r) return std::unexpected(r.error());
  }
  const std::string dbPath = (data / "tivel.db").string();
  auto db = sqlite::Database::Open(dbPath);
  if (!db) return std::unexpected(db.error());
  if (auto r = db->Exec(kSchema); !r) return std::unexpected(r.error());
  (void)::chmod(dbPath.c_str(), 0600);

  std::unique_ptr<Store> store(new Store(dataDir, std::move(*db)));
  const std::string defaults = json::Write(ToJson(DefaultSettings(dataDir)));
  {
    auto conn = store->Lock();
    if (auto r = conn->Run("INSERT OR IGNORE INTO settings(id,json) VALUES(1,?)", defaults); !r)
      return std::unexpected(r.error());
  }
  return store;
}

void Store::Close() {
  std::lock_guard lock(mu_);
  db_.Close();
}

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
    text = st->Text(0);
  }
  if (auto v = json::ParseStrict(text)) (void)DecodeSettings(*v, s, false);
  ClampSettings(s);
  return s;
}

Result<> Store::SaveSettings(const Settings& s) {
  if (auto r = ValidateSettings(s); !r) return r;
  const std::string text = json::Write(ToJson(s));
  auto conn = Lock();
  return conn->Run("UPDATE settings SET json=? WHERE id=1", text);
}

Result<std::vector<Video>> Store::Videos(std::int64_t channelId) {
  std::vector<Video> out;
  auto conn = Lock();
  auto st = conn->Prepare("SELECT id,path,duration,position,failures,bad FROM videos WHERE channel_id=? ORDER BY position,id");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, channelId);
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Video v;
    v.ID = st->Int64(0);
    v.Path = st->Text(1);
    v.Duration = st->Double(2);
    v.Position = st->Int(3);
    v.Failures = st->Int(4);
    v.Bad = st->Int64(5) != 0;
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<Channel>> Store::Channels() {
  std::vector<Channel> out;
  {
    auto conn = Lock();
    auto st = conn->Prepare("SELECT id,name,category,poster,mode,desired FROM channels ORDER BY id");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      Channel c;
      c.ID = st->Int64(0);
      c.Name = st->Text(1);
      c.Category = st->Text(2);
      c.Poster = st->Text(3);
      c.Mode = st->Text(4);
      c.Desired = st->Int64(5) != 0;
      out.push_back(std::move(c));
    }
  }
  for (auto& c : out) {
    auto videos = Videos(c.ID);
    if (!videos) return std::unexpected(videos.error());
    c.Videos = std::move(*videos);
    c.Duration = 0;
    for (const auto& v : c.Videos) c.Duration += v.Duration;
  }
  return out;
}

Result<> Store::SaveChannel(Channel& c) {
  c.Name = std::string(TrimSpace(c.Name));
  if (c.Name.empty() || c.Name.size() > 120 || ContainsAny(c.Name, "\r\n") || ContainsAny(c.Category, "\r\n") ||
      ContainsAny(c.Poster, "\r\n"))
    return Fail("nombre/categoría/poster inválido");
  if (c.Mode != "copy" && c.Mode != "transcode") return Fail("modo inválido");
  if (c.Videos.empty() || c.Videos.size() > 10000) return Fail("seleccione de 1 a 10000 videos");
  if (!c.Poster.empty()) {
    constexpr std::string_view prefix = "/posters/";
    const bool local = c.Poster.starts_with(prefix) && c.Poster.size() > prefix.size() &&
                       c.Poster.find('/', prefix.size()) == std::string::npos;
    if (!local) return Fail("poster debe ser local");
  }

  const std::int64_t requestedId = c.ID;
  auto result = [&]() -> Result<> {
    auto conn = Lock();
    auto tx = sqlite::Transaction::Begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (c.ID != 0) {
      if (auto r = conn->Run("UPDATE channels SET name=?,category=?,poster=?,mode=? WHERE id=?", c.Name,
                             c.Category, c.Poster, c.Mode, c.ID);
          !r)
        return r;
      if (conn->Changes() == 0) return Fail("canal inexistente");
      if (auto r = conn->Run("DELETE FROM videos WHERE channel_id=?", c.ID); !r) return r;
    } else {
      if (auto r = conn->Run("INSERT INTO channels(name,category,poster,mode) VALUES(?,?,?,?)", c.Name, c.Category,
                             c.Poster, c.Mode);
          !r)
        return r;
      c.ID = conn->LastInsertRowId();
    }
    auto st =
        conn->Prepare("INSERT INTO videos(channel_id,path,duration,position,bad,failures) VALUES(?,?,?,?,?,?)");
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < c.Videos.size(); ++i) {
      const Video& v = c.Videos[i];
      st->BindAll(c.ID, v.Path, v.Duration, static_cast<std::int64_t>(i), static_cast<std::int64_t>(v.Bad ? 1 : 0),
                  static_cast<std::int64_t>(v.Failures));
      if (auto r = st->Run(); !r) return r;
      st->Reset();
    }
    return tx->Commit();
  }();
  // A rolled-back create must not hand the caller an id that does not exist.
  if (!result) c.ID = requestedId;
  return result;
}

void Store::Event(std::int64_t channelId, std::string_view kind, std::string_view message) {
  Counters().CountEvent(kind);
  if (message.size() > 2000) message = message.substr(0, 2000);
  const std::string at = Rfc3339Utc(Clock::now());
  auto conn = Lock();
  if (!conn->IsOpen()) return;
  (void)conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(?,?,?,?)", at, channelId, kind, message);
}

}  // namespace tivel
