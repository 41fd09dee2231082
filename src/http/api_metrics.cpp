// GET /metrics: the service's figures for a Prometheus scraper. Public
// while M3U publication is on (the same facts are public in the
// playlists), so a scraper needs no session.
#include "http/api.hpp"
#include "http/monitoring.hpp"
#include "store/store.hpp"

namespace tivel::http {

namespace {

// Takes one snapshot per channel and writes the result as Prometheus text. A failed store read
// answers 500 rather than reporting zeros, which a scraper would record as real values.
void metrics(Server& s, Response& res) {
  if (!s.store.GetSettings().M3UEnabled) {
    notFound(res);
    return;
  }
  auto channels = s.store.Channels();
  if (!channels) {
    fail(res, 500, channels.error().message);
    return;
  }
  auto restarts = s.store.RestartsToday(Clock::now());
  if (!restarts) {
    fail(res, 500, restarts.error().message);
    return;
  }
  std::vector<ChannelFigures> figures;
  std::vector<int> pids;
  for (const auto& c : *channels) {
    const Runtime rt = s.manager.Snapshot(c.ID);
    // Channels without a process are left out of the pids passed to the host metrics, but they
    // still get their own figures.
    if (rt.PID > 0) pids.push_back(rt.PID);
    const auto r = restarts->find(c.ID);
    // A channel with no entry in the restarts map is reported with 0, so its series doesn't vanish
    // on a quiet day.
    figures.push_back({.id = c.ID,
                       .name = c.Name,
                       .state = rt.State,
                       .encoderUp = rt.PID > 0,
                       .bitrateKbps = rt.Bitrate,
                       .progressSeconds = rt.Progress,
                       .restartsToday = r == restarts->end() ? 0 : r->second});
  }
  const json::Value host = s.metrics.Read(s.store.Data(), pids);
  res.Set("Content-Type", kPrometheusContentType);
  res.Set("Cache-Control", "no-store");
  auto families = ServiceMetricFamilies(figures, Counters(), host);
  // Both gauges below come from this one verdict, so a scrape can't mix two different moments.
  const RealTime::Verdict pace = s.manager.Pace();
  families.push_back(MetricFamily{"tivel_channels_behind_realtime",
                                  "Running channels whose encoder writes media slower than real time.",
                                  "gauge",
                                  {{{}, static_cast<double>(pace.behind)}}});
  // The flag becomes a number because gauge samples are numeric: 1.0 when overloaded, otherwise
  // 0.0.
  families.push_back(MetricFamily{"tivel_host_overloaded",
                                  "1 while the host no longer keeps real time for its channels.",
                                  "gauge",
                                  {{{}, pace.overloaded ? 1.0 : 0.0}}});
  res.Write(WritePrometheus(families));
}

}  // namespace

// The handler itself checks the publication setting on each request, so switching it takes effect
// without registering the route again.
void RegisterMetricsRoutes(Server& s, Routes& routes) {
  routes.outer.Handle("GET /metrics", [&s](const Request&, Response& res) { metrics(s, res); });
}

}  // namespace tivel::http
