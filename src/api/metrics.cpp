// GET /metrics: the service's figures for a Prometheus scraper. Public
// while M3U publication is on (the same facts are public in the
// playlists), so a scraper needs no session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "api/api.hpp"
#include "engine/channel_status.hpp"
#include "engine/stream_dir.hpp"
#include "livetv/monitoring.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "sys/unique_fd.hpp"
#include "util/version.hpp"

namespace tivel::http {

namespace {

// How long ago the channel's live playlist was last rewritten, the longest
// segment it announces and the rate of its last few segments; nullopt age
// when there is no playlist. The rate is what players receive, measured
// over segments of whichever files made them, so it neither drops to 0 at
// a file change nor outlives the stream.
struct PlaylistPace {
  std::optional<std::chrono::duration<double>> age;
  double target = 0;
  double bytesPerSecond = 0;
};

// The playlist lists 8 segments of about 4 s: three of them span a file
// change or two and still follow a change of rate within seconds.
constexpr int kRateSegments = 3;
// A playlist is a few hundred bytes; anything longer than this is not ours.
constexpr std::size_t kPlaylistLimit = 64 * 1024;

PlaylistPace playlistPace(const std::string& dataDir, std::int64_t id) {
  PlaylistPace out;
  const std::string dir = StreamDir(dataDir, id);
  const std::string path = sys::JoinPath(dir, kPlaylistName);
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return out;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  out.age = std::max(std::chrono::duration<double>(std::chrono::system_clock::now() - modified),
                     std::chrono::duration<double>(0));
  std::string text;
  char buf[8192];
  while (text.size() < kPlaylistLimit) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const Playlist playlist = ParsePlaylist(text);
  out.target = playlist.targetDuration.value_or(0);
  double seconds = 0;
  double bytes = 0;
  int counted = 0;
  for (auto it = playlist.entries.rbegin(); it != playlist.entries.rend() && counted < kRateSegments; ++it) {
    struct stat seg {};
    if (!it->number || !it->finished || !(it->duration > 0) ||
        ::stat(StreamPath(dir, it->uri).c_str(), &seg) != 0)
      continue;
    seconds += it->duration;
    bytes += static_cast<double>(seg.st_size);
    ++counted;
  }
  if (seconds > 0) out.bytesPerSecond = bytes / seconds;
  return out;
}

void metrics(Server& s, Response& res) {
  if (!s.store.GetSettings().M3UEnabled) {
    notFound(res);
    return;
  }
  auto list = ReadChannelStatus(s.store, s.manager, StatusDetail::Today, Clock::now());
  if (!list || list->restartsError) {
    fail(res, list ? *list->restartsError : list.error());
    return;
  }
  std::vector<ChannelFigures> figures;
  std::vector<int> pids;
  for (const auto& st : list->channels) {
    const Channel& c = st.channel;
    const Runtime& rt = st.runtime;
    if (rt.PID > 0) pids.push_back(rt.PID);
    const PlaylistPace pace = st.running ? playlistPace(s.store.Data(), c.ID) : PlaylistPace{};
    const bool onAir = OnAir(st.running, pace.age, pace.target);
    figures.push_back({.id = c.ID,
                       .name = c.Name,
                       .state = rt.State,
                       .desired = c.Desired,
                       .gaveUp = !st.running && rt.RetryAt != TimePoint{},
                       .onAir = onAir,
                       .encoderUp = rt.PID > 0,
                       .bitrateKbps = onAir ? pace.bytesPerSecond * 8 / 1000 : 0,
                       .progressSeconds = rt.Progress,
                       .restartsToday = st.restartsToday.value_or(0)});
  }
  const json::Value host = s.metrics.Read(s.store.Data(), pids);
  res.Set("Content-Type", kPrometheusContentType);
  res.Set("Cache-Control", "no-store");
  auto families = ServiceMetricFamilies(kVersion, figures, Counters(), host);
  const RealTime::Verdict pace = s.manager.Pace();
  families.push_back(MetricFamily{"tivel_channels_behind_realtime",
                                  "Running channels whose encoder writes media slower than real time.",
                                  "gauge",
                                  {{{}, static_cast<double>(pace.behind)}}});
  families.push_back(MetricFamily{"tivel_host_overloaded",
                                  "1 while the host no longer keeps real time for its channels.",
                                  "gauge",
                                  {{{}, pace.overloaded ? 1.0 : 0.0}}});
  res.Write(WritePrometheus(families));
}

}  // namespace

void RegisterMetricsRoutes(Server& s, Routes& routes) {
  routes.outer.Handle("GET /metrics", [&s](const Request&, Response& res) { metrics(s, res); });
}

}  // namespace tivel::http
