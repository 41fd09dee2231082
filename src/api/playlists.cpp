// M3U playlists for IPTV players (public, switchable) and their previews in
// the panel.
#include <algorithm>
#include <string>

#include "api/api.hpp"
#include "engine/stream_dir.hpp"
#include "library/playlist.hpp"
#include "store/store.hpp"

namespace tivel::http {

namespace {

// "?guide=1" asks for the form that names the programme guide (IPTV apps
// then pair channels and guide by themselves); anything else, the playlist
// exactly as players have always read it.
bool wantsGuide(const Request& req) { return req.Query("guide") == "1"; }

std::string render(const Server& s, const Request& req, const std::vector<Channel>& channels,
                   const std::string& base) {
  return wantsGuide(req) ? renderGuidePlaylist(channels, base, s.config.MediaRoot) : renderPlaylist(channels, base);
}

void playlistText(Response& res, const std::string& text) {
  res.Set("Content-Type", "audio/x-mpegurl");
  res.Set("Cache-Control", "no-store");
  res.Write(text);
}

// GET /playlist/{name}[?guide=1]: every channel, only under the configured
// name.
void m3u(Server& s, const Request& req, Response& res) {
  const Settings settings = s.store.GetSettings();
  if (!settings.M3UEnabled || req.Param("name") != settings.M3UName) {
    notFound(res);
    return;
  }
  auto channels = s.store.Channels();
  if (!channels) {
    fail(res, channels.error());
    return;
  }
  playlistText(res, render(s, req, *channels, base(s, req)));
}

// GET /playlist/channel/{id}[?guide=1] (text, while publication is on) and
// GET /api/channels/{id}/playlist (JSON, always).
void singlePlaylist(Server& s, const Request& req, Response& res) {
  const bool api = req.Path().starts_with("/api/");
  const Settings settings = s.store.GetSettings();
  if (!api && !settings.M3UEnabled) {
    notFound(res);
    return;
  }
  const std::int64_t id = idOf(req);
  if (id <= 0) {
    notFound(res);
    return;
  }
  auto channels = s.store.Channels();
  if (!channels) {
    fail(res, 500, "No se pudo leer el canal");
    return;
  }
  auto it = std::ranges::find_if(*channels, [id](const Channel& c) { return c.ID == id; });
  if (it == channels->end()) {
    notFound(res);
    return;
  }
  const std::string b = base(s, req);
  if (!api) {
    playlistText(res, render(s, req, {*it}, b));
    return;
  }
  const std::string content = renderPlaylist({*it}, b);
  res.Set("Cache-Control", "no-store");
  json::Value out = json::Value::object();
  out["name"] = it->Name;
  out["url"] = b + "/playlist/channel/" + std::to_string(id);
  out["guide_playlist_url"] = b + "/playlist/channel/" + std::to_string(id) + "?guide=1";
  out["stream_url"] = b + "/streams/" + std::to_string(id) + "/" + kPlaylistName;
  out["enabled"] = settings.M3UEnabled;
  out["content"] = content;
  jsonOut(res, out);
}

// GET /api/playlist: the public playlist's address and text, whether
// publication is on or off, with the address of its guide-carrying form for
// IPTV apps and those of the programme guide and of the network tuner that
// media servers are given (public under the same switch).
void playlistPreview(Server& s, const Request& req, Response& res) {
  const Settings settings = s.store.GetSettings();
  auto channels = s.store.Channels();
  if (!channels) {
    fail(res, channels.error());
    return;
  }
  const std::string b = base(s, req);
  json::Value out = json::Value::object();
  out["url"] = b + "/playlist/" + settings.M3UName;
  out["guide_playlist_url"] = b + "/playlist/" + settings.M3UName + "?guide=1";
  out["enabled"] = settings.M3UEnabled;
  out["content"] = renderPlaylist(*channels, b);
  out["guide_url"] = b + "/epg.xml";
  out["tuner_url"] = b;
  jsonOut(res, out);
}

}  // namespace

void RegisterPlaylistRoutes(Server& s, Routes& routes) {
  routes.outer.Handle("GET /playlist/{name}", [&s](const Request& req, Response& res) { m3u(s, req, res); });
  routes.outer.Handle("GET /playlist/channel/{id}",
                      [&s](const Request& req, Response& res) { singlePlaylist(s, req, res); });
  routes.api.Handle("GET /api/channels/{id}/playlist",
                    [&s](const Request& req, Response& res) { singlePlaylist(s, req, res); });
  routes.api.Handle("GET /api/playlist", [&s](const Request& req, Response& res) { playlistPreview(s, req, res); });
}

}  // namespace tivel::http
