#pragma once
// Route tables: patterns with methods and `{name}` segments, matched most
// specific first.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tivel::http {

using Handler = std::function<void(const Request&, Response&)>;

class Router;

// How much body a request may bring and what must let it in before any of
// it is read. A limit of 0 reads no body at all (the handler sees
// Request::BodyTooLarge() when one came).
struct BodyRule {
  std::size_t limit = 0;
  // The application's guard (Application::Guard) decides, on the worker
  // pool, before the body is read; else its admission (Application::Admit)
  // does, on the network thread.
  bool guarded = false;
  // How long the body may take to arrive after the header; 0: as long as
  // the whole request may take.
  std::chrono::seconds time{0};
};

// What a route asks of the transport besides its handler.
struct RouteOptions {
  Exec exec = Exec::Pool;
  // Where one request runs, when the route decides per request (a
  // playlist that can be answered at once, or must wait for a channel to
  // wake); `exec` when empty. Called on the network thread once the header
  // is in, with the request's `{name}` segments set: quick, never blocking.
  std::function<Exec(const Request&)> choose;
  BodyRule body;
  // The table this route hands its requests on to (a subtree behind a
  // guard); a route matched there with a body limit of its own has its
  // body rule instead of this one's.
  const Router* inner = nullptr;
};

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
  // The same with the route's body rule and inner table.
  void Handle(std::string_view pattern, Handler handler, RouteOptions options);

  // The outcome of matching a request against this table.
  struct Match {
    const Handler* handler = nullptr;  // null when nothing matched
    Exec exec = Exec::Pool;
    // The route's RouteOptions::choose; null when it has none.
    const std::function<Exec(const Request&)>* choose = nullptr;
    BodyRule body;
    const Router* inner = nullptr;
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
  // The body rule of the route `method` and `rawPath` match, through its
  // inner table; no body when nothing matches.
  BodyRule BodyFor(std::string_view method, std::string_view rawPath) const;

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

}  // namespace tivel::http
