#pragma once
// What the monitoring endpoint reports, as Prometheus metric families:
// per channel its state, restarts today, encoder, bitrate and progress;
// the service's running totals; the host figures of the metrics sampler.
// No secrets and no paths: channels are named by id and name only.
#include <cstdint>
#include <string>
#include <vector>

#include "http/prometheus.hpp"
#include "store/records.hpp"
#include "util/counters.hpp"
#include "util/json.hpp"

namespace tivel::http {

struct ChannelFigures {
  std::int64_t id = 0;
  std::string name;
  ChannelState state = ChannelState::Unset;
  bool encoderUp = false;
  double bitrateKbps = 0;
  double progressSeconds = 0;
  std::int64_t restartsToday = 0;
};

// The channel states, each reported as its own 0/1 gauge.
inline constexpr ChannelState kChannelStates[] = {ChannelState::Standby,  ChannelState::Live,    ChannelState::Restarting,
                                                   ChannelState::Stalled, ChannelState::BadFile, ChannelState::Offline};

// The families in a fixed order. `host` is the sampler's object (members
// that are null or absent give no sample).
std::vector<MetricFamily> ServiceMetricFamilies(const std::vector<ChannelFigures>& channels,
                                                const ServiceCounters& counters, const json::Value& host);

}  // namespace tivel::http
