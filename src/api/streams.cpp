// Stream delivery: the live playlist and segments of a channel, public.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "api/api.hpp"
#include "engine/joins.hpp"
#include "engine/stream_dir.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "sys/unique_fd.hpp"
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

// The playlist `path` in the stream directory `dir` as players get it:
// without the discontinuity tags of runs that join the one before
// (joins.hpp). What is left out is served from a file in memory that
// carries the playlist's own time, so that conditional and range requests
// are answered as for the file itself. -1 when there is no playlist.
int openPlaylist(const std::string& dir, const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return -1;
  const auto joins = ReadJoins(dir);
  struct stat st {};
  if (joins.empty() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return fd.Release();
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ::lseek(fd.Get(), 0, SEEK_SET) == 0 ? fd.Release() : -1;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string served = DropJoinTags(text, joins);
  sys::UniqueFd mem(::memfd_create("playlist", MFD_CLOEXEC));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (served == text || !mem || !sys::WriteAll(mem.Get(), served, "memfd") || ::futimens(mem.Get(), times) != 0 ||
      ::lseek(mem.Get(), 0, SEEK_SET) != 0)
    // As written, tags and all: still a playlist every player plays.
    return ::lseek(fd.Get(), 0, SEEK_SET) == 0 ? fd.Release() : -1;
  return mem.Release();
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

// The playlist. A request for a sleeping on-demand channel wakes it and
// waits for its first segment instead of failing; it runs on the waiting
// handlers' pool, so that the wait holds neither a network thread nor a
// thread of the API.
void playlist(Server& s, const Request& req, Response& res) {
  const std::int64_t id = idOf(req);
  if (id <= 0) {
    notFound(res);
    return;
  }
  const std::string path = sys::JoinPath(StreamDir(s.store.Data(), id), kPlaylistName);
  if (s.manager.Watched(id) && !playable(path)) {
    const auto until = std::chrono::steady_clock::now() + kWakeWait;
    // A viewer that leaves (or a service that stops) ends its wait.
    const std::stop_token stop = req.Stop();
    while (!playable(path) && s.manager.Running(id) && std::chrono::steady_clock::now() < until &&
           !stop.stop_requested())
      std::this_thread::sleep_for(kWakePoll);
    if (!playable(path) && s.manager.Running(id)) {
      res.Set("Retry-After", "2");
      fail(res, 503, "El canal está arrancando; reintente");
      return;
    }
  }
  res.Set("Content-Type", "application/vnd.apple.mpegurl");
  res.Set("Cache-Control", "no-store");
  const int fd = openPlaylist(StreamDir(s.store.Data(), id), path);
  if (fd < 0) {
    notFound(res);
    return;
  }
  serveFD(req, res, fd);
}

}  // namespace

void RegisterStreamRoutes(Server& s, Routes& routes) {
  routes.outer.Handle("GET /streams/{id}/{file}", [&s](const Request& req, Response& res) { segment(s, req, res); },
                      Exec::Inline);
  routes.outer.Handle(std::string("GET /streams/{id}/") + kPlaylistName,
                      [&s](const Request& req, Response& res) { playlist(s, req, res); }, Exec::Wait);
}

}  // namespace tivel::http
