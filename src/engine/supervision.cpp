// The worker loop of a running channel: plays its playlist forever, one
// encoder process per entry, and watches every attempt.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "engine/attempt.hpp"
#include "engine/hls_watch.hpp"
#include "engine/manager.hpp"
#include "engine/ownership.hpp"
#include "engine/probe.hpp"
#include "store/config.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"

namespace tivel {

namespace {

using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

constexpr auto kFailureReset = seconds(60);
constexpr auto kStaleSegment = seconds(600);
// A segment that left the playlist this long after it was written is no
// longer fetched by any player (the playlist spans about 32 s).
constexpr auto kUnlistedSegment = seconds(60);
constexpr auto kProbeLimit = std::chrono::milliseconds(10000);
constexpr const char* kCircuitOpen = "Límite de reinicios consecutivos alcanzado; intervención manual requerida";
constexpr const char* kAllBad = "Todos los archivos están marcados como problemáticos";
constexpr const char* kDiskFull = "No queda espacio en el disco";
constexpr const char* kNotCounted = " (fallo del sistema: no cuenta contra el archivo)";

// Waits `d` or until `stop` is requested; true when stopped.
bool sleepOrStop(std::stop_token stop, Steady::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return stop.stop_requested();
}

// Whether a failure to start a process came from exhausted host resources
// (descriptors, memory, processes) rather than from the file.
bool isResourceError(const Error& e) {
  for (int err : {EMFILE, ENFILE, ENOMEM, EAGAIN, ENOSPC})
    if (e.message.ends_with(": " + ErrnoText(err))) return true;
  return false;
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
  return ::stat(sys::JoinPath(dir, "index.m3u8").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

void Manager::run(std::stop_token stop, std::int64_t id, Worker* worker) {
  struct Finally {
    Manager* m;
    std::int64_t id;
    Worker* w;
    ~Finally() {
      m->set(id, [](Runtime& r) { r.PID = 0; });
      w->fire.set_value();  // last action: the record may be replaced after it
    }
  } finally{this, id, worker};

  const std::string dir = StreamDir(store_.Data(), id);
  if (auto made = sys::MakeDirs(dir); !made) {
    set(id, [&](Runtime& r) {
      r.State = "OFFLINE";
      r.LastError = made.error().message;
    });
    return;
  }

  std::uint64_t position = 0;
  int consecutive = 0;
  int hostFaults = 0;
  std::set<std::string> announced;
  // Seconds a file change costs the stream (smoothed), and when the last
  // file played to its end.
  double changeCost = 0;
  Steady::time_point previousEnd{};  // meaningful while afterSuccess
  bool afterSuccess = false;
  for (;;) {
    if (stop.stop_requested()) return;
    const Settings settings = store_.GetSettings();
    auto videos = store_.Videos(id);
    if (!videos || videos->empty()) return;

    const std::size_t n = videos->size();
    const Video* entry = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      const Video& v = (*videos)[position % n];
      if (!v.Bad) {
        entry = &v;
        break;
      }
      ++position;
    }
    if (entry == nullptr) {
      set(id, [](Runtime& r) {
        r.State = "BAD FILE";
        r.LastError = kAllBad;
      });
      runSQL("UPDATE channels SET desired=0 WHERE id=?", id);
      store_.Event(id, "all_bad", kAllBad);
      return;
    }

    std::string mode;
    {
      auto conn = store_.Lock();
      if (auto st = conn->Prepare("SELECT mode FROM channels WHERE id=?")) {
        st->Bind(1, id);
        if (auto row = st->Step(); row && *row) mode = st->Text(0);
      }
    }

    auto input = SafePath(root_, entry->Path);
    // While this entry plays, the next playable one is probed.
    std::jthread prefetch;
    for (std::size_t k = 1; k <= n; ++k) {
      const Video& next = (*videos)[(position + k) % n];
      if (next.Bad) continue;
      if (auto nextInput = SafePath(root_, next.Path))
        prefetch = std::jthread([this, path = *nextInput](std::stop_token st) { (void)StreamsOf(st, path); });
      break;
    }
    const auto t0 = Steady::now();
    Outcome outcome;
    double readRate = 1.0;
    if (!input) {
      outcome.result = std::unexpected(input.error());
    } else {
      EncodePlan plan = planFor(stop, id, *input, *entry, dir, mode, announced);
      plan.readRate = readRate = CatchUpRate(changeCost, entry->Duration);
      outcome = play(stop, id, worker, *input, mode, plan, *entry, dir, settings);
    }
    if (stop.stop_requested()) return;
    if (outcome.result) {
      // What this file change cost the stream: the wait since the previous
      // file ended, and the time the encoder spent beyond reading its media.
      using Secs = std::chrono::duration<double>;
      double cost = std::max(0.0, Secs(outcome.ended - outcome.started).count() - outcome.played / readRate);
      if (afterSuccess) cost += Secs(outcome.started - previousEnd).count();
      changeCost = changeCost > 0 ? (changeCost + cost) / 2 : cost;
      previousEnd = outcome.ended;
      afterSuccess = true;
      // A file that played to its end is healthy: failures hours apart must
      // not add up to a bad mark.
      runSQL("UPDATE videos SET failures=0 WHERE channel_id=? AND path=? AND bad=0", id, entry->Path);
      ++position;
      consecutive = 0;
      hostFaults = 0;
      continue;
    }

    afterSuccess = false;
    std::string text = outcome.result.error().message;
    bool hostFault = outcome.hostFault;
    if (diskFull(dir)) {
      text = std::string(kDiskFull) + "; " + text;
      hostFault = true;
    }
    if (hostFault) text += kNotCounted;
    const auto elapsed = Steady::now() - t0;
    store_.Event(id, "ffmpeg_error", text);
    set(id, [&](Runtime& r) {
      r.State = "RESTARTING";
      r.LastError = text;
      r.PID = 0;
    });

    if (hostFault) {
      // Neither the file nor the channel is at fault: no count, no circuit;
      // wait longer each time while the host does not recover.
      store_.Event(id, "watchdog_restart", text);
      set(id, [](Runtime& r) { ++r.Restarts; });
      hostFaults = std::min(hostFaults + 1, 6);
      if (sleepOrStop(stop, seconds(5 * hostFaults))) return;
      continue;
    }

    int failures = 0;
    {
      auto conn = store_.Lock();
      (void)conn->Run("UPDATE videos SET failures=failures+1 WHERE channel_id=? AND path=?", id,
                      std::string_view(entry->Path));
      if (auto f = conn->QueryInt("SELECT failures FROM videos WHERE id=?", entry->ID); f && *f)
        failures = static_cast<int>(**f);
    }
    if (failures >= settings.FileFailures && settings.SkipBad) {
      runSQL("UPDATE videos SET bad=1 WHERE channel_id=? AND path=?", id, entry->Path);
      store_.Event(id, "bad_file", entry->Path);
      ++position;
    }
    consecutive = elapsed > kFailureReset ? 1 : consecutive + 1;
    if (consecutive > settings.MaxRestarts) {
      set(id, [](Runtime& r) { r.State = "STALLED"; });
      runSQL("UPDATE channels SET desired=0 WHERE id=?", id);
      store_.Event(id, "circuit_open", kCircuitOpen);
      return;
    }
    store_.Event(id, "watchdog_restart", text);
    set(id, [](Runtime& r) { ++r.Restarts; });
    if (sleepOrStop(stop, seconds(consecutive))) return;
  }
}

EncodePlan Manager::planFor(std::stop_token stop, std::int64_t id, const std::string& input, const Video& entry,
                            const std::string& dir, std::string& mode, std::set<std::string>& announced) {
  EncodePlan plan;
  plan.continueList = playlistExists(dir);
  // A file the prober cannot read is played as it is: the encoder then
  // reports what is wrong with it.
  auto streams = StreamsOf(stop, input);
  if (!streams) return plan;
  plan.silentAudio = !streams->hasAudio;
  if (mode != "transcode") {
    if (auto obstacle = CopyObstacle(*streams)) {
      mode = "transcode";
      if (announced.insert(entry.Path).second)
        store_.Event(id, "transcode",
                     "Se transcodifica " + entry.Path + ": " + *obstacle + ", no se puede copiar a H.264");
    }
  }
  return plan;
}

std::optional<MediaStreams> Manager::StreamsOf(std::stop_token stop, const std::string& input) {
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) return std::nullopt;
  auto key = std::tuple(input, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  {
    std::lock_guard lk(probedMu_);
    if (auto it = probed_.find(key); it != probed_.end()) return it->second;
  }
  auto streams = ProbeStreams(stop, input, probePath_, kProbeLimit);
  if (!streams) return std::nullopt;
  std::lock_guard lk(probedMu_);
  // Bounded: a huge library is probed again after a while, never kept whole.
  if (probed_.size() >= 4096) probed_.clear();
  probed_.emplace(std::move(key), *streams);
  return *streams;
}

Manager::Outcome Manager::play(std::stop_token stop, std::int64_t id, Worker* worker, const std::string& input,
                               const std::string& mode, const EncodePlan& plan, const Video& entry,
                               const std::string& dir, const Settings& settings) {
  if (auto before = ownedPIDs(dir, encoderPath_); !before.empty())
    return {Fail("proceso duplicado antes de inicio: " + FormatPIDs(before))};

  // Taken before the encoder starts: what is on disk now is not its doing.
  HlsWatch watch(dir);
  auto started = EncoderAttempt::Start(command_, stop, encoderPath_, ffArgs(input, mode, dir, plan));
  if (!started) return {std::unexpected(started.error()), isResourceError(started.error())};
  std::unique_ptr<EncoderAttempt> attempt = std::move(*started);
  const int pid = attempt->Pid();

  {
    std::lock_guard lk(mu_);
    worker->cmd = attempt->Process();
  }
  struct ClearCmd {
    Manager* m;
    Worker* w;
    ~ClearCmd() {
      std::lock_guard lk(m->mu_);
      w->cmd = nullptr;
    }
  } clearCmd{this, worker};

  set(id, [&](Runtime& r) {
    r.PID = pid;
    r.Current = entry.Path;
    r.Progress = 0;
    r.Bitrate = 0;
    r.State = "STANDBY";
    r.Duplicates = 0;
  });

  const auto interval = seconds(settings.CheckInterval);
  const auto stallSpan = seconds(settings.StallSeconds);
  const auto segmentSpan = std::max<Steady::duration>(stallSpan, floors_.segment);
  const auto progressSpan = std::max<Steady::duration>(stallSpan, floors_.progress);
  const auto startupSpan = std::max<Steady::duration>(stallSpan, floors_.startup);
  const auto attemptStart = Steady::now();
  auto lastPlaylistChange = attemptStart;
  auto lastSegment = attemptStart;
  auto nextTick = attemptStart + interval;

  auto stderrTail = [&] {
    const std::string tail = attempt->StderrTail();
    return tail.empty() ? std::string() : "; " + tail;
  };

  for (;;) {
    if (auto exited = attempt->WaitExit(stop, nextTick)) {
      if (!*exited) return {Fail("FFmpeg exit: " + exited->error().message + "; " + attempt->StderrTail())};
      if (Steady::now() - attemptStart >= seconds(1))
        return {.started = attemptStart, .ended = Steady::now(), .played = attempt->GetProgress().furthest};
      return {Fail("FFmpeg terminó sin reproducción suficiente")};
    }
    if (stop.stop_requested()) {
      attempt->KillAndWait();
      return {Fail("context canceled")};
    }
    const auto now = Steady::now();
    if (now < nextTick) continue;
    // Like a ticker: a slow check drops ticks rather than running late ones
    // back to back.
    while (nextTick <= now) nextTick += interval;

    // The periodic check.
    const auto progress = attempt->GetProgress();
    const auto owned = ownedPIDs(dir, encoderPath_);
    const int duplicates = owned.size() < 2 ? 0 : static_cast<int>(owned.size()) - 1;
    set(id, [&](Runtime& r) { r.Duplicates = duplicates; });
    if (owned.size() > 1) {
      for (int other : owned)
        if (other != pid) ::kill(other, SIGKILL);
      attempt->KillAndWait();
      return {Fail("procesos duplicados del canal eliminados")};
    }

    const auto seen = watch.Check(interval, Clock::now());
    if (seen.playlistChanged) lastPlaylistChange = now;
    if (seen.newSegment) lastSegment = now;

    set(id, [&](Runtime& r) {
      r.Progress = progress.furthest;
      r.Bitrate = seen.bitrateKbps;
      if (lastPlaylistChange > attemptStart) {
        r.State = "LIVE";
        r.LastError.clear();
      }
    });

    const bool stalled = watch.HasSegment()
                             ? now - lastPlaylistChange > segmentSpan || now - lastSegment > segmentSpan ||
                                   now - progress.lastProgress > progressSpan
                             : now - attemptStart > startupSpan;
    if (stalled) {
      const bool host = stallIsHostFault(id, interval);
      attempt->KillAndWait();
      return {Fail("watchdog: salida HLS o tiempo de reproducción sin avance" + stderrTail()), host};
    }

    PruneSegments(dir, Clock::now(), kStaleSegment, kUnlistedSegment);
  }
}

}  // namespace tivel
