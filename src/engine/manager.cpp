#include "engine/manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "engine/hls_watch.hpp"
#include "engine/ownership.hpp"
#include "engine/stream_dir.hpp"
#include "store/store.hpp"
#include "sys/proc.hpp"
#include "sys/fs.hpp"
#include "util/thread_start.hpp"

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
      floors_(options.floors),
      hostBackoff_(options.hostBackoff),
      clockStart_(options.clockStart) {}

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

Result<> Manager::Start(std::int64_t id) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail("servicio deteniéndose");
  auto it = workers_.find(id);
  if (it != workers_.end() && !fired(*it->second)) return Fail("canal ya activo");
  if (!store_.ChannelExists(id)) return Fail("canal inexistente");
  auto videos = store_.Videos(id);
  if (!videos || videos->empty()) return Fail("playlist vacía");
  const auto owned = ownedPIDs(StreamDir(store_.Data(), id), encoderPath_);
  if (!owned.empty()) return Fail("procesos propietarios existentes: " + FormatPIDs(owned) + "; detener primero");
  if (auto updated = store_.SetDesired(id, true); !updated) return std::unexpected(updated.error());

  auto w = std::make_unique<Worker>();
  w->done = w->fire.get_future().share();
  w->onDemand = store_.Playout(id) == "on_demand";
  if (w->onDemand) {
    // Known before the worker runs, so that no request in between is lost;
    // the worker's end forgets it.
    std::lock_guard demand(demandMu_);
    watched_[id] = std::nullopt;
  }
  w->runtime.State = ChannelState::Standby;
  w->runtime.Started = Clock::now();
  Worker* raw = w.get();
  // Replacing the record of an ended worker joins its (finished) thread.
  workers_[id] = std::move(w);
  store_.Event(id, EventKind::Start, "Canal iniciado");
  // At the task limit the host refuses threads until some other ends: the
  // worker's is asked for again a little later before the start fails.
  const auto body = [this, id, raw](std::stop_token stop) { run(stop, id, raw); };
  Result<std::jthread> task = StartThread(body);
  for (auto pause : {std::chrono::milliseconds(50), std::chrono::milliseconds(250)}) {
    if (task) break;
    std::this_thread::sleep_for(pause);
    task = StartThread(body);
  }
  if (!task) {
    const Error failed = task.error().Wrap("no se pudo iniciar el canal: ");
    raw->runtime.State = ChannelState::Offline;
    raw->runtime.LastError = failed.message;
    {
      std::lock_guard demand(demandMu_);
      watched_.erase(id);
    }
    raw->fire.set_value();  // no task will: the record is an ended worker's
    return std::unexpected(failed);
  }
  raw->task = std::move(*task);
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
    (void)store_.SetDesired(id, false);
    store_.Event(id, EventKind::Stop, "Canal detenido");
  }
  const std::string dir = StreamDir(store_.Data(), id);
  // Also encoders this worker did not start, e.g. leftovers of an earlier run.
  // They are given a moment to go, so that none writes a segment after the
  // files are removed.
  if (auto others = ownedPIDs(dir, encoderPath_); !others.empty()) {
    for (int pid : others) ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ownedPIDs(dir, encoderPath_).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RemoveStreamFiles(dir);
  set(id, [](Runtime& r) {
    r.State = ChannelState::Offline;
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
    store_.Event(id, EventKind::EncoderLeftover,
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
  return others >= 2 || hostLoad_() > kOverloaded || realtime_.Current().overloaded;
}

void Manager::notePace(std::int64_t id, std::optional<double> pace) {
  const auto now = std::chrono::steady_clock::now();
  if (pace)
    realtime_.Note(id, *pace, now);
  else
    realtime_.Forget(id);
  if (auto said = realtime_.Evaluate(now, hostLoad_())) store_.Event(0, EventKind::Overload, *said);
}

void Manager::Restore() {
  if (!store_.GetSettings().Autostart) return;
  auto channels = store_.Channels();
  if (!channels) return;
  for (const auto& c : *channels) {
    if (!c.Desired) continue;
    if (auto started = Start(c.ID); !started) store_.Event(c.ID, EventKind::Error, started.error().message);
  }
}

Runtime Manager::Snapshot(std::int64_t id) {
  std::lock_guard lk(mu_);
  auto it = workers_.find(id);
  if (it != workers_.end()) return it->second->runtime;
  // A worker that gave up leaves no record after a restart of the service;
  // its last event still says why the channel is not running.
  Runtime r;
  r.State = ChannelState::Offline;
  const auto last = store_.LastEvent(id);
  const auto kind = last ? ParseEventKind(last->Kind) : std::nullopt;
  if (kind == EventKind::CircuitOpen) {
    r.State = ChannelState::Stalled;
    r.LastError = last->Message;
  } else if (kind == EventKind::AllBad) {
    r.State = ChannelState::BadFile;
    r.LastError = last->Message;
  }
  return r;
}

bool Manager::Running(std::int64_t id) {
  std::lock_guard lk(mu_);
  auto it = workers_.find(id);
  return it != workers_.end() && !fired(*it->second);
}

bool Manager::Watched(std::int64_t id) {
  std::lock_guard lk(demandMu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return false;
  it->second = std::chrono::steady_clock::now();
  demand_.notify_all();
  return true;
}

std::chrono::steady_clock::duration Manager::unwatchedFor(std::int64_t id) {
  std::lock_guard lk(demandMu_);
  auto it = watched_.find(id);
  if (it == watched_.end() || !it->second) return std::chrono::steady_clock::duration::max();
  return std::chrono::steady_clock::now() - *it->second;
}

}  // namespace tivel
