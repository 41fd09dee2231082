#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "store/schema.hpp"
#include "sys/fs.hpp"
#include "util/text.hpp"

namespace tivel {

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  const std::filesystem::path data(dataDir);
  for (const auto& dir : {data, data / "streams", data / "posters", data / "backups", data / "logs"}) {
    if (auto r = sys::MakeDirs(dir.string()); !r) return std::unexpected(r.error());
  }
  const std::string dbPath = (data / "tivel.db").string();
  auto db = sqlite::Database::Open(dbPath);
  if (!db) return std::unexpected(db.error());
  if (auto r = store::ApplySchema(*db); !r) return std::unexpected(r.error());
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

bool Store::Healthy() {
  auto conn = Lock();
  return conn->IsOpen() && conn->QueryInt("SELECT 1").has_value();
}

std::int64_t Store::Writes() { return Lock()->TotalChanges(); }

Result<> Store::VacuumInto(const std::string& path) {
  auto conn = Lock();
  return conn->Run("VACUUM INTO ?", path);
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

}  // namespace tivel
