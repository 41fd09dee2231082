// Poster search and credential test through TMDB, storing a chosen poster,
// and serving stored posters.
#include <string>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "store/store.hpp"
#include "tmdb/tmdb.hpp"

namespace tivel::http {

namespace {

void tmdbAnswer(Response& res, const tmdb::Reply& reply, bool test) {
  if (!reply.error.empty()) {
    fail(res, reply.status, reply.error);
    return;
  }
  if (test) {
    json::Value out = json::Value::object();
    out["ok"] = true;
    out["message"] = tmdb::kTestOkMessage;
    jsonOut(res, out);
    return;
  }
  // TMDB's own document, passed through byte for byte.
  res.Set("Content-Type", "application/json");
  res.Write(reply.body);
}

void poster(Server& s, const Request& req, Response& res) {
  std::string path;
  if (!decode(res, req, {{"path", &path}})) return;
  const tmdb::Reply reply = tmdb::StorePoster(s.store.Data(), path, req.Stop());
  if (!reply.error.empty()) {
    fail(res, reply.status, reply.error);
    return;
  }
  json::Value out = json::Value::object();
  out["poster"] = reply.body;
  jsonOut(res, out);
}

void servePoster(Server& s, const Request& req, Response& res) {
  // The decoded segment: an encoded "/" shows up here as a "/" and is refused.
  const std::string_view file = req.Param("file");
  if (!tmdb::ValidPosterFile(file)) {
    notFound(res);
    return;
  }
  res.Set("Content-Type", "image/jpeg");
  serveFile(req, res, s.store.Data() + "/posters/" + std::string(file));
}

}  // namespace

void RegisterPosterRoutes(Server& s, Routes& routes) {
  routes.api.Handle("GET /api/tmdb", [&s](const Request& req, Response& res) {
    tmdbAnswer(res, tmdb::Search(s.store.GetSettings().TMDBKey, req.Query("q").value_or(""), req.Stop()), false);
  });
  routes.api.Handle("GET /api/tmdb/test", [&s](const Request& req, Response& res) {
    tmdbAnswer(res, tmdb::TestCredential(s.store.GetSettings().TMDBKey, req.Stop()), true);
  });
  routes.api.Handle("POST /api/posters", [&s](const Request& req, Response& res) { poster(s, req, res); });
  routes.outer.Handle("GET /posters/{file}", [&s](const Request& req, Response& res) { servePoster(s, req, res); });
}

}  // namespace tivel::http
