// Channel creation and replacement: POST /api/channels, PUT /api/channels/{id}.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/probe.hpp"
#include "api/api.hpp"
#include "api/server.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace tivel::http {

namespace {

constexpr std::size_t kMaxVideos = 10000;

Result<> decodeVideo(const nlohmann::json& v, Video& out) {
  return json::Bind(v,
                    {{"id", &out.ID},
                     {"path", &out.Path},
                     {"duration", &out.Duration},
                     {"position", &out.Position},
                     {"failures", &out.Failures},
                     {"bad", &out.Bad},
                     {"missing", &out.Missing},
                     {"reason", &out.Reason}},
                    true);
}

// The runtime block of a channel record is accepted (clients send back what
// they read) but never stored; `state` and `started` are kept as sent for
// the echo.
struct RuntimeEcho {
  std::string state;
  std::optional<std::string> started;
};

Result<> decodeRuntime(const nlohmann::json& v, Runtime& out, RuntimeEcho& echo) {
  return json::Bind(v,
                    {{"state", &echo.state},
                     {"pid", &out.PID},
                     {"current", &out.Current},
                     {"progress", &out.Progress},
                     {"bitrate", &out.Bitrate},
                     {"started",
                      [&](const nlohmann::json& t) -> Result<> {
                        if (!t.is_string() || !IsRfc3339(t.get_ref<const std::string&>())) {
                          return std::unexpected(json::TypeError(t, "started", "time"));
                        }
                        echo.started = t.get<std::string>();
                        return {};
                      }},
                     {"restarts", &out.Restarts},
                     {"last_error", &out.LastError},
                     {"duplicates", &out.Duplicates}},
                    true);
}

Result<> decodeChannel(const nlohmann::json& v, Channel& out, RuntimeEcho& echo) {
  return json::Bind(
      v,
      {{"id", &out.ID},
       {"name", &out.Name},
       {"category", &out.Category},
       {"poster", &out.Poster},
       {"mode", &out.Mode},
       {"playout", &out.Playout},
       {"desired", &out.Desired},
       {"videos",
        [&](const nlohmann::json& list) -> Result<> {
          if (!list.is_array()) return Fail("json: cannot unmarshal into field videos of type []Video");
          out.Videos.clear();
          out.Videos.reserve(list.size());
          for (const auto& item : list) {
            Video video;
            if (!item.is_null()) {
              if (auto r = decodeVideo(item, video); !r) return r;
            }
            out.Videos.push_back(std::move(video));
          }
          return {};
        }},
       {"duration", &out.Duration},
       {"runtime", [&](const nlohmann::json& r) { return decodeRuntime(r, out.Runtime, echo); }},
       {"number", &out.Number},
       {"sources",
        [&](const nlohmann::json& list) -> Result<> {
          if (!list.is_array()) return std::unexpected(json::TypeError(list, "sources", "[]string"));
          out.Sources.clear();
          for (const auto& item : list) {
            if (!item.is_string()) return std::unexpected(json::TypeError(item, "sources", "[]string"));
            out.Sources.push_back(item.get<std::string>());
          }
          return {};
        }},
       {"order", &out.Order},
       {"profile", &out.Profile},
       {"languages",
        [&](const nlohmann::json& list) -> Result<> {
          if (!list.is_array()) return std::unexpected(json::TypeError(list, "languages", "[]string"));
          out.Languages.clear();
          for (const auto& item : list) {
            if (!item.is_string()) return std::unexpected(json::TypeError(item, "languages", "[]string"));
            out.Languages.push_back(item.get<std::string>());
          }
          return {};
        }},
       {"subtitles", &out.Subtitles},
       {"loudness", &out.Loudness},
       {"logo", &out.Logo}},
      true);
}

// Whether two reads of a stored playlist found the same entries.
bool samePlaylist(const std::vector<Video>& a, const std::vector<Video>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Video& x, const Video& y) {
    return x.ID == y.ID && x.Path == y.Path && x.Duration == y.Duration && x.Position == y.Position &&
           x.Failures == y.Failures && x.Bad == y.Bad;
  });
}

void saveChannel(Server& s, const Request& req, Response& res) {
  // The new files are probed before the server's lock is taken, so that a
  // stop or any other change waits for the save alone; under the lock the
  // channel is checked again, not running and its playlist as it was read.
  Channel c;
  c.Mode.clear();  // a record decoded from scratch: absent keys are empty
  RuntimeEcho echo;
  if (!decode(res, req, [&](const nlohmann::json& v) { return decodeChannel(v, c, echo); })) return;
  c.ID = idOf(req);

  if (c.ID > 0 && s.manager.Running(c.ID)) {
    fail(res, 409, "Detenga el canal antes de editar");
    return;
  }

  // Stored records by exact path, in playlist order; a path stored n times
  // can be reused n times.
  std::unordered_map<std::string, std::deque<Video>> current;
  std::vector<Video> before;
  if (c.ID > 0) {
    auto stored = s.store.Videos(c.ID);
    if (!stored) {
      fail(res, 500, "No se pudo leer la playlist actual");
      return;
    }
    before = *stored;
    for (auto& v : *stored) current[v.Path].push_back(std::move(v));
  }

  // A channel that follows folders may have none of their files yet.
  if ((c.Videos.empty() && c.Sources.empty()) || c.Videos.size() > kMaxVideos) {
    fail(res, 400, "Seleccione de 1 a 10000 videos");
    return;
  }
  for (auto& folder : c.Sources) {
    auto safe = SafePath(s.config.MediaRoot, folder);
    if (!safe) {
      fail(res, 400, safe.error().message);
      return;
    }
    if (std::error_code ec; !std::filesystem::is_directory(*safe, ec)) {
      fail(res, 400, "no es una carpeta: " + *safe);
      return;
    }
    folder = std::move(*safe);
  }

  for (auto& v : c.Videos) {
    if (auto it = current.find(v.Path); it != current.end() && !it->second.empty()) {
      // Known entry: keep its measured duration and failure record without
      // touching the file system.
      v = std::move(it->second.front());
      it->second.pop_front();
      continue;
    }
    auto safe = SafePath(s.config.MediaRoot, v.Path);
    if (!safe) {
      fail(res, 400, safe.error().message);
      return;
    }
    auto duration = ProbeMedia(s, req.Stop(), *safe);
    if (!duration) {
      fail(res, 400, "No se pudo analizar el video " + *safe + ": " + duration.error().message);
      return;
    }
    Video fresh;
    fresh.Path = std::move(*safe);
    fresh.Duration = *duration;
    v = std::move(fresh);
  }

  {
    std::lock_guard lock(s.mut);
    if (c.ID > 0) {
      if (s.manager.Running(c.ID)) {
        fail(res, 409, "Detenga el canal antes de editar");
        return;
      }
      // Entries kept from the stored playlist carry its durations and
      // failures: they must still be the stored ones.
      auto stored = s.store.Videos(c.ID);
      if (!stored) {
        fail(res, 500, "No se pudo leer la playlist actual");
        return;
      }
      if (!samePlaylist(*stored, before)) {
        fail(res, 409, "El canal cambió mientras se analizaban sus videos; reintente");
        return;
      }
    }
    if (auto saved = s.store.SaveChannel(c); !saved) {
      // A number another channel has is a conflict; a busy database, a wait.
      const ErrorKind kind = saved.error().kind;
      fail(res, kind == ErrorKind::Conflict ? 409 : kind == ErrorKind::Unavailable ? 503 : 400, saved.error().message);
      return;
    }
  }
  s.store.Event(c.ID, EventKind::ChannelSave, c.Name);
  // The folders are read by the rescan thread, outside this request's lock.
  if (!c.Sources.empty()) RescanSoon(s, c.ID);

  json::Value out = ToJson(c);
  out["runtime"]["state"] = echo.state;
  if (echo.started) out["runtime"]["started"] = *echo.started;
  jsonOut(res, out);
}

}  // namespace

void RegisterChannelEditRoutes(Server& s, Routes& routes) {
  routes.api.Handle("POST /api/channels", [&s](const Request& req, Response& res) { saveChannel(s, req, res); });
  routes.api.Handle("PUT /api/channels/{id}", [&s](const Request& req, Response& res) { saveChannel(s, req, res); });
}

}  // namespace tivel::http
