// Stream delivery: the live playlist and segments of a channel, public.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "api/api.hpp"
#include "engine/stream_dir.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "util/counters.hpp"

namespace tivel::http {

namespace {

// How long a request for the playlist of a sleeping on-demand channel waits
// for the encoder it woke to list a first segment. Players give a playlist
// request much longer than a start takes; past this the host is too busy
// and the player is told to come back.
constexpr auto kWakeWait = std::chrono::seconds(15);
constexpr auto kWakePoll = std::chrono::milliseconds(50);

// Only the encoder's own output names are served: the playlist (its own
// route) and "segment-*.ts". Anything else, including names with a
// directory part or a NUL byte, is refused before the file system is
// touched. Looser than IsSegmentName: a name of that shape the encoder did
// not write is simply not found.
bool segmentName(std::string_view file) {
  if (file.find('/') != std::string_view::npos || file.find('\0') != std::string_view::npos) return false;
  return IsSegmentFile(file) && file.ends_with(kSegmentSuffix);
}

// The encoder writes its playlist only once a segment is complete, so a
// playlist that exists lists one.
bool playable(const std::string& playlist) {
  struct stat st {};
  return ::stat(playlist.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void segment(Server& s, const Request& req, Response& res) {
  const std::int64_t id = idOf(req);
  const std::string_view file = req.Param("file");
  if (id <= 0 || !segmentName(file)) {
    notFound(res);
    return;
  }
  res.Set("Content-Type", "video/mp2t");
  (void)s.manager.Watched(id);
  serveFile(req, res, StreamDir(s.store.Data(), id) + "/" + std::string(file));
  if (!req.IsHead() && (res.Status() == 200 || res.Status() == 206))
    Counters().CountSegmentServed();
}

// Whether a playlist request must wait for its channel: its playlist is
// not there (yet). Such a request runs on the waiting handlers' pool, so
// that a wake holds neither a network thread nor a thread of the API; every
// other one is answered at once from memory on the network thread. A stat,
// nothing else: this runs on the network thread.
bool mayHaveToWait(Server& s, const Request& req) {
  const std::int64_t id = idOf(req);
  return id > 0 && !playable(sys::JoinPath(StreamDir(s.store.Data(), id), kPlaylistName));
}

// The playlist, as players get it (ServedPlaylist), from the copy in memory
// that is rendered again only when the channel's files change. A request
// for a sleeping on-demand channel wakes it and waits for its first segment
// instead of failing.
void playlist(Server& s, const Request& req, Response& res) {
  const std::int64_t id = idOf(req);
  if (id <= 0) {
    notFound(res);
    return;
  }
  const std::string dir = StreamDir(s.store.Data(), id);
  const std::string path = sys::JoinPath(dir, kPlaylistName);
  if (s.manager.Watched(id) && !playable(path)) {
    const auto until = std::chrono::steady_clock::now() + kWakeWait;
    // A viewer that leaves (or a service that stops) ends its wait. On the
    // network thread (the playlist went away since the route chose where
    // this runs: the channel fell asleep just now) there is no waiting.
    const std::stop_token stop = req.Stop();
    while (req.Runs() != Exec::Inline && !playable(path) && s.manager.Running(id) &&
           std::chrono::steady_clock::now() < until && !stop.stop_requested())
      std::this_thread::sleep_for(kWakePoll);
    if (!playable(path) && (req.Runs() == Exec::Inline || s.manager.Running(id))) {
      res.Set("Retry-After", "2");
      fail(res, 503, "El canal está arrancando; reintente");
      return;
    }
  }
  res.Set("Content-Type", "application/vnd.apple.mpegurl");
  res.Set("Cache-Control", "no-store");
  const auto page = s.playlists.Get(id, dir);
  if (!page) {
    notFound(res);
    return;
  }
  serveBytes(req, res, page->text, page->modified);
}

}  // namespace

void RegisterStreamRoutes(Server& s, Routes& routes) {
  routes.outer.Handle("GET /streams/{id}/{file}", [&s](const Request& req, Response& res) { segment(s, req, res); },
                      Exec::Inline);
  routes.outer.Handle(
      std::string("GET /streams/{id}/") + kPlaylistName, [&s](const Request& req, Response& res) { playlist(s, req, res); },
      RouteOptions{.exec = Exec::Wait, .choose = [&s](const Request& req) {
                     return mayHaveToWait(s, req) ? Exec::Wait : Exec::Inline;
                   }});
}

}  // namespace tivel::http
