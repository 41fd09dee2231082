// Queries of the live-TV integration: the guide, the tuner line-up and the
// monitoring endpoint read channels and restart counts through these.
#include "store/store.hpp"

namespace tivel {

Result<bool> Store::HasChannel(std::int64_t id) {
  auto conn = Lock();
  auto row = conn->QueryInt("SELECT id FROM channels WHERE id=?", id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

Result<std::map<std::int64_t, std::int64_t>> Store::WatchdogRestartsSince(std::string_view since) {
  auto conn = Lock();
  auto st = conn->Prepare(
      "SELECT channel_id,count(*) FROM events WHERE kind='watchdog_restart' AND at>=? GROUP BY channel_id");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, since);
  std::map<std::int64_t, std::int64_t> out;
  while (true) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out[st->Int64(0)] = st->Int64(1);
  }
  return out;
}

}  // namespace tivel
