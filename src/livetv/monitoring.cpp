/*
 * Judges from a playlist's age whether a channel is on air, and turns channel figures, service
 * counters and a host sample into one ordered list of metric families. ServiceMetricFamilies works
 * only on what it is handed: it fills one family per figure, moves each into the result once
 * complete, and leaves rendering to its caller. Channel families gain one or more samples per
 * channel, while service-wide figures hold a single sample without labels. A family is listed even
 * when it has no samples, so the set of names stays the same from call to call.
 */
#include "livetv/monitoring.hpp"

#include <algorithm>

#include "engine/stream_dir.hpp"

namespace tivel::http {

namespace {

// The sample list starts empty; callers append to it before moving the family into the result.
MetricFamily family(std::string name, std::string help, std::string type) {
  return MetricFamily{std::move(name), std::move(help), std::move(type), {}};
}

// One host figure: a sample when the sampler's object holds a number.
void hostFigure(std::vector<MetricFamily>& out, const json::Value& host, const char* key, std::string name,
                std::string help, double scale = 1) {
  auto f = family(std::move(name), std::move(help), "gauge");
  if (host.is_object()) {
    // A missing key, a null or a string leaves the family without samples, so an unknown figure is
    // not reported as a real 0.
    auto it = host.find(key);
    if (it != host.end() && it->is_number()) f.samples.push_back({{}, it->get<double>() * scale});
  }
  out.push_back(std::move(f));
}

}  // namespace

// A playlist that gives no target duration yields 0, which OnAir accepts: its limit then falls
// back to 12 seconds.
double TargetDuration(std::string_view playlist) { return ParsePlaylist(playlist).targetDuration.value_or(0); }

// A running channel without an age is off air, as is a stopped one whose age is still recent.
// Otherwise the age decides, and an age equal to the limit still counts as on air.
bool OnAir(bool running, std::optional<std::chrono::duration<double>> age, double targetSeconds) {
  if (!running || !age) return false;
  // Three target durations, but at least 12 seconds, so short segments don't make the state
  // flicker. A target of 2 gives max(6, 12) = 12 seconds; a target of 6 gives 18, so an age of 15
  // is on air only in the second case.
  const double limit = std::max(3 * targetSeconds, 12.0);
  return age->count() <= limit;
}

std::vector<MetricFamily> ServiceMetricFamilies(std::string_view version, const std::vector<ChannelFigures>& channels,
                                                const ServiceCounters& counters, const json::Value& host) {
  std::vector<MetricFamily> out;
  auto build = family("tivel_build_info", "The running build; always 1.", "gauge");
  // The version travels as a label because a sample's value is a number.
  build.samples.push_back({{{"version", std::string(version)}}, 1});
  out.push_back(std::move(build));
  auto state = family("tivel_channel_state", "1 for the state the channel is in, 0 for the others.", "gauge");
  auto onAir = family("tivel_channel_on_air",
                      "1 while the channel's segments keep arriving, across its file changes; 0 otherwise.", "gauge");
  auto desired = family("tivel_channel_desired",
                        "1 while the channel is meant to run (started and not stopped by hand), also while it "
                        "waits to be tried again after its worker gave up.",
                        "gauge");
  auto gaveUp = family("tivel_channel_gave_up",
                       "1 while the channel's worker has given up on it (files all bad or missing, restarts used "
                       "up) and it waits to be tried again by itself.",
                       "gauge");
  // A gauge because the daily figure falls back at midnight; tivel_watchdog_restarts_total below
  // is the counter.
  auto restarts = family("tivel_channel_restarts_today", "Watchdog restarts of the channel since 00:00 UTC.", "gauge");
  auto encoder = family("tivel_channel_encoder_up", "1 while the channel's encoder process runs.", "gauge");
  auto bitrate = family("tivel_channel_bitrate_bytes_per_second", "Estimated output rate of the channel.", "gauge");
  auto progress =
      family("tivel_channel_progress_seconds", "Seconds of the current file already played.", "gauge");
  // One pass over the channels feeds all these families side by side; they are moved out only
  // after the loop, so each keeps the samples of every channel together.
  for (const auto& c : channels) {
    const std::string id = std::to_string(c.id);
    // Each channel gets a sample for every listed state, zeros included, so a state it leaves
    // drops to 0 instead of lingering at its last value.
    for (const ChannelState s : kChannelStates)
      state.samples.push_back(
          {{{"channel", id}, {"name", c.name}, {"state", std::string(StateText(s))}}, c.state == s ? 1.0 : 0.0});
    onAir.samples.push_back({{{"channel", id}, {"name", c.name}}, c.onAir ? 1.0 : 0.0});
    desired.samples.push_back({{{"channel", id}, {"name", c.name}}, c.desired ? 1.0 : 0.0});
    gaveUp.samples.push_back({{{"channel", id}, {"name", c.name}}, c.gaveUp ? 1.0 : 0.0});
    restarts.samples.push_back({{{"channel", id}, {"name", c.name}}, static_cast<double>(c.restartsToday)});
    encoder.samples.push_back({{{"channel", id}, {"name", c.name}}, c.encoderUp ? 1.0 : 0.0});
    // Kilobits become bytes: 4000 kbit/s * 1000 / 8 = 500000 bytes per second.
    bitrate.samples.push_back({{{"channel", id}, {"name", c.name}}, c.bitrateKbps * 1000 / 8});
    progress.samples.push_back({{{"channel", id}, {"name", c.name}}, c.progressSeconds});
  }
  out.push_back(std::move(state));
  out.push_back(std::move(onAir));
  out.push_back(std::move(desired));
  out.push_back(std::move(gaveUp));
  out.push_back(std::move(restarts));
  out.push_back(std::move(encoder));
  out.push_back(std::move(bitrate));
  out.push_back(std::move(progress));
  auto sleeping = family("tivel_channels_sleeping",
                         "On-demand channels started but unwatched: on the guide, holding no encoder.", "gauge");
  // Counts by projecting each channel onto its state; with no channels the sample is still there,
  // at 0.
  sleeping.samples.push_back(
      {{}, static_cast<double>(std::ranges::count(channels, ChannelState::Sleeping, &ChannelFigures::state))});
  out.push_back(std::move(sleeping));

  auto requests = family("tivel_http_requests_total", "HTTP answers by route class and status class.", "counter");
  // Count serves as the end marker of both enumerations, so their values must run from 0 without
  // gaps for the casts below to be valid.
  for (int r = 0; r < static_cast<int>(RouteClass::Count); ++r)
    for (int s = 0; s < static_cast<int>(StatusClass::Count); ++s) {
      const auto route = static_cast<RouteClass>(r);
      const auto status = static_cast<StatusClass>(s);
      const auto n = counters.Requests(route, status);
      // Pairs never answered are left out, so a series first appears with its first answer and an
      // absent one means zero.
      if (n == 0) continue;
      requests.samples.push_back(
          {{{"route", std::string(RouteClassName(route))}, {"code", std::string(StatusClassName(status))}},
           static_cast<double>(n)});
    }
  out.push_back(std::move(requests));
  // For totals without labels; appends straight to the result, so the order of the calls is the
  // order of the families.
  auto total = [&](std::string name, std::string help, std::uint64_t value) {
    auto f = family(std::move(name), std::move(help), "counter");
    f.samples.push_back({{}, static_cast<double>(value)});
    out.push_back(std::move(f));
  };
  total("tivel_http_sent_bytes_total", "Bytes written to HTTP clients, headers included.", counters.BytesSent());
  // A continuous stream counts a segment when LiveSource::Next hands it out, so one whose reader
  // is dropped midway is included.
  total("tivel_segments_served_total", "Media segments sent, as files and within continuous streams.",
        counters.SegmentsServed());
  total("tivel_logins_failed_total", "Logins refused for wrong credentials.", counters.LoginsFailed());
  total("tivel_guide_builds_total", "Programme guides built; the readers in between share one copy.",
        counters.GuidesBuilt());
  total("tivel_watchdog_restarts_total", "Encoder restarts by the watchdog.", counters.WatchdogRestarts());
  total("tivel_files_marked_bad_total", "Playlist files marked bad after repeated failures.",
        counters.FilesMarkedBad());
  // A gauge since it also falls: LiveSource reports its opening when constructed and its closing
  // when destroyed.
  auto readers = family("tivel_live_readers", "Continuous MPEG-TS streams being sent now.", "gauge");
  readers.samples.push_back({{}, static_cast<double>(counters.LiveReaders())});
  out.push_back(std::move(readers));

  // The keys must match the host object's spelling exactly; a mistyped one raises no error and
  // just leaves its family empty.
  hostFigure(out, host, "cpu_percent", "tivel_host_cpu_percent", "Processor busy share since the previous sample.");
  hostFigure(out, host, "iowait_percent", "tivel_host_iowait_percent", "I/O-wait share since the previous sample.");
  hostFigure(out, host, "rx_bytes_per_sec", "tivel_host_receive_bytes_per_second",
             "Bytes received per second, loopback excluded, since the previous sample.");
  hostFigure(out, host, "tx_bytes_per_sec", "tivel_host_transmit_bytes_per_second",
             "Bytes sent per second, loopback excluded, since the previous sample.");
  hostFigure(out, host, "ram_total", "tivel_host_memory_total_bytes", "Total memory of the host.");
  hostFigure(out, host, "ram_used", "tivel_host_memory_used_bytes", "Memory in use (total minus available).");
  hostFigure(out, host, "uptime_seconds", "tivel_host_uptime_seconds", "Seconds since the host booted.");
  hostFigure(out, host, "disk_total", "tivel_disk_total_bytes", "Size of the file system of the data directory.");
  hostFigure(out, host, "disk_free", "tivel_disk_free_bytes", "Bytes available to unprivileged users there.");
  hostFigure(out, host, "disk_used", "tivel_disk_used_bytes", "Bytes in use there.");
  hostFigure(out, host, "panel_rss", "tivel_service_resident_memory_bytes", "Resident memory of the service.");
  hostFigure(out, host, "ffmpeg_count", "tivel_encoders", "Encoder processes of the running channels.");
  hostFigure(out, host, "ffmpeg_rss", "tivel_encoders_resident_memory_bytes",
             "Resident memory of those encoder processes together.");
  return out;
}

}  // namespace tivel::http
