#pragma once
// The HTTP layer as endpoint code sees it: a request (request.hpp), a
// response (response.hpp), the route tables (router.hpp), the `Server` object
// (server.hpp) and the shared JSON helpers below. None of these include the
// HTTP library; handlers written against them compile in a second.
//
// How a resource file adds its endpoints
// --------------------------------------
// Each resource lives in its own file `src/api/<resource>*.cpp` and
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
// "/posters/..."). To add a resource: write its file, declare its
// registration function at the bottom of this header, call it from
// `NewServer` (server.cpp) and add the file to src/api/CMakeLists.txt. A
// function declared and called but not written fails the link.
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/files.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "api/server.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tivel::http {

// ---------------------------------------------------------------------------
// Shared helpers for handlers

// 200 (status left as is) with `value` as compact JSON plus a newline and
// Content-Type "application/json".
void jsonOut(Response& res, const json::Value& value);
// The error answer: `status` with {"error":"<message>"} plus a newline.
void fail(Response& res, int status, std::string_view message);
// The one mapping of error kinds to statuses: not found 404, conflict 409,
// invalid 400, unavailable 503, internal 500.
int StatusOf(ErrorKind kind);
// The error answer for `error`: StatusOf its kind, with its message.
void fail(Response& res, const Error& error);
// The answer to a body over its limit: 400 "JSON inválido: http: request
// body too large", and the connection closes (the rest is never read).
void bodyTooLarge(Response& res);

// A body limit of 2 MiB applies to decode.
inline constexpr std::size_t kMaxJSONBody = 2 * 1024 * 1024;
// The login's body: a name and a password of at most 72 bytes, under a
// kilobyte even with every byte escaped. Nobody logged in yet may make the
// service hold more than this.
inline constexpr std::size_t kMaxLoginBody = 4 * 1024;
// How long the login's body may take after its header.
inline constexpr std::chrono::seconds kLoginBodyTime{5};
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

// The duration of the media file `path` (resolved, below the media root):
// the file is opened here, confined to the media root, and the prober reads
// that descriptor, so that what was checked is what is measured.
Result<double> ProbeMedia(const Server& s, std::stop_token stop, const std::string& path);

// The public base URL: the configured public_url without trailing "/", or
// "http://" + the Host header exactly as sent.
std::string base(const Server& s, const Request& req);

// ---------------------------------------------------------------------------
// Registration functions of the resource files (each defined in its own
// src/api/<resource>*.cpp; all called by NewServer).

void RegisterChannelRoutes(Server& s, Routes& routes);      // status, actions, events
void RegisterStreamRoutes(Server& s, Routes& routes);       // GET /streams/{id}/{file}
void RegisterLibraryRoutes(Server& s, Routes& routes);      // files, expand, bulk
void RegisterChannelEditRoutes(Server& s, Routes& routes);  // POST /api/channels, PUT /api/channels/{id}
void RegisterSettingsRoutes(Server& s, Routes& routes);     // categories and settings
void RegisterPlaylistRoutes(Server& s, Routes& routes);     // M3U playlists and preview
void RegisterPosterRoutes(Server& s, Routes& routes);       // posters and TMDB
void RegisterBackupRoutes(Server& s, Routes& routes);       // backups
void RegisterRescanRoutes(Server& s, Routes& routes);       // POST /api/channels/{id}/rescan
void RegisterImportRoutes(Server& s, Routes& routes);       // import preview and confirm
void RegisterLiveTVRoutes(Server& s, Routes& routes);       // live.ts, XMLTV guide, tuner documents
void RegisterMetricsRoutes(Server& s, Routes& routes);      // GET /metrics

}  // namespace tivel::http
