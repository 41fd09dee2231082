#include "engine/manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "engine/ownership.hpp"
#include "store/store.hpp"
#include "sys/proc.hpp"
#include "sys/fs.hpp"

namespace tivel {

namespace {

double loadPerProcessor() {
  const auto text = sys::ReadAll("/proc/loadavg");
  if (!text) return 0;
  double load = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), load);
  (void)end;
  if (ec != std::errc()) return 0;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return load / static_cast<double>(cpus > 0 ? cpus : 1);
}

}  // namespace

Manager::Manager(Store& store, std::string mediaRoot, EngineOptions options)
    : store_(store),
      root_(std::move(mediaRoot)),
      encoderPath_(std::move(options.encoderPath)),
      probePath_(std::move(options.probePath)),
      command_(options.factory ? std::move(options.factory) : DefaultProcessFactory()),
      hostLoad_(options.hostLoad ? std::move(options.hostLoad) : loadPerProcessor),
      floors_(options.floors) {}

Manager::Manager(Store& store, std::string mediaRoot, std::string encoderPath, ProcessFactory factory)
    : Manager(store, std::move(mediaRoot),
              EngineOptions{.encoderPath = std::move(encoderPath), .factory = std::move(factory)}) {}

Manager::~Manager() {
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
  }
  if (!closed) Shutdown();
  // Any record left (a worker ended by itself, or Shutdown was called before
  // a late record) is joined as the map goes away.
  std::map<std::int64_t, std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& [id, w] : workers) w->task.request_stop();
}

bool Manager::fired(const Worker& w) {
  return w.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Manager::set(std::int64_t id, const std::function<void(Runtime&)>& change) {
  std::lock_guard lk(mu_);
  auto it = workers_.find(id);
  if (it != workers_.end()) change(it->second->runtime);
}

void Manager::runSQL(const char* sql, std::int64_t a) {
  auto conn = store_.Lock();
  (void)conn->Run(sql, a);
}

void Manager::runSQL(const char* sql, std::int64_t a, const std::string& b) {
  auto conn = store_.Lock();
  (void)conn->Run(sql, a, std::string_view(b));
}

Result<> Manager::Start(std::int64_t id) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail("servicio deteniéndose");
  auto it = workers_.find(id);
  if (it != workers_.end() && !fired(*it->second)) return Fail("canal ya activo");
  {
    auto conn = store_.Lock();
    auto row = conn->QueryInt("SELECT id FROM channels WHERE id=?", id);
    if (!row || !*row) return Fail("canal inexistente");
  }
  auto videos = store_.Videos(id);
  if (!videos || videos->empty()) return Fail("playlist vacía");
  const auto owned = ownedPIDs(StreamDir(store_.Data(), id), encoderPath_);
  if (!owned.empty()) return Fail("procesos propietarios existentes: " + FormatPIDs(owned) + "; detener primero");
  {
    auto conn = store_.Lock();
    auto updated = conn->Run("UPDATE channels SET desired=1 WHERE id=?", id);
    if (!updated) return std::unexpected(updated.error());
  }

  auto w = std::make_unique<Worker>();
  w->done = w->fire.get_future().share();
  w->runtime.State = "STANDBY";
  w->runtime.Started = Clock::now();
  Worker* raw = w.get();
  // Replacing the record of an ended worker joins its (finished) thread.
  workers_[id] = std::move(w);
  store_.Event(id, "start", "Canal iniciado");
  raw->task = std::jthread([this, id, raw](std::stop_token stop) { run(stop, id, raw); });
  return {};
}

void Manager::Stop(std::int64_t id, bool persist) {
  std::shared_future<void> done;
  {
    std::lock_guard lk(mu_);
    auto it = workers_.find(id);
    if (it != workers_.end()) {
      it->second->task.request_stop();
      done = it->second->done;
    }
  }
  // Waited for outside the lock: the ending task takes it for its last change.
  if (done.valid()) done.wait();
  if (persist) {
    runSQL("UPDATE channels SET desired=0 WHERE id=?", id);
    store_.Event(id, "stop", "Canal detenido");
  }
  const std::string dir = StreamDir(store_.Data(), id);
  // Also encoders this worker did not start, e.g. leftovers of an earlier run.
  for (int pid : ownedPIDs(dir, encoderPath_)) ::kill(pid, SIGKILL);
  ::unlink(sys::JoinPath(dir, "index.m3u8").c_str());
  set(id, [](Runtime& r) {
    r.State = "OFFLINE";
    r.PID = 0;
  });
}

void Manager::Shutdown() {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& [id, w] : workers_) ids.push_back(id);
  }
  for (auto id : ids) Stop(id, false);
}

std::vector<int> Manager::ReclaimLeftovers(std::chrono::milliseconds limit) {
  const auto found = encodersByChannel(store_.Data(), encoderPath_);
  if (found.empty()) return {};
  for (const auto& [id, pids] : found)
    for (int pid : pids) {
      // Encoders lead their own process group; whatever they started goes too.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  const auto until = std::chrono::steady_clock::now() + limit;
  std::map<std::int64_t, std::vector<int>> left = found;
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = encodersByChannel(store_.Data(), encoderPath_);
  }
  std::vector<int> survivors;
  for (const auto& [id, pids] : found) {
    store_.Event(id, "encoder_leftover",
                 "Codificadores de una ejecución anterior terminados: " + FormatPIDs(pids));
  }
  for (const auto& [id, pids] : left) survivors.insert(survivors.end(), pids.begin(), pids.end());
  return survivors;
}

bool Manager::stallIsHostFault(std::int64_t id, std::chrono::seconds checkInterval) {
  const auto window = 2 * checkInterval;
  constexpr double kOverloaded = 2.0;  // runnable tasks per processor
  const auto now = std::chrono::steady_clock::now();
  std::size_t others = 0;
  {
    std::lock_guard lk(stallMu_);
    while (!recentStalls_.empty() && recentStalls_.front().first < now - window) recentStalls_.pop_front();
    std::set<std::int64_t> channels;
    for (const auto& [at, channel] : recentStalls_)
      if (channel != id) channels.insert(channel);
    others = channels.size();
    recentStalls_.emplace_back(now, id);
  }
  return others >= 2 || hostLoad_() > kOverloaded;
}

void Manager::Restore() {
  if (!store_.GetSettings().Autostart) return;
  auto channels = store_.Channels();
  if (!channels) return;
  for (const auto& c : *channels) {
    if (!c.Desired) continue;
    if (auto started = Start(c.ID); !started) store_.Event(c.ID, "error", started.error().message);
  }
}

Runtime Manager::Snapshot(std::int64_t id) {
  std::lock_guard lk(mu_);
  auto it = workers_.find(id);
  if (it != workers_.end()) return it->second->runtime;
  std::string kind, message;
  {
    auto conn = store_.Lock();
    auto st = conn->Prepare("SELECT kind,message FROM events WHERE channel_id=? ORDER BY id DESC LIMIT 1");
    if (st) {
      st->Bind(1, id);
      auto row = st->Step();
      if (row && *row) {
        kind = st->Text(0);
        message = st->Text(1);
      }
    }
  }
  Runtime r;
  if (kind == "circuit_open") {
    r.State = "STALLED";
    r.LastError = message;
  } else if (kind == "all_bad") {
    r.State = "BAD FILE";
    r.LastError = message;
  } else {
    r.State = "OFFLINE";
  }
  return r;
}

bool Manager::Running(std::int64_t id) {
  std::lock_guard lk(mu_);
  auto it = workers_.find(id);
  return it != workers_.end() && !fired(*it->second);
}

}  // namespace tivel
