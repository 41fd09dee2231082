// Categories (listing and changes that carry the channels along) and the
// run-time settings record with its masked TMDB credential.
#include <string>

#include <nlohmann/json.hpp>

#include "http/api.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace tivel::http {

namespace {

// Stands in the TMDB credential in answers; in a request it keeps the stored
// one.
constexpr std::string_view kKeep = "__KEEP__";
constexpr std::size_t kMaxCategoryName = 120;
constexpr std::string_view kCategoryExists = "La categoría ya existe";

void categories(Server& s, const Request&, Response& res) {
  json::Value list = json::Value::array();
  {
    auto conn = s.store.Lock();
    auto st = conn->Prepare("SELECT id,name,position FROM categories ORDER BY position,id");
    if (!st) {
      fail(res, 500, st.error().message);
      return;
    }
    for (;;) {
      auto row = st->Step();
      if (!row) {
        fail(res, 500, row.error().message);
        return;
      }
      if (!*row) break;
      json::Value o = json::Value::object();
      o["id"] = st->Int64(0);
      o["name"] = st->Text(1);
      o["position"] = st->Int64(2);
      list.push_back(std::move(o));
    }
  }
  jsonOut(res, list);
}

// Trimming serves only the blank test. The length is measured on the name as sent, outer spaces
// included, and line breaks are refused anywhere in it.
bool validCategoryName(const std::string& name) {
  return !TrimSpace(name).empty() && name.size() <= kMaxCategoryName && !ContainsAny(name, "\r\n");
}

// Runs the change of one category and, in the same transaction, the rewrite
// of the channels that carry its name. Returns the status and the database
// text on failure.
struct Outcome {
  int status = 200;
  std::string error;
};

Outcome changeCategory(Store& store, std::string_view method, std::int64_t id, const std::string& name,
                       std::int64_t position) {
  auto conn = store.Lock();
  auto tx = sqlite::Transaction::Begin(*conn);
  if (!tx) return {500, tx.error().message};
  if (method != "DELETE") {
    // Names are unique: say so in words before the database refuses it in
    // its own. A rename of an id that does not exist changes nothing and
    // so takes no name.
    auto taken = conn->QueryInt(
        "SELECT EXISTS(SELECT 1 FROM categories WHERE name=? AND id<>?) AND (?='POST' OR "
        "EXISTS(SELECT 1 FROM categories WHERE id=?))",
        name, id, method, id);
    if (!taken) return {400, taken.error().message};
    if (**taken) return {400, std::string(kCategoryExists)};
  }
  Result<> r;
  if (method == "POST") {
    r = conn->Run("INSERT INTO categories(name,position) VALUES(?,?)", name, position);
  } else if (method == "PUT") {
    r = conn->Run("UPDATE channels SET category=? WHERE category=(SELECT name FROM categories WHERE id=?)", name, id);
    if (r) r = conn->Run("UPDATE categories SET name=?,position=? WHERE id=?", name, position, id);
  } else {
    r = conn->Run("UPDATE channels SET category='' WHERE category=(SELECT name FROM categories WHERE id=?)", id);
    if (r) r = conn->Run("DELETE FROM categories WHERE id=?", id);
  }
  if (r) r = tx->Commit();
  if (!r) return {400, r.error().message};
  return {};
}

void category(Server& s, const Request& req, Response& res) {
  std::lock_guard lock(s.mut);
  const std::string_view method = req.Method();
  std::string name;
  std::int64_t position = 0;
  if (method != "DELETE") {
    if (!decode(res, req, {{"name", &name}, {"position", &position}})) return;
    if (!validCategoryName(name)) {
      fail(res, 400, "Nombre inválido");
      return;
    }
  }
  // The connection is released before the event, which takes it again.
  const Outcome outcome = changeCategory(s.store, method, idOf(req), name, position);
  if (outcome.status != 200) {
    fail(res, outcome.status, outcome.error);
    return;
  }
  s.store.Event(0, "category", "Categorías actualizadas");
  json::Value out = json::Value::object();
  out["ok"] = true;
  jsonOut(res, out);
}

// Works on its own copy, so the stored credential is untouched. An empty key stays empty, which
// lets the reader tell "none set" from "set but hidden".
json::Value masked(Settings settings) {
  if (!settings.TMDBKey.empty()) settings.TMDBKey = kKeep;
  return ToJson(settings);
}

// A record with every field at its zero value, so keys missing from a
// request are saved as 0, false or "" (and then refused by the range rules)
// rather than silently taking defaults.
Settings zeroSettings() {
  Settings z;
  z.CheckInterval = 0;
  z.StallSeconds = 0;
  z.MaxRestarts = 0;
  z.FileFailures = 0;
  z.SkipBad = false;
  z.Autostart = false;
  z.LogDays = 0;
  z.M3UEnabled = false;
  z.M3UName.clear();
  z.TMDBKey.clear();
  z.BackupEnabled = false;
  z.BackupHour = 0;
  z.BackupInterval = 0;
  z.BackupKeep = 0;
  z.BackupPath.clear();
  return z;
}

void saveSettings(Server& s, const Request& req, Response& res) {
  Settings next = zeroSettings();
  if (!decode(res, req, [&](const nlohmann::json& v) { return DecodeSettings(v, next, true); })) return;
  if (next.TMDBKey == kKeep) next.TMDBKey = s.store.GetSettings().TMDBKey;
  if (auto saved = s.store.SaveSettings(next); !saved) {
    fail(res, 400, saved.error().message);
    return;
  }
  s.store.Event(0, "settings", "Configuración actualizada");
  jsonOut(res, masked(s.store.GetSettings()));
}

}  // namespace

void RegisterSettingsRoutes(Server& s, Routes& routes) {
  routes.api.Handle("GET /api/categories", [&s](const Request& req, Response& res) { categories(s, req, res); });
  for (const char* pattern : {"POST /api/categories", "PUT /api/categories/{id}", "DELETE /api/categories/{id}"}) {
    routes.api.Handle(pattern, [&s](const Request& req, Response& res) { category(s, req, res); });
  }
  routes.api.Handle("GET /api/settings",
                    [&s](const Request&, Response& res) { jsonOut(res, masked(s.store.GetSettings())); });
  routes.api.Handle("PUT /api/settings", [&s](const Request& req, Response& res) { saveSettings(s, req, res); });
}

}  // namespace tivel::http
