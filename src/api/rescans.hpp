#pragma once
// Rescans of the channels that follow folders: on request (the panel's
// button, POST /api/channels/{id}/rescan) and on a schedule (the setting
// rescan_minutes, checked every few seconds by the rescan thread). A rescan
// plans outside every lock (walk, sidecars, probes: library/rescan.hpp) and
// writes in one short transaction, refused when the channel was edited
// meanwhile; the worker picks the new playlist up at its next entry.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tivel::http {

struct Server;

// What the rescan thread and the route share. `mu` guards the rest; it is
// never held while a rescan runs nor together with another lock.
struct RescanState {
  std::mutex mu;
  std::condition_variable_any wake;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> last;  // when each channel was last rescanned
  std::set<std::int64_t> running;                                      // channels being rescanned now
  std::set<std::int64_t> due;                                          // channels asked for sooner than scheduled
};

struct RescanOutcome {
  int added = 0;
  int removed = 0;
  bool changed = false;
  std::vector<std::string> problems;
};

// Rescans channel `id` now: "canal inexistente" (not found), "el canal no
// sigue carpetas" (invalid), "ya se está revisando el canal" (conflict),
// "el canal cambió durante la revisión" (conflict: an edit came first), or
// the walk's error. A change writes one activity-log entry ("3 archivos
// nuevos, 1 retirado"). A clock channel that is playing keeps its current
// entry and position: its anchor is moved so the timeline puts them at now.
// Any thread but a network thread (it walks and probes).
Result<RescanOutcome> RescanChannel(Server& s, std::int64_t id, std::stop_token stop);

// The rescan thread's body: until `stop`, rescans every channel that
// follows folders once at start and then every rescan_minutes, and sooner
// the ones marked due.
void RunRescans(Server& s, std::stop_token stop);

// Marks channel `id` to be rescanned at the rescan thread's next look.
void RescanSoon(Server& s, std::int64_t id);

}  // namespace tivel::http
