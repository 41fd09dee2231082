// Channel status and control: the channel list, the dashboard figures, the
// start/stop/restart/reset-files actions, deletion and the latest events.
#include <filesystem>
#include <map>

#include "http/api.hpp"
#include "store/store.hpp"

namespace tivel::http {

namespace {

// Today's date in UTC as YYYY-MM-DD; event times compare against it as text.
std::string todayUTC() { return Rfc3339Utc(Clock::now()).substr(0, 10); }

// The body a control or delete request gets on success: {"ok":true}.
json::Value okBody() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

// Joins each stored channel with the manager's live snapshot. The date is taken once before the
// loop, so a request that runs across midnight still counts one day for the whole list.
void channels(Server& s, Response& res) {
  auto list = s.store.Channels();
  if (!list) {
    fail(res, 500, list.error().message);
    return;
  }
  const std::string today = todayUTC();
  json::Value out = json::Value::array();
  for (auto& c : *list) {
    // The snapshot replaces the whole Runtime, so the restart count from the events table has to
    // be written after it or it would be lost.
    c.Runtime = s.manager.Snapshot(c.ID);
    {
      auto db = s.store.Lock();
      auto n = db->QueryInt("SELECT count(*) FROM events WHERE channel_id=? AND kind='watchdog_restart' AND at>=?",
                            c.ID, today);
      // n holds a result around an optional: the first test covers a failed query, the second an
      // absent value. In either case the snapshot's own count stays.
      if (n && *n) c.Runtime.Restarts = static_cast<int>(**n);
    }
    out.push_back(ToJson(c));
  }
  jsonOut(res, out);
}

// Sums the channels' snapshots into totals and adds the host's metrics. A failed channel read
// leaves the list empty, so the answer then shows zero channels instead of an error.
void dashboard(Server& s, Response& res) {
  std::vector<Channel> list;
  if (auto l = s.store.Channels()) list = std::move(*l);
  std::int64_t active = 0, healthy = 0, inError = 0, duplicates = 0;
  std::vector<int> pids;
  for (const auto& c : list) {
    Runtime rt = s.manager.Snapshot(c.ID);
    if (rt.PID > 0) {
      ++active;
      pids.push_back(rt.PID);
    }
    // Healthy and error are counted separately: a LIVE channel whose LastError is still set adds
    // one to both.
    if (rt.State == "LIVE") ++healthy;
    if (rt.State == "STALLED" || rt.State == "BAD FILE" || !rt.LastError.empty()) ++inError;
    duplicates += rt.Duplicates;
  }
  json::Value metrics = s.metrics.Read(s.store.Data(), pids);
  std::int64_t restarts = 0, bad = 0;
  {
    auto db = s.store.Lock();
    // A full timestamp sorts after its own date prefix, so "2024-05-01T00:00:00Z" >= "2024-05-01"
    // holds and midnight itself counts as today.
    if (auto n = db->QueryInt("SELECT count(*) FROM events WHERE kind='watchdog_restart' AND at>=?", todayUTC()); n && *n)
      restarts = **n;
    if (auto n = db->QueryInt("SELECT count(*) FROM videos WHERE bad=1"); n && *n) bad = **n;
  }
  // The figures form one map, written with its keys in byte order.
  std::map<std::string, json::Value> all;
  for (auto it = metrics.begin(); it != metrics.end(); ++it) all[it.key()] = it.value();
  // Written after the host's metrics, so these figures win if a key occurs in both.
  all["channels_total"] = static_cast<std::int64_t>(list.size());
  all["channels_active"] = active;
  all["channels_healthy"] = healthy;
  all["channels_error"] = inError;
  all["duplicates"] = duplicates;
  all["restarts_today"] = restarts;
  all["bad_files"] = bad;
  json::Value out = json::Value::object();
  for (auto& [k, v] : all) out[k] = std::move(v);
  jsonOut(res, out);
}

// Holds s.mut for the whole request, as deletion does, so two control requests can't interleave
// their stop and start steps.
void action(Server& s, const Request& req, Response& res) {
  std::lock_guard lock(s.mut);
  const std::int64_t id = idOf(req);
  const std::string_view act = req.Param("action");
  if (act == "start") {
    if (auto r = s.manager.Start(id); !r) {
      fail(res, 409, r.error().message);
      return;
    }
  } else if (act == "stop") {
    s.manager.Stop(id, true);
  } else if (act == "restart") {
    // If the start below fails, the channel stays stopped and the client gets 409 with the reason.
    s.manager.Stop(id, true);
    if (auto r = s.manager.Start(id); !r) {
      fail(res, 409, r.error().message);
      return;
    }
  } else if (act == "reset-files") {
    // Refused while the channel runs. A start through this handler can't slip in between the check
    // and the update, because it needs s.mut too.
    if (s.manager.Running(id)) {
      fail(res, 409, "Detenga el canal");
      return;
    }
    auto db = s.store.Lock();
    if (auto r = db->Run("UPDATE videos SET bad=0,failures=0 WHERE channel_id=?", id); !r) {
      fail(res, 409, r.error().message);
      return;
    }
  } else {
    fail(res, 404, "Acción desconocida");
    return;
  }
  jsonOut(res, okBody());
}

// Stops the channel first, then deletes its row, then its stream directory. If the row can't be
// deleted, the files are left in place.
void deleteChannel(Server& s, const Request& req, Response& res) {
  std::lock_guard lock(s.mut);
  const std::int64_t id = idOf(req);
  if (id <= 0) {
    fail(res, 400, "id inválido");
    return;
  }
  s.manager.Stop(id, true);
  {
    // This block releases the connection before Event below, which takes it again.
    auto db = s.store.Lock();
    if (auto r = db->Run("DELETE FROM channels WHERE id=?", id); !r) {
      fail(res, 500, r.error().message);
      return;
    }
  }
  std::error_code ec;
  // With an error code the call doesn't throw; a directory that can't be removed still ends in an
  // ok answer.
  std::filesystem::remove_all(StreamDir(s.store.Data(), id), ec);
  s.store.Event(id, "channel_delete", "Canal eliminado");
  jsonOut(res, okBody());
}

// Lists the newest 200 events, highest id first. A failed step drops the rows gathered so far and
// answers 500.
void events(Server& s, Response& res) {
  json::Value out = json::Value::array();
  {
    auto db = s.store.Lock();
    auto st = db->Prepare("SELECT at,channel_id,kind,message FROM events ORDER BY id DESC LIMIT 200");
    if (!st) {
      fail(res, 500, st.error().message);
      return;
    }
    while (true) {
      auto row = st->Step();
      if (!row) {
        fail(res, 500, row.error().message);
        return;
      }
      // A successful step that holds false marks the end of the rows.
      if (!*row) break;
      json::Value e = json::Value::object();
      e["at"] = st->Text(0);
      e["channel_id"] = st->Int64(1);
      e["kind"] = st->Text(2);
      e["message"] = st->Text(3);
      out.push_back(std::move(e));
    }
  }
  jsonOut(res, out);
}

}  // namespace

// The handlers keep s by reference, so the server must outlive the routes.
void RegisterChannelRoutes(Server& s, Routes& routes) {
  routes.api.Handle("GET /api/channels", [&s](const Request&, Response& res) { channels(s, res); });
  routes.api.Handle("GET /api/dashboard", [&s](const Request&, Response& res) { dashboard(s, res); });
  routes.api.Handle("POST /api/channels/{id}/{action}",
                    [&s](const Request& req, Response& res) { action(s, req, res); });
  routes.api.Handle("DELETE /api/channels/{id}", [&s](const Request& req, Response& res) { deleteChannel(s, req, res); });
  routes.api.Handle("GET /api/events", [&s](const Request&, Response& res) { events(s, res); });
}

}  // namespace tivel::http
