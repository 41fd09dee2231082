// Channel status and control: the channel list, the dashboard figures, the
// start/stop/restart/reset-files actions, deletion and the latest events.
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "api/api.hpp"
#include "engine/channel_status.hpp"
#include "engine/stream_dir.hpp"
#include "store/store.hpp"

namespace tivel::http {

namespace {

constexpr int kRecentEvents = 200;
// Far past any log the service keeps; it keeps the offset's product small.
constexpr std::int64_t kMaxEventPage = 1000000;

json::Value okBody() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

void channels(Server& s, Response& res) {
  auto list = ReadChannelStatus(s.store, s.manager, StatusDetail::Today, Clock::now());
  if (!list) {
    fail(res, list.error());
    return;
  }
  json::Value out = json::Value::array();
  for (auto& st : list->channels) {
    st.channel.Runtime = std::move(st.runtime);
    // The list shows the activity log's count of today's restarts, which
    // survives a restart of the service, rather than the worker's own,
    // unless the log cannot be read.
    if (st.restartsToday) st.channel.Runtime.Restarts = static_cast<int>(*st.restartsToday);
    out.push_back(ToJson(st.channel));
  }
  jsonOut(res, out);
}

void dashboard(Server& s, Response& res) {
  std::vector<ChannelStatus> list;
  if (auto l = ReadChannelStatus(s.store, s.manager, StatusDetail::Live, Clock::now())) list = std::move(l->channels);
  std::int64_t active = 0, healthy = 0, inError = 0, duplicates = 0, sleeping = 0;
  std::vector<int> pids;
  for (const auto& st : list) {
    const Runtime& rt = st.runtime;
    if (rt.PID > 0) {
      ++active;
      pids.push_back(rt.PID);
    }
    if (rt.State == ChannelState::Live) ++healthy;
    if (rt.State == ChannelState::Sleeping) ++sleeping;
    if (st.InError()) ++inError;
    duplicates += rt.Duplicates;
  }
  json::Value metrics = s.metrics.Read(s.store.Data(), pids);
  const Store::Figures figures = s.store.DashboardFigures(Clock::now());
  // The figures form one map, written with its keys in byte order.
  std::map<std::string, json::Value> all;
  for (auto it = metrics.begin(); it != metrics.end(); ++it) all[it.key()] = it.value();
  all["channels_total"] = static_cast<std::int64_t>(list.size());
  all["channels_active"] = active;
  all["channels_healthy"] = healthy;
  all["channels_error"] = inError;
  all["channels_sleeping"] = sleeping;
  all["duplicates"] = duplicates;
  all["restarts_today"] = figures.restartsToday;
  all["bad_files"] = figures.badFiles;
  // Past the host's capacity every channel runs behind the wall clock while
  // it still looks LIVE: the panel warns.
  const RealTime::Verdict pace = s.manager.Pace();
  all["overload"] = pace.warning;
  all["channels_behind"] = static_cast<std::int64_t>(pace.behind);
  json::Value out = json::Value::object();
  for (auto& [k, v] : all) out[k] = std::move(v);
  jsonOut(res, out);
}

// Runs one action on the channel of the request under the server's lock:
// {"ok":true}, or 409 with the action's error. A start on a host that no
// longer keeps real time still happens (the administrator decides), but
// says so (`starts`).
void channelAction(Server& s, const Request& req, Response& res, bool starts,
                   const std::function<Result<>(std::int64_t)>& act) {
  std::lock_guard lock(s.mut);
  if (auto r = act(idOf(req)); !r) {
    fail(res, r.error().kind == ErrorKind::Unavailable ? 503 : 409, r.error().message);
    return;
  }
  json::Value body = okBody();
  if (starts)
    if (const RealTime::Verdict pace = s.manager.Pace(); pace.overloaded) body["warning"] = pace.warning;
  jsonOut(res, body);
}

Result<> resetFiles(Server& s, std::int64_t id) {
  if (s.manager.Running(id)) return Fail("Detenga el canal");
  return s.store.ResetFiles(id);
}

void deleteChannel(Server& s, const Request& req, Response& res) {
  std::lock_guard lock(s.mut);
  const std::int64_t id = idOf(req);
  if (id <= 0) {
    fail(res, 400, "id inválido");
    return;
  }
  s.manager.Stop(id, true);
  if (auto r = s.store.DeleteChannel(id); !r) {
    fail(res, r.error());
    return;
  }
  // Nothing of the deleted channel's run may show through another channel.
  s.manager.Forget(id);
  s.playlists.Drop(id);
  std::error_code ec;
  std::filesystem::remove_all(StreamDir(s.store.Data(), id), ec);
  s.store.Event(id, EventKind::ChannelDelete, "Canal eliminado");
  jsonOut(res, okBody());
}

// The newest events, a page of kRecentEvents at a time: "?page=N" skips
// the N newer pages (0, the default, is the newest).
void events(Server& s, const Request& req, Response& res) {
  std::int64_t page = 0;
  if (auto q = req.Query("page")) {
    const auto [end, ec] = std::from_chars(q->data(), q->data() + q->size(), page);
    if (ec != std::errc{} || end != q->data() + q->size() || page < 0 || page > kMaxEventPage) {
      fail(res, 400, "página inválida");
      return;
    }
  }
  auto recent = s.store.RecentEvents(kRecentEvents, page * kRecentEvents);
  if (!recent) {
    fail(res, recent.error());
    return;
  }
  json::Value out = json::Value::array();
  for (const auto& ev : *recent) {
    json::Value e = json::Value::object();
    e["at"] = ev.At;
    e["channel_id"] = ev.ChannelId;
    e["kind"] = ev.Kind;
    e["message"] = ev.Message;
    out.push_back(std::move(e));
  }
  jsonOut(res, out);
}

}  // namespace

void RegisterChannelRoutes(Server& s, Routes& routes) {
  routes.api.Handle("GET /api/channels", [&s](const Request&, Response& res) { channels(s, res); });
  routes.api.Handle("GET /api/dashboard", [&s](const Request&, Response& res) { dashboard(s, res); });
  // What the panel polls every second: it draws again when the number moves
  // (a channel went live, failed, gave up), not only on its slow refresh.
  routes.api.Handle("GET /api/changes", [&s](const Request&, Response& res) {
    json::Value out = json::Value::object();
    out["version"] = s.manager.Generation();
    jsonOut(res, out);
  });
  const auto actionRoute = [&](std::string_view action, bool starts, std::function<Result<>(std::int64_t)> act) {
    routes.api.Handle(fmt::format("POST /api/channels/{{id}}/{}", action),
                      [&s, starts, act = std::move(act)](const Request& req, Response& res) {
                        channelAction(s, req, res, starts, act);
                      });
  };
  actionRoute("start", true, [&s](std::int64_t id) { return s.manager.Start(id); });
  actionRoute("stop", false, [&s](std::int64_t id) -> Result<> {
    s.manager.Stop(id, true);
    s.playlists.Drop(id);
    return {};
  });
  actionRoute("restart", true, [&s](std::int64_t id) {
    s.manager.Stop(id, true);
    return s.manager.Start(id);
  });
  actionRoute("reset-files", false, [&s](std::int64_t id) { return resetFiles(s, id); });
  routes.api.Handle("POST /api/channels/{id}/{action}",
                    [](const Request&, Response& res) { fail(res, 404, "Acción desconocida"); });
  routes.api.Handle("DELETE /api/channels/{id}", [&s](const Request& req, Response& res) { deleteChannel(s, req, res); });
  routes.api.Handle("GET /api/events", [&s](const Request& req, Response& res) { events(s, req, res); });
}

}  // namespace tivel::http
