#pragma once
// What the monitoring endpoint reports, as Prometheus metric families:
// the build; per channel its state, whether it is on air and meant to be,
// restarts today, encoder, output rate and progress; the service's running
// totals; the host figures of the metrics sampler. No secrets and no
// paths: channels are named by id and name only. Values are in base units
// (bytes, seconds).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livetv/prometheus.hpp"
#include "store/records.hpp"
#include "util/counters.hpp"
#include "util/json.hpp"

namespace tivel::http {

struct ChannelFigures {
  std::int64_t id = 0;
  std::string name;
  ChannelState state = ChannelState::Unset;
  bool desired = false;  // started, and not stopped by hand (nor given up with retries off)
  // Its worker gave up on it (every file bad or missing, restarts used up)
  // and it waits to be tried again by itself.
  bool gaveUp = false;
  bool onAir = false;    // see OnAir
  bool encoderUp = false;
  double bitrateKbps = 0;
  double progressSeconds = 0;
  std::int64_t restartsToday = 0;
};

// The channel states, each reported as its own 0/1 gauge.
inline constexpr ChannelState kChannelStates[] = {ChannelState::Standby, ChannelState::Live,    ChannelState::Restarting,
                                                   ChannelState::Stalled, ChannelState::BadFile, ChannelState::Offline,
                                                   ChannelState::Sleeping};

// The families in a fixed order, starting with tivel_build_info{version}.
// `host` is the sampler's object (members that are null or absent give no
// sample).
std::vector<MetricFamily> ServiceMetricFamilies(std::string_view version, const std::vector<ChannelFigures>& channels,
                                                const ServiceCounters& counters, const json::Value& host);

// The longest segment a live playlist announces ("#EXT-X-TARGETDURATION:",
// read by ParsePlaylist), in seconds; 0 when it announces none.
double TargetDuration(std::string_view playlist);

// Whether a running channel is on air: its playlist was last rewritten
// (a new segment listed) `age` ago, no longer than three target durations
// and never less than 12 seconds, so that the gap between two files, while
// the channel's state passes through STANDBY, does not take it off the air.
// A channel without a playlist (`age` nullopt) or not running is off air.
bool OnAir(bool running, std::optional<std::chrono::duration<double>> age, double targetSeconds);

}  // namespace tivel::http
