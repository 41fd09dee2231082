/*
 * Turns route patterns into lists of segments and picks the best one for a request by scanning the
 * whole table. Handle parses a pattern and refuses duplicates; Find splits and decodes the path,
 * drops routes whose path or method does not fit, and ranks the rest. BodyFor runs the same match
 * just for the body rule. Nothing here locks, so routes must all be registered before threads
 * start matching.
 */
#include <algorithm>
#include <set>
#include <stdexcept>

#include "http/router.hpp"
#include "http/url.hpp"

namespace tivel::http {

struct Router::Route {
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool wildcard = false;
  };
  std::string method;  // empty: every method
  std::vector<Segment> segments;
  bool prefix = false;  // path ended in "/": covers everything below
  Handler handler;
  RouteOptions options;
};

namespace {

// "/a/b/" gives "a", "b" and an empty last piece, "/" a single empty piece, and a path without a
// leading slash nothing. The pieces are views into `path`.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler, Exec exec) {
  Handle(pattern, std::move(handler), RouteOptions{.exec = exec});
}

void Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto route = std::make_shared<Route>();
  auto blank = pattern.find(' ');
  std::string_view path = pattern;
  if (blank != std::string_view::npos) {
    route->method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
  }
  if (path.empty() || path.front() != '/') throw std::logic_error("route pattern without a path: " + std::string(pattern));
  auto parts = splitPath(path);
  // The pattern "/" ends up as a prefix with no segments, which covers every path that starts with
  // a slash.
  if (!parts.empty() && parts.back().empty()) {
    route->prefix = true;
    parts.pop_back();
  }
  for (auto p : parts) {
    Route::Segment seg;
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      seg.wildcard = true;
      seg.text = std::string(p.substr(1, p.size() - 2));
    } else {
      seg.text = std::string(p);
    }
    route->segments.push_back(std::move(seg));
  }
  // Parameter names don't count: "/a/{x}" and "/a/{y}" clash, since no request could tell them
  // apart.
  for (const auto& other : routes_) {
    if (other->method != route->method || other->prefix != route->prefix ||
        other->segments.size() != route->segments.size())
      continue;
    bool same = true;
    for (std::size_t i = 0; i < route->segments.size() && same; ++i) {
      const auto& a = other->segments[i];
      const auto& b = route->segments[i];
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) throw std::logic_error("route registered twice: " + std::string(pattern));
  }
  route->handler = std::move(handler);
  route->options = options;
  routes_.push_back(std::move(route));
}

Router::Match Router::Find(std::string_view method, std::string_view rawPath) const {
  auto rawSegs = splitPath(rawPath);
  std::vector<std::string> segs;
  segs.reserve(rawSegs.size());
  // Decoding comes after splitting, so "%2F" stays inside its segment. A segment that can't be
  // decoded is matched as sent.
  for (auto s : rawSegs) segs.push_back(PathUnescape(s).value_or(std::string(s)));

  auto pathMatches = [&](const Route& r) {
    if (r.prefix) {
      // "/a/" covers "/a/" and everything below, not "/a".
      if (segs.size() < r.segments.size() + 1) return false;
    } else if (segs.size() != r.segments.size()) {
      return false;
    }
    // The length checks above keep segs[i] in range.
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
      const auto& seg = r.segments[i];
      if (seg.wildcard ? segs[i].empty() : segs[i] != seg.text) return false;
    }
    return true;
  };
  auto methodMatches = [&](const Route& r) {
    return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
  };
  // True when a is strictly more specific than b (both match the request).
  auto moreSpecific = [](const Route& a, const Route& b) {
    std::size_t n = std::min(a.segments.size(), b.segments.size());
    // Both routes match the same request, so literals at one position are equal and only the
    // wildcard flag can differ. For "/a/b", "/a/{x}" beats "/{y}/b" at the first segment.
    for (std::size_t i = 0; i < n; ++i) {
      if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
    }
    if (a.prefix != b.prefix) return !a.prefix;
    if (a.prefix && a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    if (a.method.empty() != b.method.empty()) return !a.method.empty();
    return false;
  };

  Match m;
  const Route* best = nullptr;
  std::set<std::string> allowed;
  bool anyPath = false;
  for (const auto& r : routes_) {
    if (!pathMatches(*r)) continue;
    anyPath = true;
    if (!methodMatches(*r)) {
      // The method can't be empty here, as such a route accepts everything. The set sorts and
      // removes duplicates.
      allowed.insert(r->method);
      if (r->method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best || moreSpecific(*r, *best)) best = r.get();
  }
  // A route that fits wins even if a more specific path refused the method; `allowed` is then
  // dropped.
  if (!best) {
    if (anyPath) {
      for (const auto& a : allowed) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += a;
      }
    }
    return m;
  }
  // These pointers lead into the route, so a Match must not outlive its Router.
  m.handler = &best->handler;
  m.exec = best->options.exec;
  if (best->options.choose) m.choose = &best->options.choose;
  m.body = best->options.body;
  m.inner = best->options.inner;
  m.prefix = best->prefix;
  m.depth = best->segments.size();
  for (std::size_t i = 0; i < best->segments.size(); ++i)
    if (best->segments[i].wildcard) m.params.emplace_back(best->segments[i].text, segs[i]);
  return m;
}

BodyRule Router::BodyFor(std::string_view method, std::string_view rawPath) const {
  auto m = Find(method, rawPath);
  if (!m.handler) return {};
  // The inner table gets the full path, and its rule replaces this one whole, including `guarded`
  // and `time`.
  if (m.inner) {
    if (auto inner = m.inner->BodyFor(method, rawPath); inner.limit > 0) return inner;
  }
  return m.body;
}

}  // namespace tivel::http
