/*
 * Sorts request paths and status codes into small fixed sets of classes with printable names, and
 * keeps one process-wide set of event counters. The classifiers and name functions are stateless;
 * the counters are atomics reached through Counters().
 */
#include "util/counters.hpp"

namespace tivel {

// The first match wins, so exact paths precede the prefixes covering them: "/api/login" is Login,
// "/api/login/x" is Api. A query string left on "/healthz" would make it Static.
RouteClass ClassifyRoute(std::string_view path) {
  auto under = [&](std::string_view prefix) { return path.starts_with(prefix); };
  if (path == "/healthz") return RouteClass::Health;
  if (path == "/api/login") return RouteClass::Login;
  if (under("/api/")) return RouteClass::Api;
  if (under("/playlist/")) return RouteClass::Playlist;
  if (under("/streams/")) return path.ends_with("/live.ts") ? RouteClass::Live : RouteClass::Stream;
  if (path == "/epg.xml") return RouteClass::Guide;
  if (path == "/discover.json" || path == "/device.xml" || under("/lineup")) return RouteClass::Tuner;
  if (path == "/metrics") return RouteClass::Metrics;
  if (under("/posters/")) return RouteClass::Poster;
  return RouteClass::Static;
}

StatusClass ClassifyStatus(int status) {
  if (status < 100 || status > 599) return StatusClass::Other;
  // 404 / 100 - 1 is 3, the index of "4xx" in StatusClassName, so enumerators and table must keep
  // the same order.
  return static_cast<StatusClass>(status / 100 - 1);
}

std::string_view RouteClassName(RouteClass c) {
  static constexpr std::string_view kNames[] = {"health", "login",  "api",     "playlist", "stream", "live",
                                                "guide",  "tuner",  "metrics", "poster",   "static"};
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kNames) ? kNames[i] : "static";
}

std::string_view StatusClassName(StatusClass c) {
  static constexpr std::string_view kNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kNames) ? kNames[i] : "other";
}

// Other kinds are ignored. Relaxed order suffices for plain totals that publish no other data.
void ServiceCounters::CountEvent(std::string_view kind) {
  if (kind == "watchdog_restart") watchdogRestarts_.fetch_add(1, std::memory_order_relaxed);
  if (kind == "bad_file") filesMarkedBad_.fetch_add(1, std::memory_order_relaxed);
}

ServiceCounters& Counters() {
  static ServiceCounters counters;
  return counters;
}

}  // namespace tivel
