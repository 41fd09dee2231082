#include "engine/manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "engine/hls_watch.hpp"
#include "engine/host_check.hpp"
#include "engine/ownership.hpp"
#include "engine/restart_policy.hpp"
#include "engine/stream_dir.hpp"
#include "store/settings.hpp"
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
      clockStart_(options.clockStart),
      encoderCheck_(encoderPath_, options.encoderCheckReuse),
      loudness_(store_, root_, encoderPath_) {}

Manager::~Manager() {
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
  }
  if (!closed) Shutdown();
  if (retrier_.joinable()) {
    retrier_.request_stop();
    retrier_.join();
  }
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
  if (it == workers_.end()) return;
  Runtime& r = it->second->runtime;
  const auto seen = std::tie(r.State, r.PID, r.Current, r.LastError);
  const auto before = std::tuple(r.State, r.PID, r.Current, r.LastError);
  change(r);
  if (seen != before) generation_.fetch_add(1, std::memory_order_relaxed);
}

Result<> Manager::Start(std::int64_t id) {
  std::lock_guard lk(mu_);
  // The administrator's start: earlier give-ups no longer lengthen the wait.
  if (auto started = startLocked(id, false); !started) return started;
  giveUps_.erase(id);
  return {};
}

Result<> Manager::startLocked(std::int64_t id, bool retrying) {
  if (closed_) return Fail("servicio deteniéndose");
  auto it = workers_.find(id);
  if (it != workers_.end() && !fired(*it->second)) return Fail("canal ya activo");
  if (!store_.ChannelExists(id)) return Fail("canal inexistente");
  auto videos = store_.Videos(id);
  if (!videos || videos->empty()) return Fail("playlist vacía");
  recheckMissing(id, *videos);
  if (std::ranges::all_of(*videos, [](const Video& v) { return v.Bad || v.Missing; })) {
    const std::string why = RestartPolicy::NothingPlayable(*videos);
    return Fail(std::ranges::any_of(*videos, &Video::Missing)
                    ? why
                    : why + ": rehabilítelos («Rehabilitar archivos») antes de iniciar el canal");
  }
  const auto owned = ownedPIDs(StreamDir(store_.Data(), id), encoderPath_);
  if (!owned.empty()) return Fail("procesos propietarios existentes: " + FormatPIDs(owned) + "; detener primero");
  if (auto updated = store_.SetDesired(id, true); !updated) return std::unexpected(updated.error());
  if (retries_.erase(id) > 0) retriesChanged();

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
  generation_.fetch_add(1, std::memory_order_relaxed);
  if (retrying)
    store_.Event(id, EventKind::Retry, "Reintento automático: el canal vuelve a intentarlo");
  else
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
    // A channel stopped is no longer waiting to be tried again.
    if (retries_.erase(id) > 0) retriesChanged();
    giveUps_.erase(id);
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

void Manager::Forget(std::int64_t id) {
  std::unique_ptr<Worker> record;
  {
    std::lock_guard lk(mu_);
    if (retries_.erase(id) > 0) retriesChanged();
    giveUps_.erase(id);
    auto it = workers_.find(id);
    if (it == workers_.end() || !fired(*it->second)) return;
    record = std::move(it->second);
    workers_.erase(it);
    generation_.fetch_add(1, std::memory_order_relaxed);
  }
  // Joins the ended worker's thread outside the lock.
}

std::optional<TimePoint> Manager::scheduleRetry(std::int64_t id, int firstWait, bool allBad) {
  std::lock_guard lk(mu_);
  return scheduleRetryLocked(id, firstWait, allBad);
}

std::optional<TimePoint> Manager::scheduleRetryLocked(std::int64_t id, int firstWait, bool allBad) {
  if (firstWait <= 0) return std::nullopt;
  // 1, 5, 15 and 60 times the first wait, then the last for ever: a
  // channel whose files come back plays again soon, one that stays broken
  // costs an attempt an hour.
  static constexpr int kSteps[] = {1, 5, 15, 60};
  // Shutting down: the channel stays wanted and the next service start
  // tries it.
  if (closed_) return Clock::now();
  if (!retrier_.joinable()) {
    auto started = StartThread([this](std::stop_token st) { retryLoop(st); });
    if (!started) return std::nullopt;
    retrier_ = std::move(*started);
  }
  int& step = giveUps_[id];
  const auto wait = std::chrono::seconds(firstWait) * kSteps[std::min<std::size_t>(step, std::size(kSteps) - 1)];
  ++step;
  const TimePoint at = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  retries_[id] = Retry{std::chrono::steady_clock::now() + wait, at, allBad};
  retriesChanged();
  return at;
}

void Manager::retryLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested() && !closed_) {
    const auto next = std::ranges::min_element(retries_, {}, [](const auto& r) { return r.second.due; });
    const std::uint64_t generation = retryGeneration_;
    const auto changed = [&] { return closed_ || retryGeneration_ != generation; };
    if (next == retries_.end()) {
      retryCv_.wait(lk, stop, changed);
      continue;
    }
    // A copy: the entry may go while the wait lets go of the lock.
    const auto due = next->second.due;
    if (std::chrono::steady_clock::now() < due) {
      retryCv_.wait_until(lk, stop, due, changed);
      continue;
    }
    const std::int64_t id = next->first;
    lk.unlock();
    retry(id);
    lk.lock();
  }
}

void Manager::retry(std::int64_t id) {
  bool allBad;
  {
    std::lock_guard lk(mu_);
    auto it = retries_.find(id);
    if (it == retries_.end()) return;
    allBad = it->second.allBad;
  }
  // The files first, outside the lock: what is back plays again; after an
  // all-bad give-up every file earns its bad mark anew, so that files that
  // hung or could not be read while their disk was away are tried again.
  if (allBad) (void)store_.ResetFiles(id);
  const Settings settings = store_.GetSettings();
  std::lock_guard lk(mu_);
  auto it = retries_.find(id);
  if (it == retries_.end()) return;  // stopped, started or deleted meanwhile
  auto w = workers_.find(id);
  if (w != workers_.end() && !fired(*w->second)) {
    // The worker that gave up is still on its way out.
    it->second.due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return;
  }
  retries_.erase(it);
  retriesChanged();
  auto started = startLocked(id, true);
  if (started) return;
  if (!store_.ChannelExists(id)) return;
  // Still nothing to play: the next step, and the runtime says why.
  const std::optional<TimePoint> at = scheduleRetryLocked(id, settings.RetrySeconds, allBad);
  if (!at) (void)store_.SetDesired(id, false);
  if (auto rec = workers_.find(id); rec != workers_.end()) {
    rec->second->runtime.LastError = started.error().message;
    generation_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Manager::retriesChanged() {
  ++retryGeneration_;
  generation_.fetch_add(1, std::memory_order_relaxed);
  retryCv_.notify_all();
}

void Manager::notePlayed(std::int64_t id) {
  std::lock_guard lk(mu_);
  giveUps_.erase(id);
}

void Manager::recheckMissing(std::int64_t id, std::vector<Video>& videos) {
  for (auto& v : videos) {
    if (!v.Missing || FileAbsent(v.Path)) continue;
    if (!store_.MarkVideo(v.ID, false, "")) continue;
    v.Missing = false;
    v.Reason.clear();
    store_.Event(id, EventKind::FileBack, v.Path);
  }
}

void Manager::Shutdown() {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    retryCv_.notify_all();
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
    if (auto started = Start(c.ID); !started) {
      store_.Event(c.ID, EventKind::Error, started.error().message);
      // Given up on before the service stopped and still unplayable: it
      // waits for its retry like a channel given up on now.
      if (store_.ChannelExists(c.ID) && !Running(c.ID)) {
        const auto videos = store_.Videos(c.ID);
        if (videos && !videos->empty() &&
            std::ranges::all_of(*videos, [](const Video& v) { return v.Bad || v.Missing; }))
          if (!scheduleRetry(c.ID, store_.GetSettings().RetrySeconds, true)) (void)store_.SetDesired(c.ID, false);
      }
    }
  }
}

Runtime Manager::Snapshot(std::int64_t id) {
  std::lock_guard lk(mu_);
  const auto retry = retries_.find(id);
  const TimePoint retryAt = retry == retries_.end() ? TimePoint{} : retry->second.at;
  auto it = workers_.find(id);
  if (it != workers_.end()) {
    Runtime r = it->second->runtime;
    r.RetryAt = retryAt;
    return r;
  }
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
  r.RetryAt = retryAt;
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
