#pragma once
// The HTTP layer as endpoint code sees it: a request, a response, the route
// table, the `Server` object and the shared JSON helpers. This header does not
// include the HTTP library; handlers written against it compile in a second.
//
// How a resource file adds its endpoints
// --------------------------------------
// Each resource lives in its own file `src/http/api_<resource>*.cpp` and
// defines exactly one registration function declared at the bottom of this
// header, for example:
//
//   void RegisterSettingsRoutes(Server& s, Routes& routes) {
//     routes.api.Handle("GET /api/settings", [&s](const Request& req, Response& res) {
//       jsonOut(res, ToJson(s.store.GetSettings()));
//     });
//     routes.api.Handle("PUT /api/settings", [&s](const Request& req, Response& res) {
//       Settings next{};
//       if (!decode(res, req, [&](const nlohmann::json& v) { return DecodeSettings(v, next, true); })) return;
//       ...
//     });
//   }
//
// `routes.api` is the inner router behind the session guard (paths under
// "/api/"); `routes.outer` is the public router ("/playlist/...",
// "/posters/..."). The build compiles every `src/http/*.cpp` and calls each
// registration function whose file exists, so nothing else needs editing.
//
// Threads: handlers run on a pool of worker threads (up to 64 at once; more
// requests wait for a free one) and may block (database, locks, child
// processes, outbound HTTP). A handler that only touches memory or one local
// file may ask to run on the network thread with `Exec::Inline` (the stream
// files and the panel files do); it must then never block on a lock held
// across slow work. A handler whose client disconnects sees `req.Stop()`
// requested; long work should pass that token on.
//
// Answers: a handler fills the Response it is given; the listener sends it
// when the handler returns (HEAD requests get the headers and the length of
// that body, without the body). Files go out with sendfile via serveFile.
// Testing: `Server::Handle(Request::Make(...))` runs the whole root handler
// in process; `Listener::Start` (listener.hpp) serves a Server on a port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backup/backups.hpp"
#include "engine/manager.hpp"
#include "http/auth.hpp"
#include "http/metrics_seam.hpp"
#include "store/config.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tivel {
class Store;
}

namespace tivel::http {

// ---------------------------------------------------------------------------
// Request

// One received HTTP request, complete with its body. Immutable; handlers get
// it by const reference and may keep string_views into it for the duration of
// the handler only.
class Request {
 public:
  // Builds a request without a network (tests, in-process dispatch). `target`
  // is the request target as it appears on the request line ("/a/b?x=1");
  // header names are matched without regard to case. `remote` is "ip:port".
  static Request Make(std::string method, std::string target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string remote = "127.0.0.1:40000");

  // Upper-case method as sent ("GET", "HEAD", "POST", ...).
  std::string_view Method() const { return method_; }
  // True for HEAD requests (which GET routes also answer; the body a handler
  // writes is then dropped, its length kept).
  bool IsHead() const { return method_ == "HEAD"; }
  // The path, percent-decoded ("/streams/1/index.m3u8"); no query.
  std::string_view Path() const { return path_; }
  // The path exactly as sent, still percent-encoded.
  std::string_view RawPath() const { return rawPath_; }

  // The text of the `{name}` segment of the matched route pattern,
  // percent-decoded (so "%2F" yields "/"); empty when the route has none.
  std::string_view Param(std::string_view name) const;
  // The first value of the query parameter `name`, decoded ('+' is a blank);
  // nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The first header `name` (any case); empty when absent.
  std::string_view Header(std::string_view name) const;
  // Whether the header `name` is present at all.
  bool HasHeader(std::string_view name) const;
  // The value of the first cookie `name` across all Cookie headers; nullopt
  // when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The body bytes as received.
  std::string_view Body() const { return body_; }
  // True when the listener left the body unread because it exceeds what the
  // route accepts (Body() is then empty); a handler that reads bodies
  // answers with its own too-large error.
  bool BodyTooLarge() const { return bodyTooLarge_; }
  // "ip:port" of the peer; "[v6]:port" for IPv6.
  std::string_view RemoteAddr() const { return remote_; }
  // The peer's address without the port ("" when it cannot be split).
  std::string RemoteHost() const;
  // Requested when the client's connection closes or the server stops hard;
  // long handlers (outbound HTTP, expansions) pass it on to abort early.
  std::stop_token Stop() const { return stop_; }

  // Used by the router and the listener.
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  std::string_view RawQuery() const { return rawQuery_; }
  // Keeps the storage of string_views handed to us alive (listener use).
  void Hold(std::shared_ptr<void> owner) { owner_ = std::move(owner); }
  // Sets the body to a view of storage the caller keeps alive via Hold().
  void SetBodyView(std::string_view body) { body_ = body; }
  void SetBodyTooLarge() { bodyTooLarge_ = true; }

 private:
  std::string method_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string ownBody_;
  std::string_view body_;
  bool bodyTooLarge_ = false;
  std::string remote_;
  std::stop_token stop_;
  std::shared_ptr<void> owner_;
};

// ---------------------------------------------------------------------------
// Response

// A file to send with sendfile: `fd` is an open descriptor the response
// owns (closed when sent or dropped), of which `length` bytes from
// `offset` are sent.
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body produced over time, of unknown length (a live stream). The
// listener sends it chunked (close-delimited to HTTP/1.0 clients) and asks
// for the next piece whenever the previous one has gone out, so a source
// never has more than one piece on its way. Its calls run on the network
// thread and must not block.
class BodySource {
 public:
  virtual ~BodySource() = default;

  struct Piece {
    enum class Kind {
      Data,   // send `file` (the piece owns its descriptor)
      Wait,   // nothing yet: the source calls `wake` once when there may be
      End,    // the body is complete: end it cleanly
      Abort,  // drop the client: the connection closes without a clean end
    };
    Kind kind = Kind::End;
    FileBody file;
  };
  // The next piece. With Kind::Wait the source keeps `wake` and calls it
  // once, from any thread, when Next may have more (or the body ends); the
  // call may come after the source is gone and then does nothing.
  virtual Piece Next(std::function<void()> wake) = 0;
};

// What a handler answers. Start state: status 200, the security headers of
// the server already set, empty body.
class Response {
 public:
  Response() = default;
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  // Replaces every header `name` (any case) by one with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a header line, keeping existing ones (Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  // Removes every header `name`.
  void Del(std::string_view name);
  // The first header `name`; empty when absent.
  std::string_view Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // Appends to the body (an in-memory body replaces a file body).
  void Write(std::string_view bytes);
  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }

  // Sends `length` bytes of the open file `fd` from `offset` instead of an
  // in-memory body; the response takes ownership of `fd`.
  void SetFile(int fd, std::uint64_t offset, std::uint64_t length);
  const std::optional<FileBody>& File() const { return file_; }
  // Releases the file descriptor to the caller (listener use).
  std::optional<FileBody> TakeFile();

  // Sends the body produced by `source` instead (only with status 200 to a
  // GET; HEAD gets the headers alone). No Content-Length is sent.
  void SetSource(std::unique_ptr<BodySource> source) { source_ = std::move(source); }
  std::unique_ptr<BodySource> TakeSource() { return std::move(source_); }
  bool HasSource() const { return source_ != nullptr; }

  // Closes the connection after this response (oversized bodies).
  void CloseConnection() { close_ = true; }
  bool Closes() const { return close_; }

 private:
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::optional<FileBody> file_;
  std::unique_ptr<BodySource> source_;
  bool close_ = false;
};

// ---------------------------------------------------------------------------
// Routing

using Handler = std::function<void(const Request&, Response&)>;

// Where a handler runs: on the worker pool (default; may block) or directly
// on the network thread (must be quick and never block).
enum class Exec { Pool, Inline };

// One route table. A pattern is an optional method, a blank and a path:
// "GET /api/channels/{id}", "/api/" , "POST /api/channels/{id}/{action}".
// `{name}` stands for exactly one non-empty path segment; a path ending in
// "/" covers every path below it; a pattern without a method accepts every
// method; a GET pattern also answers HEAD. When several patterns match, the
// most specific one wins: at the first segment where they differ a literal
// beats a `{name}`, an exact path beats a covering prefix (a longer prefix
// beats a shorter one), a pattern with a method beats one without.
class Router {
 public:
  // Adds a route; registering the same method and path twice is a
  // programming error (throws std::logic_error).
  void Handle(std::string_view pattern, Handler handler, Exec exec = Exec::Pool);

  // The outcome of matching a request against this table.
  struct Match {
    const Handler* handler = nullptr;  // null when nothing matched
    Exec exec = Exec::Pool;
    std::vector<std::pair<std::string, std::string>> params;
    // When the path matched some pattern but no pattern allowed the method:
    // the allowed methods ("GET, HEAD, PUT"), for a 405 answer.
    std::string allow;
    // The matched pattern covers a subtree ("/api/") and has this many
    // path segments.
    bool prefix = false;
    std::size_t depth = 0;
  };
  // Matches `method` and the raw (still percent-encoded) path.
  Match Find(std::string_view method, std::string_view rawPath) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
};

// The two tables of the server: `outer` for public routes (anything not
// under "/api/", plus "POST /api/login"), `api` for the routes behind the
// session guard (every other path under "/api/"; write methods also need the
// CSRF header and a JSON content type before the handler runs).
struct Routes {
  Router outer;
  Router api;
};

// ---------------------------------------------------------------------------
// The server object

// The process's one HTTP server object. Read-only after NewServer apart from
// the two mutexes and the metrics sampler, which guards itself.
// Lock order: `mut` before the manager's lock; `imports` is independent.
struct Server {
  Server(Store& store, Config config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Store& store;
  Manager manager;
  Auth auth;
  Backups backups;
  Config config;
  MetricsSampler metrics;
  // Serialises every API change of channels and categories: channel save,
  // bulk creation, category changes, channel actions and deletion. Held for
  // the whole request; taken before the manager's lock.
  std::mutex mut;
  // Serialises import preview and confirmation.
  std::mutex imports;

  // Dispatches one request through the whole root handler (security headers,
  // outer router, session guard, inner router) on the calling thread. The
  // listener uses it for every request; tests may call it directly.
  Response Handle(Request& req);
  // Where the request's handler runs (listener use).
  Exec ExecFor(const Request& req) const;
  // The route tables, filled by NewServer.
  const Routes& Table() const { return routes_; }
  Routes& Table() { return routes_; }

 private:
  Routes routes_;
};

// Builds the Server with its Manager, Auth (one bcrypt computation: a
// noticeable fraction of a second) and Backups, and fills the route tables
// with every registered resource. Nothing is started.
std::unique_ptr<Server> NewServer(Store& store, int port, std::string mediaRoot, bool secureCookies,
                                  std::string publicURL);

// ---------------------------------------------------------------------------
// Shared helpers for handlers

// 200 (status left as is) with `value` as compact JSON plus a newline and
// Content-Type "application/json".
void jsonOut(Response& res, const json::Value& value);
// The error answer: `status` with {"error":"<message>"} plus a newline.
void fail(Response& res, int status, std::string_view message);
// Plain-text not-found answer: 404 "404 page not found\n".
void notFound(Response& res);

// A body limit of 2 MiB applies to decode.
inline constexpr std::size_t kMaxJSONBody = 2 * 1024 * 1024;
// The import upload, the one body larger than that.
inline constexpr std::size_t kMaxImportBody = 48 * 1024 * 1024;

// Reads the request body as one JSON value and hands it to `bind`, which
// decodes it into the caller's target (typically with json::Bind(v, fields,
// true) or a record's own decoder with unknown keys refused). Returns true on
// success. On any failure (body over 2 MiB, empty body, malformed JSON, an
// error from `bind`) writes 400 "JSON inválido: <detail>" and returns false;
// the handler then returns at once. Text after the first JSON value is not
// looked at; the Content-Type is not checked here.
bool decode(Response& res, const Request& req, const std::function<Result<>(const nlohmann::json&)>& bind);
// Shorthand: decodes into the given fields with unknown keys refused.
bool decode(Response& res, const Request& req, const std::vector<json::Field>& fields);

// The `{id}` segment as a signed 64-bit integer: 0 when absent or not a
// number (optional sign, digits only); saturates at the 64-bit limits.
std::int64_t idOf(const Request& req);
// The same rule for any text.
std::int64_t ParseID(std::string_view text);

// The public base URL: the configured public_url without trailing "/", or
// "http://" + the Host header exactly as sent.
std::string base(const Server& s, const Request& req);

// ---------------------------------------------------------------------------
// Files

// Serves the open file `fd` (taken over) with the standard static-file
// answer: Last-Modified from its modification time, 304 for a matching
// If-Modified-Since, single byte ranges with 206 (416 when unsatisfiable),
// Accept-Ranges "bytes". Content-Type is left as the caller set it.
void serveFD(const Request& req, Response& res, int fd);
// Opens `path` read-only and serves it as above; 404 plain text when it
// cannot be opened or is not a regular file. The caller has already confined
// `path` to the directory it serves.
void serveFile(const Request& req, Response& res, const std::string& path);

// ---------------------------------------------------------------------------
// Registration functions of the resource files (each defined in its own
// src/http/api_<resource>*.cpp; called by NewServer when present).

void RegisterChannelRoutes(Server& s, Routes& routes);      // status, actions, events
void RegisterStreamRoutes(Server& s, Routes& routes);       // GET /streams/{id}/{file}
void RegisterLibraryRoutes(Server& s, Routes& routes);      // files, expand, bulk
void RegisterChannelEditRoutes(Server& s, Routes& routes);  // POST /api/channels, PUT /api/channels/{id}
void RegisterSettingsRoutes(Server& s, Routes& routes);     // categories and settings
void RegisterPlaylistRoutes(Server& s, Routes& routes);     // M3U playlists and preview
void RegisterPosterRoutes(Server& s, Routes& routes);       // posters and TMDB
void RegisterBackupRoutes(Server& s, Routes& routes);       // backups
void RegisterImportRoutes(Server& s, Routes& routes);       // import preview and confirm
void RegisterLiveTVRoutes(Server& s, Routes& routes);       // live.ts, XMLTV guide, tuner documents
void RegisterMetricsRoutes(Server& s, Routes& routes);      // GET /metrics

}  // namespace tivel::http
