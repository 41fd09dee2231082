// The worker loop of a running channel: plays its playlist forever, one
// encoder process per entry, and watches every attempt.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <latch>
#include <optional>

#include "engine/bounded_log.hpp"
#include "engine/manager.hpp"
#include "engine/ownership.hpp"
#include "store/config.hpp"
#include "store/store.hpp"
#include "sys/proc.hpp"

namespace tivel {

namespace {

using std::chrono::seconds;

constexpr std::size_t kMaxProgressLine = 64 * 1024;
constexpr auto kFailureReset = seconds(60);
constexpr auto kStaleSegment = seconds(600);
constexpr const char* kCircuitOpen = "Límite de reinicios consecutivos alcanzado; intervención manual requerida";
constexpr const char* kAllBad = "Todos los archivos están marcados como problemáticos";

// Creates `dir` and its missing parents with mode 0700.
Result<> makeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SysError("mkdir " + prefix, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(SysError("mkdir " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError("mkdir " + dir, ENOTDIR));
  return {};
}

struct FileInfo {
  TimePoint mtime;
  off_t size = 0;
};

std::optional<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since = seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{TimePoint(std::chrono::duration_cast<Clock::duration>(since)), st.st_size};
}

// Waits `d` or until `stop` is requested; true when stopped.
bool sleepOrStop(std::stop_token stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return stop.stop_requested();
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
  if (auto made = makeDirs(dir); !made) {
    set(id, [&](Runtime& r) {
      r.State = "OFFLINE";
      r.LastError = made.error().message;
    });
    return;
  }

  std::uint64_t position = 0;
  int consecutive = 0;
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
    const TimePoint t0 = Clock::now();
    Result<> result = input ? play(stop, id, worker, *input, mode, *entry, dir, settings)
                            : Result<>(std::unexpected(input.error()));
    if (stop.stop_requested()) return;
    if (result) {
      ++position;
      consecutive = 0;
      continue;
    }

    const std::string text = result.error().message;
    const auto elapsed = Clock::now() - t0;
    store_.Event(id, "ffmpeg_error", text);
    int failures = 0;
    {
      auto conn = store_.Lock();
      (void)conn->Run("UPDATE videos SET failures=failures+1 WHERE channel_id=? AND path=?", id,
                      std::string_view(entry->Path));
      if (auto f = conn->QueryInt("SELECT failures FROM videos WHERE id=?", entry->ID); f && *f)
        failures = static_cast<int>(**f);
    }
    set(id, [&](Runtime& r) {
      r.State = "RESTARTING";
      r.LastError = text;
      r.PID = 0;
    });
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

Result<> Manager::play(std::stop_token stop, std::int64_t id, Worker* worker, const std::string& input,
                       const std::string& mode, const Video& entry, const std::string& dir,
                       const Settings& settings) {
  if (auto before = ownedPIDs(dir, encoderPath_); !before.empty())
    return Fail("proceso duplicado antes de inicio: " + FormatPIDs(before));

  auto log = std::make_shared<boundedLog>();
  auto started = command_(stop, encoderPath_, ffArgs(input, mode, dir), [log](std::string_view b) { log->Write(b); });
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<sys::ChildProcess> proc = std::move(*started);
  const int pid = proc->Pid();

  {
    std::lock_guard lk(mu_);
    worker->cmd = proc.get();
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

  std::mutex watchMu;  // guards furthest and lastProgress
  double furthest = 0;
  TimePoint lastProgress = Clock::now();

  std::mutex exitMu;  // guards outcome
  std::condition_variable_any exitCv;
  std::optional<Result<>> outcome;  // the exit queue of capacity 1
  std::latch readerDone(1);

  // Declared after proc so both are joined before it is destroyed; the
  // waiter (declared last) is joined first.
  std::jthread reader([&] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t got = proc->ReadStdout(buf, sizeof buf);
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.substr(0, eq) != "out_time_us") continue;
        const std::string_view value = line.substr(eq + 1);
        double us = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
        if (ec != std::errc() || end != value.data() + value.size()) us = 0;
        const double secs = us / 1e6;
        std::lock_guard lk(watchMu);
        if (secs > furthest) {
          furthest = secs;
          lastProgress = Clock::now();
        }
      }
      pending.erase(0, start);
      if (pending.size() > kMaxProgressLine) break;  // an overlong line ends reading
    }
    readerDone.count_down();
  });
  std::jthread waiter([&] {
    Result<> r = proc->Wait();
    {
      std::lock_guard lk(exitMu);
      outcome = std::move(r);
    }
    exitCv.notify_all();
    readerDone.wait();
  });

  auto takeOutcome = [&] {
    std::unique_lock lk(exitMu);
    exitCv.wait(lk, [&] { return outcome.has_value(); });
    return *outcome;
  };
  auto killAndFail = [&](const char* text) -> Result<> {
    proc->Kill();
    takeOutcome();
    return Fail(text);
  };

  const auto interval = seconds(settings.CheckInterval);
  const auto stallLimit = seconds(settings.StallSeconds);
  const TimePoint attemptStart = Clock::now();
  TimePoint lastPlaylistTime{};
  std::string lastPlaylistText;
  TimePoint lastPlaylistChange = attemptStart;
  TimePoint lastSegment = attemptStart;
  std::int64_t previousTotal = 0;
  const std::string playlist = JoinPath(dir, "index.m3u8");
  auto nextTick = std::chrono::steady_clock::now() + interval;

  for (;;) {
    {
      std::unique_lock lk(exitMu);
      exitCv.wait_until(lk, stop, nextTick, [&] { return outcome.has_value(); });
      if (outcome) {
        const Result<> exited = *outcome;
        lk.unlock();
        if (!exited) return Fail("FFmpeg exit: " + exited.error().message + "; " + log->String());
        if (Clock::now() - attemptStart >= seconds(1)) return {};
        return Fail("FFmpeg terminó sin reproducción suficiente");
      }
    }
    if (stop.stop_requested()) {
      proc->Kill();
      takeOutcome();
      return Fail("context canceled");
    }
    const auto tickedAt = std::chrono::steady_clock::now();
    if (tickedAt < nextTick) continue;
    // Like a ticker: a slow check drops ticks rather than running late ones
    // back to back.
    while (nextTick <= tickedAt) nextTick += interval;

    // The periodic check.
    const TimePoint now2 = Clock::now();
    double outTime;
    TimePoint progressAt;
    {
      std::lock_guard lk(watchMu);
      outTime = furthest;
      progressAt = lastProgress;
    }
    const auto owned = ownedPIDs(dir, encoderPath_);
    const int duplicates = owned.size() < 2 ? 0 : static_cast<int>(owned.size()) - 1;
    set(id, [&](Runtime& r) { r.Duplicates = duplicates; });
    if (owned.size() > 1) {
      for (int other : owned)
        if (other != pid) ::kill(other, SIGKILL);
      return killAndFail("procesos duplicados del canal eliminados");
    }

    double bitrate = 0;
    if (auto info = statFile(playlist); info && info->mtime > lastPlaylistTime && info->mtime > attemptStart) {
      lastPlaylistTime = info->mtime;
      if (auto text = sys::ReadAll(playlist); text && !text->empty() && *text != lastPlaylistText) {
        lastPlaylistChange = now2;
        lastPlaylistText = std::move(*text);
      }
      const auto names = sys::ListSorted(dir);
      std::int64_t total = 0;
      std::vector<FileInfo> segments;
      for (const auto& name : names) {
        if (!name.ends_with(".ts")) continue;
        auto seg = statFile(JoinPath(dir, name));
        if (!seg) continue;
        segments.push_back(*seg);
        if (seg->mtime <= attemptStart) continue;
        total += seg->size;
        if (seg->size > 0 && seg->mtime > lastSegment) lastSegment = seg->mtime;
      }
      const double secs = static_cast<double>(settings.CheckInterval);
      if (total > previousTotal) bitrate = 8.0 * static_cast<double>(total - previousTotal) / secs / 1000.0;
      if (bitrate == 0) {
        for (const auto& seg : segments)
          if (seg.mtime > now2 - interval) bitrate += static_cast<double>(seg.size) * 8.0 / secs / 1000.0;
      }
      previousTotal = total;
    }

    set(id, [&](Runtime& r) {
      r.Progress = outTime;
      r.Bitrate = bitrate;
      if (lastPlaylistChange > attemptStart) {
        r.State = "LIVE";
        r.LastError.clear();
      }
    });

    if (now2 - lastPlaylistChange > stallLimit || now2 - progressAt > stallLimit || now2 - lastSegment > stallLimit)
      return killAndFail("watchdog: salida HLS o tiempo de reproducción sin avance");

    for (const auto& name : sys::ListSorted(dir)) {
      if (name.size() < 8 || !name.starts_with("segment-")) continue;
      const std::string path = JoinPath(dir, name);
      if (auto info = statFile(path); info && info->mtime < now2 - kStaleSegment) ::unlink(path.c_str());
    }
  }
}

}  // namespace tivel
