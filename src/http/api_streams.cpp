// Stream delivery: the live playlist and segments of a channel, public.
#include "http/api.hpp"
#include "store/store.hpp"
#include "util/counters.hpp"

namespace tivel::http {

namespace {

// Only the encoder's own output names are served: the playlist and
// "segment-*.ts". Anything else, including names with a directory part or a
// NUL byte, is refused before the file system is touched.
bool servedName(std::string_view file) {
  if (file.find('/') != std::string_view::npos || file.find('\0') != std::string_view::npos) return false;
  if (file == "index.m3u8") return true;
  return file.size() >= 8 && file.starts_with("segment-") && file.ends_with(".ts");
}

void stream(Server& s, const Request& req, Response& res) {
  const std::int64_t id = idOf(req);
  const std::string_view file = req.Param("file");
  if (id <= 0 || !servedName(file)) {
    notFound(res);
    return;
  }
  if (file == "index.m3u8") {
    res.Set("Content-Type", "application/vnd.apple.mpegurl");
    res.Set("Cache-Control", "no-store");
  } else {
    res.Set("Content-Type", "video/mp2t");
  }
  serveFile(req, res, StreamDir(s.store.Data(), id) + "/" + std::string(file));
  if (file != "index.m3u8" && !req.IsHead() && (res.Status() == 200 || res.Status() == 206))
    Counters().CountSegmentServed();
}

}  // namespace

void RegisterStreamRoutes(Server& s, Routes& routes) {
  routes.outer.Handle("GET /streams/{id}/{file}", [&s](const Request& req, Response& res) { stream(s, req, res); },
                      Exec::Inline);
}

}  // namespace tivel::http
