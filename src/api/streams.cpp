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

// The answer to a player whose channel is starting: ask again shortly.
void comeBack(Response& res) {
  res.Set("Retry-After", "2");
  fail(res, 503, "El canal está arrancando; reintente");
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

// Where a playlist request runs. It is a viewer's: an on-demand channel
// wakes, or stays awake, from here (Manager::Watched). Only a request for an
// on-demand channel that has no playlist yet may have to wait; it goes to
// the waiting handlers' pool, so that a wake holds neither a network thread
// nor a thread of the API. Every other one is answered at once, from
// memory, on the network thread. Never blocks: Watched takes only its own
// short lock, and a stat is all that touches the disk.
Exec playlistExec(Server& s, const Request& req) {
  const std::int64_t id = idOf(req);
  if (id <= 0 || !s.manager.Watched(id)) return Exec::Inline;
  return playable(sys::JoinPath(StreamDir(s.store.Data(), id), kPlaylistName)) ? Exec::Inline : Exec::Wait;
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
  // On the network thread the route's choice has already counted this
  // request as a viewer's, and found nothing to wait for.
  const bool inlineRun = req.Runs() == Exec::Inline;
  if (!inlineRun) {
    const std::string path = sys::JoinPath(StreamDir(s.store.Data(), id), kPlaylistName);
    if (s.manager.Watched(id) && !playable(path)) {
      const auto until = std::chrono::steady_clock::now() + kWakeWait;
      // A viewer that leaves (or a service that stops) ends its wait.
      const std::stop_token stop = req.Stop();
      while (!playable(path) && s.manager.Running(id) && std::chrono::steady_clock::now() < until &&
             !stop.stop_requested())
        std::this_thread::sleep_for(kWakePoll);
      if (!playable(path) && s.manager.Running(id)) {
        comeBack(res);
        return;
      }
    }
  }
  res.Set("Content-Type", "application/vnd.apple.mpegurl");
  res.Set("Cache-Control", "no-store");
  const auto page = s.playlists.Get(id);
  if (!page) {
    // On the network thread, an on-demand channel that fell asleep since
    // the route's choice: it wakes for this request, and the player asks
    // again.
    if (inlineRun && s.manager.Watched(id))
      comeBack(res);
    else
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
                     return playlistExec(s, req);
                   }});
}

}  // namespace tivel::http
