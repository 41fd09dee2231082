#pragma once
// The host-metrics sampler kept in the Server. The engine's sampler is used
// when its header is present; until then a minimal one that reports only
// what needs no sampling state.
#include <string>
#include <vector>

#include "util/json.hpp"

#if __has_include("engine/metrics.hpp")
#include "engine/metrics.hpp"
#define TIVEL_HAVE_ENGINE_METRICS 1
#endif

namespace tivel::http {

#ifdef TIVEL_HAVE_ENGINE_METRICS
using MetricsSampler = ::tivel::Metrics;
#else
class MetricsSampler {
 public:
  // The metrics object for the data directory `dir` and encoder `pids`.
  json::Value Read(const std::string& dir, const std::vector<int>& pids);
};
#endif

}  // namespace tivel::http
