// The worker loop of a running channel: plays its playlist forever, one
// encoder process per entry, and watches every attempt.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>

#include "engine/circuit.hpp"
#include "engine/host_check.hpp"
#include "engine/joins.hpp"
#include "engine/manager.hpp"
#include "engine/probe.hpp"
#include "engine/stream_dir.hpp"
#include "engine/timeline.hpp"
#include "engine/watchdog.hpp"
#include "store/config.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "util/scope_guard.hpp"
#include "util/thread_start.hpp"

namespace tivel {

namespace {

using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// Waits after faults of the host in a row grow by one step each, up to this
// many steps.
constexpr int kHostSteps = 6;
constexpr auto kProbeLimit = std::chrono::milliseconds(10000);
// How long a file plays before the next entry is probed (at most half of
// it).
constexpr std::chrono::seconds kPrefetchDelay{5};
constexpr const char* kCircuitOpen = "Límite de reinicios consecutivos alcanzado; intervención manual requerida";
constexpr const char* kAllBad = "Todos los archivos están marcados como problemáticos";
constexpr const char* kDiskFull = "No queda espacio en el disco";
constexpr const char* kNotCounted = " (fallo del sistema: no cuenta contra el archivo)";

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits `d` or until `stop` is requested; true when stopped.
bool sleepOrStop(std::stop_token stop, Steady::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return stop.stop_requested();
}

// Whether the file system holding `dir` has no room left for a segment.
bool diskFull(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  constexpr unsigned long long kRoom = 1 << 20;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kRoom;
}

bool playlistExists(const std::string& dir) {
  struct stat st {};
  return ::stat(sys::JoinPath(dir, kPlaylistName).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The first entry not marked bad at `position` or after it (cyclically);
// `position` is moved onto it. nullptr when every entry is marked bad.
const Video* nextPlayable(const std::vector<Video>& videos, std::uint64_t& position) {
  const std::size_t n = videos.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Video& v = videos[position % n];
    if (!v.Bad) return &v;
    ++position;
  }
  return nullptr;
}

// What file changes cost the stream, and the read pace that makes up for
// it: the encoder of the next file starts after the previous one ended, so
// a stream read at exactly real time falls behind the wall clock.
class CatchUp {
 public:
  // The read pace for a file of `duration` seconds.
  double Rate(double duration) {
    rate_ = CatchUpRate(cost_, duration);
    return rate_;
  }
  // A file played to its end: what this change cost is the wait since the
  // previous file ended and the time the encoder spent beyond reading its
  // media at the pace it was given.
  void Played(Steady::time_point started, Steady::time_point ended, double mediaSeconds) {
    using Secs = std::chrono::duration<double>;
    double cost = std::max(0.0, Secs(ended - started).count() - mediaSeconds / rate_);
    if (afterSuccess_) cost += Secs(started - previousEnd_).count();
    cost_ = cost_ > 0 ? (cost_ + cost) / 2 : cost;
    previousEnd_ = ended;
    afterSuccess_ = true;
  }
  // An attempt failed: the next success does not follow a file end.
  void Failed() { afterSuccess_ = false; }

 private:
  double cost_ = 0;     // seconds a change costs, smoothed
  double rate_ = 1.0;   // pace given to the current attempt
  Steady::time_point previousEnd_{};  // meaningful while afterSuccess_
  bool afterSuccess_ = false;
};

}  // namespace

void Manager::run(std::stop_token stop, std::int64_t id, Worker* worker) {
  ScopeGuard finished([&] {
    {
      std::lock_guard lk(demandMu_);
      watched_.erase(id);
    }
    notePace(id, std::nullopt);
    set(id, [](Runtime& r) { r.PID = 0; });
    worker->fire.set_value();  // last action: the record may be replaced after it
  });

  bool onDemand;
  {
    std::lock_guard lk(mu_);
    onDemand = worker->onDemand;
  }
  const Seat seat{id, worker, StreamDir(store_.Data(), id), onDemand};
  if (auto made = sys::MakeDirs(seat.dir); !made) {
    set(id, [&](Runtime& r) {
      r.State = ChannelState::Offline;
      r.LastError = made.error().message;
    });
    return;
  }

  std::uint64_t position = 0;
  RestartCircuit circuit;
  int hostFaults = 0;
  // While the channel waits for the host: what it was last recorded to wait
  // for, so that a long wait is one event, not one per look.
  std::string waitingFor;
  std::set<std::string> announced;
  CatchUp catchUp;
  StreamClock clock(seat.dir, clockStart_);
  // The shape of the last run that listed a segment in the playlist: the
  // next run joins it without a discontinuity (joins.hpp) when its own is
  // the same. Unknown at first, also over a playlist a previous service
  // left.
  std::optional<StreamShape> listedShape;
  // A clock channel follows its timeline: a start, a restart of the service
  // or a crash resumes where the timeline stands now. So does an on-demand
  // one each time it wakes up.
  const bool onClock = FollowsClock(store_.Playout(id));
  double anchor = onClock ? store_.Anchor(id) : 0;
  if (onClock && anchor == 0) {
    anchor = unixNow();
    (void)store_.SetAnchor(id, anchor);
  }
  std::optional<double> lastCycle;
  std::optional<std::size_t> justPlayed;
  for (;;) {
    if (stop.stop_requested()) return;
    const Settings settings = store_.GetSettings();
    if (onDemand) {
      const auto idle = seconds(settings.IdleStopSeconds);
      if (unwatchedFor(id) >= idle) {
        if (!sleepUntilWatched(stop, seat, idle)) return;
        // Asleep the channel changed nothing: what plays on waking is the
        // timeline's, and the settings and playlist are read afresh.
        catchUp.Failed();
        justPlayed.reset();
        continue;
      }
    }
    auto videos = store_.Videos(id);
    if (!videos || videos->empty()) return;

    double seek = 0;
    if (onClock) {
      const double now = unixNow();
      const double cycle = CycleLength(*videos);
      if (lastCycle && cycle != *lastCycle && nextPlayable(*videos, position) != nullptr) {
        // What plays changed under the timeline (an entry went bad): from
        // now on it is true again with the entry due next starting now.
        anchor = AnchorAt(*videos, position % videos->size(), 0, now);
        (void)store_.SetAnchor(id, anchor);
        justPlayed.reset();
      }
      lastCycle = cycle;
      if (auto start = NextOnClock(*videos, anchor, now, justPlayed)) {
        position = start->index;
        seek = start->seek;
      }
    }

    const Video* entry = nextPlayable(*videos, position);
    if (entry == nullptr) {
      set(id, [](Runtime& r) {
        r.State = ChannelState::BadFile;
        r.LastError = kAllBad;
      });
      (void)store_.SetDesired(id, false);
      store_.Event(id, EventKind::AllBad, kAllBad);
      return;
    }

    // Without the encoder, the prober or the media no file can play: the
    // channel waits for the host, blaming no file and keeping its place.
    if (auto problem = HostProblem(encoderPath_, probePath_, root_)) {
      const std::string text = *problem + kNotCounted;
      if (text != waitingFor) store_.Event(id, EventKind::FfmpegError, text);
      waitingFor = text;
      set(id, [&](Runtime& r) {
        r.State = ChannelState::Restarting;
        r.LastError = text;
        r.PID = 0;
      });
      catchUp.Failed();
      hostFaults = std::min(hostFaults + 1, kHostSteps);
      if (sleepOrStop(stop, hostBackoff_ * hostFaults)) return;
      continue;
    }
    waitingFor.clear();

    std::string mode = store_.Mode(id);
    auto input = SafePath(root_, entry->Path);
    const auto t0 = Steady::now();
    Outcome outcome;
    std::jthread prefetch;
    try {
      // While this entry plays, the next playable one is probed.
      prefetch = prefetchAfter(*videos, position, input ? *input : std::string(), entry->Duration - seek);
      if (!input) {
        outcome.result = std::unexpected(input.error());
      } else if (auto plan = planFor(stop, id, *input, *entry, seat.dir, mode, announced); !plan) {
        outcome = Outcome{std::unexpected(plan.error()), true};
      } else {
        plan->readRate = catchUp.Rate(entry->Duration);
        plan->clockOffset = clock.Offset(plan->continueList);
        plan->seek = seek;
        // The same parameters on the same clock: players need not reset.
        if (plan->continueList)
          (void)RecordJoin(seat.dir, plan->shape && listedShape && *plan->shape == *listedShape);
        outcome = play(stop, seat, Job{*entry, *input, mode, *plan}, settings);
        clock.Ended(outcome.listing);
        if (outcome.listing.segments > 0) listedShape = plan->shape;
      }
    } catch (const std::system_error& e) {
      // A thread start left unguarded (every known one returns its refusal
      // as an error): still the host's fault, never the end of the service.
      outcome = Outcome{std::unexpected(SysError("hilo", e.code().value())), true};
    }
    if (stop.stop_requested()) return;
    if (outcome.unwatched) continue;  // the loop's next turn puts it to sleep
    if (outcome.result) {
      catchUp.Played(outcome.started, outcome.ended, outcome.played);
      // A file that played to its end is healthy: failures hours apart must
      // not add up to a bad mark.
      store_.ClearFailures(id, entry->Path);
      justPlayed = position % videos->size();
      ++position;
      circuit.Succeeded();
      hostFaults = 0;
      continue;
    }

    catchUp.Failed();
    justPlayed.reset();
    std::string text = outcome.result.error().message;
    bool hostFault = outcome.hostFault;
    if (diskFull(seat.dir)) {
      text = std::string(kDiskFull) + "; " + text;
      hostFault = true;
    } else if (!hostFault) {
      // The encoder or the media went away while it played.
      if (auto problem = HostProblem(encoderPath_, probePath_, root_)) {
        text = *problem + "; " + text;
        hostFault = true;
      }
    }
    if (hostFault) text += kNotCounted;
    const auto elapsed = Steady::now() - t0;
    store_.Event(id, EventKind::FfmpegError, text);
    set(id, [&](Runtime& r) {
      r.State = ChannelState::Restarting;
      r.LastError = text;
      r.PID = 0;
    });

    if (hostFault) {
      // Neither the file nor the channel is at fault: no count, no circuit;
      // wait longer each time while the host does not recover.
      store_.Event(id, EventKind::WatchdogRestart, text);
      set(id, [](Runtime& r) { ++r.Restarts; });
      hostFaults = std::min(hostFaults + 1, kHostSteps);
      if (sleepOrStop(stop, hostBackoff_ * hostFaults)) return;
      continue;
    }

    const int consecutive = circuit.Failed(entry->Path, elapsed);
    const int failures = store_.CountFailure(id, *entry);
    if (failures >= settings.FileFailures && settings.SkipBad) {
      store_.MarkBad(id, entry->Path);
      store_.Event(id, EventKind::BadFile, entry->Path);
      ++position;
    }
    if (consecutive > settings.MaxRestarts) {
      set(id, [](Runtime& r) { r.State = ChannelState::Stalled; });
      (void)store_.SetDesired(id, false);
      store_.Event(id, EventKind::CircuitOpen, kCircuitOpen);
      return;
    }
    store_.Event(id, EventKind::WatchdogRestart, text);
    set(id, [](Runtime& r) { ++r.Restarts; });
    if (sleepOrStop(stop, seconds(consecutive))) return;
  }
}

bool Manager::sleepUntilWatched(std::stop_token stop, const Seat& seat, Steady::duration idle) {
  notePace(seat.id, std::nullopt);
  RemoveStreamFiles(seat.dir);
  set(seat.id, [](Runtime& r) {
    r.State = ChannelState::Sleeping;
    r.PID = 0;
    r.Current.clear();
    r.Progress = 0;
    r.Bitrate = 0;
  });
  {
    std::unique_lock lk(demandMu_);
    demand_.wait(lk, stop, [&] {
      auto it = watched_.find(seat.id);
      return it != watched_.end() && it->second && Steady::now() - *it->second < idle;
    });
  }
  if (stop.stop_requested()) return false;
  set(seat.id, [](Runtime& r) { r.State = ChannelState::Standby; });
  return true;
}

std::jthread Manager::prefetchAfter(const std::vector<Video>& videos, std::uint64_t position,
                                    const std::string& current, double currentSeconds) {
  const std::size_t n = videos.size();
  for (std::size_t k = 1; k <= n; ++k) {
    const Video& next = videos[(position + k) % n];
    if (next.Bad) continue;
    auto nextInput = SafePath(root_, next.Path);
    // The file starting now is probed for its own start: its next pass (a
    // playlist of one entry) finds it remembered.
    if (!nextInput || *nextInput == current) break;
    // A viewer of a channel just started waits for its encoder's first
    // segment, which a second prober on the processors would delay; the
    // next entry is only needed once this one ends.
    std::chrono::duration<double> delay = kPrefetchDelay;
    if (currentSeconds > 0) delay = std::min(delay, std::chrono::duration<double>(currentSeconds / 2));
    // Only an earlier answer: refused a thread, the entry is probed when its
    // turn comes.
    auto probing = StartThread([this, path = *nextInput, delay](std::stop_token st) {
      if (!sleepOrStop(st, std::chrono::duration_cast<Steady::duration>(delay))) (void)StreamsOf(st, path);
    });
    if (probing) return std::move(*probing);
    break;
  }
  return {};
}

Result<EncodePlan> Manager::planFor(std::stop_token stop, std::int64_t id, const std::string& input,
                                    const Video& entry, const std::string& dir, std::string& mode,
                                    std::set<std::string>& announced) {
  EncodePlan plan;
  plan.continueList = playlistExists(dir);
  auto streams = streamsOf(stop, input);
  if (!streams) {
    // A prober that could not be started, or a thread the host refused,
    // says nothing about the file.
    if (streams.error().message.starts_with(probePath_ + ": ") || IsResourceError(streams.error()))
      return std::unexpected(streams.error());
    // A file the prober cannot read is played as it is: the encoder then
    // reports what is wrong with it.
    return plan;
  }
  plan.silentAudio = !streams->hasAudio;
  plan.maxVideoRate = streams->videoBitRate;
  if (mode != "transcode") {
    // Also when the video has to be transcoded below: the sound is as good
    // copied either way.
    plan.copyAudio = streams->hasAudio && !AudioObstacle(*streams);
    if (auto obstacle = CopyObstacle(*streams)) {
      mode = "transcode";
      if (announced.insert(entry.Path).second)
        store_.Event(id, EventKind::Transcode,
                     "Se transcodifica " + entry.Path + ": " + *obstacle + ", no se puede copiar a H.264");
    }
  }
  plan.shape = OutputShape(*streams, plan);
  return plan;
}

std::optional<MediaStreams> Manager::StreamsOf(std::stop_token stop, const std::string& input) {
  auto streams = streamsOf(std::move(stop), input);
  if (!streams) return std::nullopt;
  return std::move(*streams);
}

Result<MediaStreams> Manager::streamsOf(std::stop_token stop, const std::string& input) {
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) return std::unexpected(SysError(input, errno));
  auto key = std::tuple(input, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  {
    std::lock_guard lk(probedMu_);
    if (auto it = probed_.find(key); it != probed_.end()) return it->second;
  }
  auto streams = ProbeStreams(stop, input, probePath_, kProbeLimit);
  if (!streams) return std::unexpected(streams.error());
  std::lock_guard lk(probedMu_);
  // Bounded: a huge library is probed again after a while, never kept whole.
  if (probed_.size() >= 4096) probed_.clear();
  probed_.emplace(std::move(key), *streams);
  return *streams;
}

Manager::Outcome Manager::play(std::stop_token stop, const Seat& seat, const Job& job, const Settings& settings) {
  auto watchdog = Watchdog::Start(*this, stop, seat, job, settings);
  if (!watchdog) return std::move(watchdog.error());
  return (*watchdog)->Watch(stop);
}

}  // namespace tivel
