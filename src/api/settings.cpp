// Categories (listing and changes that carry the channels along) and the
// run-time settings record with its masked TMDB credential.
#include <string>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace tivel::http {

namespace {

// Stands in the TMDB credential in answers; in a request it keeps the stored
// one.
constexpr std::string_view kKeep = "__KEEP__";

void categories(Server& s, const Request&, Response& res) {
  // A store error is answered before any of the list is built, so a client gets either the whole
  // list or an error.
  auto stored = s.store.Categories();
  if (!stored) {
    fail(res, stored.error());
    return;
  }
  // Starting from an explicit array makes a store without categories answer an empty list rather
  // than null.
  json::Value list = json::Value::array();
  for (const auto& c : *stored) {
    json::Value o = json::Value::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["position"] = c.position;
    list.push_back(std::move(o));
  }
  jsonOut(res, list);
}

// Trimming serves only the emptiness test: the name passed on keeps its outer spaces. The length
// limit counts bytes, so an accented letter in UTF-8 uses two.
bool validCategoryName(const std::string& name) {
  return !TrimSpace(name).empty() && name.size() <= kMaxCategoryName && !ContainsAny(name, "\r\n");
}

// Serves adding, renaming and deleting, told apart by the method. The server's mutex is held from
// here until the answer is written, so two category changes that come through this handler never
// overlap.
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
  // The POST route has no id in its path, and its branch below does not use this value.
  const std::int64_t id = idOf(req);
  // Deletion is the fallback branch: any method other than POST and PUT that is routed here
  // deletes the category.
  const Store::CategoryResult changed = method == "POST"  ? s.store.AddCategory(name, position)
                                        : method == "PUT" ? s.store.RenameCategory(id, name, position)
                                                          : s.store.DeleteCategory(id);
  if (!changed) {
    const Error& why = changed.error().error;
    fail(res, why.kind == ErrorKind::Unavailable ? 503 : changed.error().unavailable ? 500 : 400, why.message);
    return;
  }
  s.store.Event(0, EventKind::Category, "Categorías actualizadas");
  json::Value out = json::Value::object();
  out["ok"] = true;
  jsonOut(res, out);
}

// Takes the settings by value, so the mask replaces the key only in this copy. An empty key stays
// empty, which lets a client tell that none is stored.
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
  // The mask has to be swapped for the stored key before saving, or the mask itself would be saved
  // as the credential. An empty key is not the mask and goes to the store as empty.
  if (next.TMDBKey == kKeep) next.TMDBKey = s.store.GetSettings().TMDBKey;
  if (auto saved = s.store.SaveSettings(next); !saved) {
    fail(res, saved.error().kind == ErrorKind::Unavailable ? 503 : 400, saved.error().message);
    return;
  }
  s.store.Event(0, EventKind::Settings, "Configuración actualizada");
  // Answers with the record read back from the store, masked again, rather than with what the
  // request sent.
  jsonOut(res, masked(s.store.GetSettings()));
}

}  // namespace

// The handlers capture the server by reference, so it must outlive the routes.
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
