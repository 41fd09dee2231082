/*
 * Turns each HTTP request into a response and builds the server object that does it. Handle stamps
 * the common headers, refuses unknown methods and malformed paths, redirects paths that are not in
 * clean form, and then looks the rest up in the outer route table. Requests under "/api/" go
 * through the session guard and a second lookup in the inner table, while "/" catches what is left
 * and serves the embedded panel files. ExecFor and BodyFor consult the same outer table, so the
 * place a handler runs and the limits on its body follow from the route. NewServer fills both
 * tables before it hands the server out.
 */
#include <algorithm>

#include "api/api.hpp"
#include "http/files.hpp"
#include "http/url.hpp"
#include "api/web_files.hpp"
#include "store/store.hpp"
#include "util/version.hpp"

namespace tivel::http {

namespace {

// The origin from which poster images are downloaded and shown.
constexpr std::string_view kTMDBImageOrigin = "https://image.tmdb.org";

// Built once, on the first call, and shared by every response; the reference stays valid because
// the string is static. Posters load from TMDB because its origin is listed under img-src; an
// image from another host would be blocked by the browser.
const std::string& contentSecurityPolicy() {
  static const std::string csp = "default-src 'self'; img-src 'self' " + std::string(kTMDBImageOrigin) +
                                 "; style-src 'self'; script-src 'self'; connect-src 'self'; media-src 'self' blob:; "
                                 "worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'";
  return csp;
}

// Only the text from the last dot counts, and case matters: "app.min.js" gives ".js", while "A.JS"
// or a name without a dot falls through to octet-stream. Since responses also carry nosniff, a new
// kind of script or style file needs its line here or browsers will refuse it.
std::string_view contentTypeOf(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The methods HTTP defines; any other is one no route of ours implements.
bool knownMethod(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",    "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::ranges::find(kKnown, method) != std::end(kKnown);
}

void methodNotAllowed(Response& res, const std::string& allow) {
  res.SetStatus(405);
  res.Set("Allow", allow);
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.Write("Method Not Allowed\n");
}

void redirect(Response& res, const std::string& location) {
  res.SetStatus(301);
  res.Set("Location", location);
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.Write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
}

// The embedded panel files: "/" is index.html, "/index.html" moves to "/".
void serveStatic(const Request& req, Response& res) {
  std::string path = CleanPath(req.Path());
  if (path == "/index.html") {
    redirect(res, "/");
    return;
  }
  if (path == "/") path = "/index.html";
  // A view into `path`, without its leading slash, to match the embedded names; `path` must not
  // change from here on.
  std::string_view name = std::string_view(path).substr(1);
  const auto& files = WebFiles();
  auto it = std::ranges::find_if(files, [&](const WebFile& f) { return f.name == name; });
  if (it == files.end()) {
    notFound(res);
    return;
  }
  // The panel's files are only read.
  if (req.Method() != "GET" && req.Method() != "HEAD") {
    methodNotAllowed(res, "GET, HEAD");
    return;
  }
  std::string_view data = it->data;
  res.Set("Content-Type", contentTypeOf(name));
  res.Set("Accept-Ranges", "bytes");
  std::string_view range = req.Header("Range");
  // A Range that does not parse, or of another unit, is ignored: the whole
  // file, as HTTP asks.
  if (auto ranges = range.empty() ? std::nullopt : ParseRanges(range, data.size())) {
    // A range that parsed but selects nothing in the file leaves an empty list, which is answered
    // with 416 and the real size.
    if (ranges->empty()) {
      res.Set("Content-Range", "bytes */" + std::to_string(data.size()));
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.SetStatus(416);
      res.Write("invalid range: failed to overlap\n");
      return;
    }
    // Only a single range gets a 206; a request for several falls through to the whole file. The
    // end in Content-Range is inclusive: start 0 and length 100 of 500 bytes gives "bytes
    // 0-99/500".
    if (ranges->size() == 1) {
      const auto& r = ranges->front();
      res.SetStatus(206);
      res.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                                   std::to_string(data.size()));
      res.Write(data.substr(r.start, r.length));
      return;
    }
  }
  res.Write(data);
}

void healthz(Server& s, Response& res) {
  if (!s.store.Healthy()) {
    fail(res, 503, "db unavailable");
    return;
  }
  json::Value v = json::Value::object();
  v["status"] = "ok";
  v["version"] = std::string(kVersion);
  jsonOut(res, v);
}

// An answer with the headers every answer carries.
Response secured(const Request& req) {
  Response res;
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("X-Frame-Options", "DENY");
  res.Set("Referrer-Policy", "same-origin");
  res.Set("Content-Security-Policy", contentSecurityPolicy());
  if (req.Path().size() >= 5 && req.Path().starts_with("/api/")) res.Set("Cache-Control", "no-store");
  return res;
}

}  // namespace

// Inside the initialisers `config` means the parameter, not the member. Members are initialised in
// the order the class declares them, so manager and auth read the parameter before it is moved
// into the member; declaring config ahead of them would leave them a moved-from value.
Server::Server(Store& store, Config config, EngineOptions engine)
    : store(store), manager(store, config.MediaRoot, std::move(engine)), auth(store, config.SecureCookies), backups(store), config(std::move(config)), playlists(store.Data()) {}

// No public route lets a client in before its body: a login is judged
// once its whole body is read (its route bounds that to 4 KiB and 5 s), so
// a client that never finishes one holds nothing but its connection.
std::optional<Response> Server::Admit(Request&) { return std::nullopt; }

Response Server::Handle(Request& req) {
  Response res = secured(req);
  if (!knownMethod(req.Method())) {
    res.SetStatus(501);
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.Write("501 Not Implemented\n");
    return res;
  }

  // Non-canonical paths ("//", "/./", "/../") move to their clean form
  // before any handler sees them.
  std::string_view raw = req.RawPath();
  // The lookups below rely on a leading slash, so a target such as "*" ends here.
  if (raw.empty() || raw.front() != '/') {
    res.SetStatus(400);
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.Write("400 Bad Request\n");
    return res;
  }
  // The query travels with the redirect: "/a//b?x=1" moves to "/a/b?x=1".
  if (std::string clean = CleanPath(raw); clean != raw) {
    std::string q(req.RawQuery());
    redirect(res, clean + (q.empty() ? "" : "?" + q));
    return res;
  }

  auto m = routes_.outer.Find(req.Method(), raw);
  if (m.handler && m.prefix && !raw.ends_with('/')) {
    // "/api" names the root of a subtree: move to "/api/".
    std::string withSlash = std::string(raw) + "/";
    auto m2 = routes_.outer.Find(req.Method(), withSlash);
    std::size_t segs = static_cast<std::size_t>(std::ranges::count(raw, '/'));
    // The depth test tells a subtree's own root from a path merely caught by a shallower prefix.
    // "/api" has one slash and "/api/" is a pattern of depth one, so it redirects; "/foo" is
    // caught by "/" alone and goes on to the static files.
    if (m2.handler && m2.prefix && m2.depth == segs) {
      std::string q(req.RawQuery());
      redirect(res, withSlash + (q.empty() ? "" : "?" + q));
      return res;
    }
  }
  if (!m.handler) {
    if (!m.allow.empty())
      methodNotAllowed(res, m.allow);
    else
      notFound(res);
    return res;
  }
  req.SetParams(std::move(m.params));
  (*m.handler)(req, res);
  return res;
}

// Does its own lookup, apart from the one in Handle. Parameters are set before the route's chooser
// runs, so that it can read them; an unmatched request runs inline, as its answer is just an
// error.
Exec Server::ExecFor(Request& req) const {
  auto m = routes_.outer.Find(req.Method(), req.RawPath());
  Exec exec = m.handler ? m.exec : Exec::Inline;
  if (m.handler && m.choose) {
    req.SetParams(std::move(m.params));
    exec = (*m.choose)(req);
  }
  req.SetRuns(exec);
  return exec;
}

BodyRule Server::BodyFor(const Request& req) const { return routes_.outer.BodyFor(req.Method(), req.RawPath()); }

bool Server::Guard(const Request& req) {
  Response scratch;
  return auth.Protect(req, scratch);
}

// The handlers capture a reference to the heap object, which stays put when the unique_ptr is
// moved. They live in that object's own route tables, so they last no longer than it does.
std::unique_ptr<Server> NewServer(Store& store, int port, std::string mediaRoot, bool secureCookies,
                                  std::string publicURL, EngineOptions engine) {
  auto s = std::make_unique<Server>(store, Config{port, std::move(mediaRoot), secureCookies, std::move(publicURL)},
                                    std::move(engine));
  Server& srv = *s;
  Routes& r = srv.Table();

  r.outer.Handle("GET /healthz", [&srv](const Request&, Response& res) { healthz(srv, res); });
  // A login's body must come at once and whole before it is looked at.
  r.outer.Handle("POST /api/login", [&srv](const Request& req, Response& res) { srv.auth.Login(req, res); },
                 RouteOptions{.body = {.limit = kMaxLoginBody, .time = kLoginBodyTime}});
  r.outer.Handle(
      "/api/", [&srv](const Request& req, Response& res) {
    // When Protect returns false the refusal is already in `res`, and the inner table is not
    // consulted.
    if (!srv.auth.Protect(req, res)) return;
    auto m = srv.Table().api.Find(req.Method(), req.RawPath());
    if (!m.handler) {
      if (!m.allow.empty())
        methodNotAllowed(res, m.allow);
      else
        notFound(res);
      return;
    }
    // Handlers take a const request, but Handle received it as mutable, so the cast is sound. The
    // inner pattern's parameters must be in place before its handler asks for "id" and the like.
    const_cast<Request&>(req).SetParams(std::move(m.params));
    (*m.handler)(req, res);
      },
      RouteOptions{.body = {.limit = kMaxJSONBody, .guarded = true}, .inner = &r.api});
  r.outer.Handle("/", [](const Request& req, Response& res) { serveStatic(req, res); }, Exec::Inline);

  // Being in the inner table, these two are reached only past the session guard, unlike the login
  // above.
  r.api.Handle("GET /api/session", [&srv](const Request& req, Response& res) { srv.auth.Session(req, res); });
  r.api.Handle("POST /api/logout", [&srv](const Request& req, Response& res) { srv.auth.Logout(req, res); });

  // All registration ends before the server is returned; the tables have no lock and are only read
  // afterwards.
  RegisterChannelRoutes(srv, r);
  RegisterStreamRoutes(srv, r);
  RegisterLiveTVRoutes(srv, r);
  RegisterMetricsRoutes(srv, r);
  RegisterLibraryRoutes(srv, r);
  RegisterChannelEditRoutes(srv, r);
  RegisterSettingsRoutes(srv, r);
  RegisterPlaylistRoutes(srv, r);
  RegisterPosterRoutes(srv, r);
  RegisterBackupRoutes(srv, r);
  RegisterRescanRoutes(srv, r);
  RegisterImportRoutes(srv, r);
  return s;
}

}  // namespace tivel::http
