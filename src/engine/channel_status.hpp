#pragma once
// A channel's status as every reader sees it: its stored record, whether its
// worker runs, the worker's live state and the watchdog restarts of the day.
// The channel list, the dashboard, the guide, the tuner and the metrics read
// it here instead of putting the parts together themselves.
#include <cstdint>
#include <optional>
#include <vector>

#include "store/records.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace tivel {

class Manager;
class Store;

struct ChannelStatus {
  Channel channel;       // as stored, playlist included; its runtime is left empty
  bool running = false;  // a worker's task runs (Manager::Running)
  // The worker's live state (Manager::Snapshot); left empty below
  // StatusDetail::Playing, and for a channel that does not run below
  // StatusDetail::Live.
  Runtime runtime;
  // Watchdog restarts recorded since UTC midnight, by the activity log
  // (StatusDetail::Today only; nullopt when the log could not be read).
  std::optional<std::int64_t> restartsToday;

  // The channel needs the administrator: its watchdog gave up on it
  // (stalled), every file of its playlist failed, or it shows an error.
  bool InError() const;
};

// How much of the status a reader needs; each level includes the one
// before it, and costs more (a lock and, for a channel without a worker, a
// read of its last event).
enum class StatusDetail {
  Stored,   // the records only
  Playing,  // and which run, with the live state of those
  Live,     // the live state of every channel
  Today,    // and today's restarts from the activity log
};

struct ChannelStatusList {
  std::vector<ChannelStatus> channels;  // in the store's order
  // Why no channel has its restarts of today, when the log could not be read.
  std::optional<Error> restartsError;
};

// Every channel's status at `detail` as of `now`. Fails with the store's
// error when the channels cannot be read. Any thread; takes the manager's
// and the store's locks in turn, never together.
Result<ChannelStatusList> ReadChannelStatus(Store& store, Manager& manager, StatusDetail detail, TimePoint now);

}  // namespace tivel
