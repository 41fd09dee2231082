// Rescans of folder channels: the route and the rescan thread.
#include "api/rescans.hpp"

#include <algorithm>

#include "api/api.hpp"
#include "api/server.hpp"
#include "engine/probe.hpp"
#include "engine/timeline.hpp"
#include "library/folder_watch.hpp"
#include "library/rescan.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace tivel::http {

namespace {

using std::chrono::steady_clock;

// How often the rescan thread looks for due channels.
constexpr std::chrono::seconds kLook{5};
// How long a folder the kernel reported must stay quiet before its rescan.
constexpr std::chrono::seconds kQuiet{2};
// The longest one rescan may walk, read and probe.
constexpr std::chrono::minutes kRescanLimit{30};

double unixNow() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The anchor that keeps a playing clock channel's current entry at its
// position under the new playlist; nullopt when the timeline stays as it
// is (not a clock channel, not playing, or its entry left).
std::optional<double> keptAnchor(Server& s, const Channel& c, const std::vector<Video>& videos) {
  if (!FollowsClock(c.Playout) || !s.manager.Running(c.ID) || s.store.Anchor(c.ID) <= 0) return std::nullopt;
  const Runtime now = s.manager.Snapshot(c.ID);
  if (now.Current.empty()) return std::nullopt;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    if (videos[i].Path == now.Current && !videos[i].Bad && videos[i].Duration > 0)
      return AnchorAt(videos, i, now.Progress, unixNow());
  }
  return std::nullopt;
}

}  // namespace

Result<RescanOutcome> RescanChannel(Server& s, std::int64_t id, std::stop_token stop) {
  {
    std::lock_guard lock(s.rescans.mu);
    if (!s.rescans.running.insert(id).second) return Fail(ErrorKind::Conflict, "ya se está revisando el canal");
  }
  struct Done {
    Server& s;
    std::int64_t id;
    ~Done() {
      std::lock_guard lock(s.rescans.mu);
      s.rescans.running.erase(id);
      s.rescans.last[id] = steady_clock::now();
    }
  } done{s, id};

  auto channel = s.store.ChannelById(id);
  if (!channel) return std::unexpected(channel.error());
  if (!*channel) return Fail(ErrorKind::NotFound, "canal inexistente");
  const Channel& c = **channel;
  if (c.Sources.empty()) return Fail(ErrorKind::Invalid, "el canal no sigue carpetas");

  const WalkContext ctx{stop, steady_clock::now() + kRescanLimit};
  const ProbeFn probe = [&stop](const std::string& path) { return Probe(stop, path); };
  auto plan = PlanRescan(s.store, ctx, s.config.MediaRoot, c, probe, static_cast<std::uint64_t>(id));
  if (!plan) return std::unexpected(plan.error());
  RescanOutcome out{plan->added, plan->removed, plan->changed, plan->problems};
  if (!plan->changed) {
    // Files read again without a change of the playlist (a sidecar edited).
    if (!plan->media.empty()) {
      if (auto r = s.store.SaveMedia(plan->media); !r) return std::unexpected(r.error());
    }
    return out;
  }
  auto written =
      s.store.ReplacePlaylist(id, plan->before, plan->videos, keptAnchor(s, c, plan->videos), plan->media);
  if (!written) return std::unexpected(written.error());
  if (!*written) return Fail(ErrorKind::Conflict, "el canal cambió durante la revisión");
  if (out.added > 0 || out.removed > 0) s.store.Event(id, EventKind::Rescan, RescanMessage(out.added, out.removed));
  return out;
}

void RescanSoon(Server& s, std::int64_t id) {
  {
    std::lock_guard lock(s.rescans.mu);
    s.rescans.due.insert(id);
  }
  s.rescans.wake.notify_all();
}

void RunRescans(Server& s, std::stop_token stop) {
  FolderWatch watch;
  // Channels the kernel reported, by when they were last reported: they are
  // rescanned once their folders have been quiet for kQuiet (a copy writes
  // for a while).
  std::map<std::int64_t, steady_clock::time_point> noticed;
  auto last = steady_clock::time_point{};
  while (!stop.stop_requested()) {
    const auto now = steady_clock::now();
    for (const auto id : watch.Wait(std::chrono::milliseconds(500))) noticed[id] = steady_clock::now();
    std::vector<std::int64_t> todo;
    {
      std::lock_guard lock(s.rescans.mu);
      for (auto it = noticed.begin(); it != noticed.end();) {
        if (steady_clock::now() - it->second >= kQuiet) {
          s.rescans.due.insert(it->first);
          it = noticed.erase(it);
        } else {
          ++it;
        }
      }
    }
    bool due = false;
    {
      std::lock_guard lock(s.rescans.mu);
      due = !s.rescans.due.empty();
    }
    if (!due && now - last < kLook) continue;
    last = now;
    const auto period = std::chrono::minutes(s.store.GetSettings().RescanMinutes);
    if (auto channels = s.store.FolderChannels()) {
      std::lock_guard lock(s.rescans.mu);
      for (const auto id : *channels) {
        const auto seen = s.rescans.last.find(id);
        if (seen == s.rescans.last.end() || now - seen->second >= period || s.rescans.due.contains(id))
          todo.push_back(id);
      }
      s.rescans.due.clear();
    }
    for (const auto id : todo) {
      if (stop.stop_requested()) return;
      auto r = RescanChannel(s, id, stop);
      if (!r && r.error().kind != ErrorKind::Conflict)
        LogLine("revisión del canal " + std::to_string(id) + ": " + r.error().message);
      // The folders as they are now, new subfolders included.
      if (auto c = s.store.ChannelById(id); c && *c) {
        (void)watch.Watch(id, (*c)->Sources);
      } else {
        watch.Forget(id);
      }
    }
  }
}

void RegisterRescanRoutes(Server& s, Routes& routes) {
  // POST /api/channels/{id}/rescan: the answer says what changed; files
  // that could not be read are listed by path with the reason.
  routes.api.Handle("POST /api/channels/{id}/rescan", [&s](const Request& req, Response& res) {
    auto r = RescanChannel(s, idOf(req), req.Stop());
    if (!r) return fail(res, r.error());
    json::Value out = json::Value::object();
    out["added"] = r->added;
    out["removed"] = r->removed;
    out["changed"] = r->changed;
    out["message"] = RescanMessage(r->added, r->removed);
    json::Value problems = json::Value::array();
    for (const auto& p : r->problems) problems.push_back(p);
    out["problems"] = std::move(problems);
    jsonOut(res, out);
  });
}

}  // namespace tivel::http
