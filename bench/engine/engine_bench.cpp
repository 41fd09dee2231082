// Channel engine figures with the real FFmpeg, side by side with bare
// FFmpeg on the same clip:
//  (a) this process's own CPU time (its threads, not the encoders) per LIVE
//      channel as a share of one core, and as a ratio to the encoders' CPU;
//  (b) time from Start to the first segment file, beside bare ffmpeg started
//      with the same arguments in the same run;
//  (c) peak thread count and resident memory of this process.
// Usage: bench_engine [channels=20] [seconds=60] [stall_seconds=20]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/ff_args.hpp"
#include "engine/manager.hpp"
#include "store/store.hpp"
#include "sys/process.hpp"
#include "sys/proc.hpp"

namespace fs = std::filesystem;
using namespace tivel;
using SteadyClock = std::chrono::steady_clock;

namespace {

// User plus system time for `who`. RUSAGE_CHILDREN covers children that have already been waited
// for, so a running encoder adds nothing to it until it is reaped.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads one number from /proc/self/status. atol skips the blanks after the colon and stops at the
// unit, so "VmHWM:   5120 kB" gives 5120. A missing key gives 0.
long statusField(const std::string& key) {
  const std::string status = sys::ReadAll("/proc/self/status").value_or("");
  const auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 1);
}

// CPU seconds of a running process from /proc/<pid>/stat (utime + stime).
double processCpu(int pid) {
  const std::string stat = sys::ReadAll("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so counting fields is reliable only after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  // Skipping ") " makes fields[0] the third field of the stat line. utime and stime, the 14th and
  // 15th, therefore land at indexes 11 and 12.
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // The text after the last space is never pushed, which does not matter because the line goes on
  // well past the two fields needed.
  if (fields.size() < 13) return 0;
  // Both values are in clock ticks: 250 ticks at 100 per second are 2.5 s.
  return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Judges by name alone. A segment counts as soon as its final name appears in the directory,
// whatever its size.
bool hasSegment(const std::string& dir) {
  for (const auto& name : sys::ListSorted(dir))
    if (name.starts_with("segment-") && name.ends_with(".ts")) return true;
  return false;
}

// Polls every 5 ms, so a result can be late by about that much, equally for the engine and for
// bare ffmpeg. Gives -1 when no segment appears within 30 s.
double waitForSegment(const std::string& dir, SteadyClock::time_point t0) {
  while (!hasSegment(dir)) {
    if (SteadyClock::now() - t0 > std::chrono::seconds(30)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Takes its own copy because it sorts. An even count yields the upper of the two middle values: 1,
// 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int stallSeconds = argc > 3 ? std::atoi(argv[3]) : 20;
  char tmpl[] = "/tmp/tivel-bench-engine-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string media = (root / "media").string();
  fs::create_directories(media);
  const std::string clip = media + "/clip.mp4";

  {
    // At 25 frames per second, -g 25 puts a key frame at each second. Stream copying can cut only
    // at key frames, so this spacing limits how early a first segment can end.
    auto gen = sys::ChildProcess::Spawn(
        kEncoderPath,
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=30",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip},
        {});
    if (!gen || !(*gen)->Wait()) {
      std::fprintf(stderr, "cannot generate the clip\n");
      return 1;
    }
  }

  auto opened = Store::Open((root / "data").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  Store& store = **opened;
  // With the default of 20 the store's settings are left as they are. Another value is saved
  // before the first Manager is created.
  if (stallSeconds != 20) {
    Settings s = store.GetSettings();
    s.StallSeconds = stallSeconds;
    if (auto r = store.SaveSettings(s); !r) {
      std::fprintf(stderr, "settings: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  std::vector<std::int64_t> ids;
  for (int i = 0; i < channels; ++i) {
    Channel c;
    c.Name = "bench " + std::to_string(i);
    c.Videos.push_back(Video{.Path = clip, .Duration = 30});
    if (auto r = store.SaveChannel(c); !r) {
      std::fprintf(stderr, "channel: %s\n", r.error().message.c_str());
      return 1;
    }
    // SaveChannel fills in c.ID, so the id is read after the save.
    ids.push_back(c.ID);
  }

  // (b) Start to first segment, alternating with bare ffmpeg.
  std::vector<double> viaEngine, bare;
  {
    // One manager serves all five rounds. With five or more channels each round starts a different
    // one; with two, round 2 comes back to ids[0].
    Manager manager(store, media);
    for (int round = 0; round < 5; ++round) {
      const std::string bareDir = (root / ("bare" + std::to_string(round))).string();
      fs::create_directories(bareDir);
      // The clock starts before the spawn, so process creation counts here just as it does inside
      // manager.Start below.
      auto t0 = SteadyClock::now();
      auto p = sys::ChildProcess::Spawn(kEncoderPath, ffArgs(clip, "copy", bareDir), {.newProcessGroup = true});
      if (!p) return 1;
      bare.push_back(waitForSegment(bareDir, t0));
      (*p)->Kill();
      (void)(*p)->Wait();

      const auto id = ids[static_cast<size_t>(round) % ids.size()];
      t0 = SteadyClock::now();
      if (auto r = manager.Start(id); !r) {
        std::fprintf(stderr, "start: %s\n", r.error().message.c_str());
        return 1;
      }
      viaEngine.push_back(waitForSegment(StreamDir(store.Data(), id), t0));
      // The channel is stopped first and its directory emptied afterwards. A segment left behind
      // would end the next wait on this directory at once and report almost no delay.
      manager.Stop(id, true);
      for (const auto& name : sys::ListSorted(StreamDir(store.Data(), id)))
        fs::remove(fs::path(StreamDir(store.Data(), id)) / name);
    }
  }

  // All channels at once, as a service start does, beside as many bare
  // ffmpeg processes started at once.
  auto allHaveSegments = [](const std::vector<std::string>& dirs, SteadyClock::time_point t0) {
    for (;;) {
      // Passes when each directory has at least one segment, so the time returned is that of the
      // slowest channel.
      if (std::all_of(dirs.begin(), dirs.end(), hasSegment)) break;
      if (SteadyClock::now() - t0 > std::chrono::seconds(120)) return -1.0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
  };
  double bareAll = 0;
  {
    std::vector<std::string> dirs;
    // Holds the encoders until the block ends, so they all compete for the machine while the wait
    // below runs, as the channels of the engine do later.
    std::vector<std::unique_ptr<sys::ChildProcess>> procs;
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < channels; ++i) {
      dirs.push_back((root / ("bare-all-" + std::to_string(i))).string());
      fs::create_directories(dirs.back());
      auto p = sys::ChildProcess::Spawn(kEncoderPath, ffArgs(clip, "copy", dirs.back()), {.newProcessGroup = true});
      if (!p) return 1;
      procs.push_back(std::move(*p));
    }
    bareAll = allHaveSegments(dirs, t0);
  }  // killed and reaped here

  // (a) and (c): every channel running for `seconds`.
  const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
  // Both baselines are taken after the bare encoders have been reaped. Taken earlier, the CPU time
  // of those encoders would be charged to the engine's run.
  const double selfBefore = cpuSeconds(RUSAGE_SELF);
  long peakThreads = 0;
  double liveSum = 0;
  int samples = 0;
  double runningEncoderCpu = 0;
  // Taken before the manager exists, so the cost of starting the channels is part of the wall time
  // as well as of the CPU time.
  const auto t0 = SteadyClock::now();
  double selfDuring = 0;
  double engineAll = 0;
  {
    Manager manager(store, media);
    std::vector<std::string> dirs;
    for (auto id : ids) {
      // A failed start is reported but does not end the run. Its directory is still waited for, so
      // engineAll can come out as -1.
      if (auto r = manager.Start(id); !r) std::fprintf(stderr, "start: %s\n", r.error().message.c_str());
      dirs.push_back(StreamDir(store.Data(), id));
    }
    engineAll = allHaveSegments(dirs, t0);
    // The measured period begins once the wait for first segments is over, so a slow start does
    // not shorten the sampling.
    const auto m0 = SteadyClock::now();
    while (SteadyClock::now() - m0 < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      int live = 0;
      // The comparison adds 1 for a LIVE channel and 0 for another. liveSum / samples is then the
      // average number LIVE at a time.
      for (auto id : ids) live += manager.Snapshot(id).State == ChannelState::Live;
      liveSum += live;
      ++samples;
      // Sampled once a second, so a thread that lives for less than that may be missed.
      peakThreads = std::max(peakThreads, statusField("Threads"));
    }
    // Read while the manager is still alive, which keeps its shutdown and the reports below out of
    // the service's CPU time.
    selfDuring = cpuSeconds(RUSAGE_SELF) - selfBefore;
    std::map<std::string, int> states;
    // State and shortened error together form the key, so channels that ended alike share one line
    // with their count.
    for (auto id : ids) ++states[std::string(StateText(manager.Snapshot(id).State)) + " " + manager.Snapshot(id).LastError.substr(0, 120)];
    for (const auto& [state, n] : states) std::printf("state at the end: %d x %s\n", n, state.c_str());
    {
      std::map<std::string, int> errors;
      // conn is declared before st, so the statement is destroyed first, while the connection is
      // still held.
      auto conn = store.Lock();
      auto st = conn->Prepare("SELECT message FROM events WHERE kind='ffmpeg_error'");
      while (st) {
        auto row = st->Step();
        // An error and the end of the rows both stop the loop; the counts gathered so far are
        // still printed.
        if (!row || !*row) break;
        ++errors[st->Text(0).substr(0, 300)];
      }
      for (const auto& [text, n] : errors) std::printf("failed attempts: %d x %s\n", n, text.c_str());
    }
    // Encoders still running: their CPU so far (the reaped ones are counted
    // among this process's children).
    for (auto id : ids)
      if (int pid = manager.Snapshot(id).PID; pid > 0) runningEncoderCpu += processCpu(pid);
  }
  // Read after the block, so it includes the manager's shutdown.
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  // Encoders killed by the shutdown are reaped by now; their CPU is in
  // RUSAGE_CHILDREN, so only the reaped total is used.
  const double encoders = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
  // With a duration of 0 there are no samples, and the average is 0 instead of a division by zero.
  const double avgLive = samples ? liveSum / samples : 0;

  std::printf("channels %d, %d s, stall_seconds %d, average LIVE %.1f\n", channels, seconds, stallSeconds, avgLive);
  // Divides by wall time and then by LIVE channels: 1.2 s of CPU over 60 s with 20 LIVE is 0.1 %
  // of a core each.
  std::printf("(a) service CPU %.2f s over %.1f s = %.3f %% of one core per LIVE channel (target <= 0.2 %%)\n",
              selfDuring, wall, avgLive > 0 ? 100.0 * selfDuring / wall / avgLive : 0.0);
  std::printf("    encoders CPU %.2f s (still running at the end: %.2f s); service/encoders = %.2f %% (target <= 5 %%)\n",
              encoders, runningEncoderCpu, encoders > 0 ? 100.0 * selfDuring / encoders : 0.0);
  // A run that timed out enters as -1 and sorts to the front, so a few of them pull the median
  // towards the faster runs.
  std::printf("(b) start to first segment: engine %.3f s, bare ffmpeg %.3f s (median of %zu), ratio %.2f (target <= 1.25)\n",
              median(viaEngine), median(bare), bare.size(), median(bare) > 0 ? median(viaEngine) / median(bare) : 0.0);
  std::printf("    all %d started at once until each has a segment: engine %.1f s, bare ffmpeg %.1f s (-1: not within 120 s)\n",
              channels, engineAll, bareAll);
  // One thread is taken off for main: a peak of 61 with 20 channels is 3.0 each. VmHWM is the
  // kernel's own high-water mark, so reading it at the end still gives the peak.
  std::printf("(c) peak threads %ld (%.1f per channel), peak RSS %ld KiB\n", peakThreads,
              static_cast<double>(peakThreads - 1) / channels, statusField("VmHWM"));
  fs::remove_all(root);
  return 0;
}
