/*
 * Joins the stored channel records with the manager's live state in one pass over the rows.
 * Restart counts are fetched once, before the loop. If that fetch fails the list is still returned
 * with the error beside it, while a failed read of the channels fails the whole call.
 */
#include "engine/channel_status.hpp"

#include "engine/manager.hpp"
#include "store/store.hpp"

namespace tivel {

bool ChannelStatus::InError() const {
  return runtime.State == ChannelState::Stalled || runtime.State == ChannelState::BadFile ||
         !runtime.LastError.empty();
}

Result<ChannelStatusList> ReadChannelStatus(Store& store, Manager& manager, StatusDetail detail, TimePoint now) {
  auto rows = store.Channels();
  if (!rows) return std::unexpected(rows.error());
  ChannelStatusList out;
  std::optional<std::map<std::int64_t, std::int64_t>> restarts;
  if (detail >= StatusDetail::Today) {
    if (auto r = store.RestartsToday(now))
      restarts = std::move(*r);
    else
      out.restartsError = r.error();
  }
  out.channels.reserve(rows->size());
  for (auto& c : *rows) {
    ChannelStatus s;
    s.channel = std::move(c);
    const std::int64_t id = s.channel.ID;
    if (detail >= StatusDetail::Playing) {
      s.running = manager.Running(id);
      if (s.running || detail >= StatusDetail::Live) s.runtime = manager.Snapshot(id);
    }
    if (restarts) {
      const auto it = restarts->find(id);
      // A channel missing from the map counts as 0, so nullopt keeps meaning that no counts were
      // read.
      s.restartsToday = it == restarts->end() ? 0 : it->second;
    }
    out.channels.push_back(std::move(s));
  }
  return out;
}

}  // namespace tivel
