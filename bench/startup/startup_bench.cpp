// How long a viewer waits for a channel that has just been started, side by
// side with the bare encoder started with exactly the arguments the channel's
// encoder got: from the start to the first finished segment, and to a
// servable playlist (index.m3u8 exists and lists a segment that is on disk,
// which is all the stream route needs to answer a player). One 720p clip,
// played by a transcoding and by a copying channel, alternating bare and
// channel runs; medians and their ratio to the bare encoder's.
// Usage: bench_startup [rounds=5] [keyframe_seconds=1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ff_args.hpp"
#include "engine/hls_watch.hpp"
#include "engine/manager.hpp"
#include "engine/stream_clock.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"
#include "sys/proc.hpp"

namespace fs = std::filesystem;
using namespace tivel;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Times {
  double segment = -1;   // first finished segment file
  double servable = -1;  // playlist listing a segment that exists
  double firstSeconds = 0;  // duration the playlist gives its first segment
};

bool hasSegment(const std::string& dir) {
  for (const auto& name : sys::ListSorted(dir))
    if (IsSegmentName(name)) return true;
  return false;
}

// The first listed segment's duration when the playlist is servable.
std::optional<double> servable(const std::string& dir) {
  const auto text = sys::ReadAll(sys::JoinPath(dir, "index.m3u8"));
  if (!text) return std::nullopt;
  const auto run = LastRun(*text);
  for (const auto& seg : run) {
    std::error_code ec;
    if (fs::file_size(sys::JoinPath(dir, seg.name), ec) > 0 && !ec) return run.front().seconds;
  }
  return std::nullopt;
}

Times watch(const std::string& dir, SteadyClock::time_point t0) {
  Times t;
  auto since = [&] { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); };
  while (since() < 30) {
    if (t.segment < 0 && hasSegment(dir)) t.segment = since();
    if (auto first = servable(dir)) {
      t.servable = since();
      if (t.segment < 0) t.segment = t.servable;
      t.firstSeconds = *first;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool run(const std::vector<std::string>& args) {
  auto p = sys::ChildProcess::Spawn(kEncoderPath, args, {});
  return p && (*p)->Wait();
}

void clearDir(const std::string& dir) {
  for (const auto& name : sys::ListSorted(dir)) fs::remove(fs::path(dir) / name);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int keyframeSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  char tmpl[] = "/tmp/tivel-bench-startup-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string media = (root / "media").string();
  fs::create_directories(media);
  const std::string clip = media + "/720p.mp4";
  // What a library holds: 720p H.264 at 4 Mbit/s with stereo AAC.
  if (!run({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=30",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30", "-c:v", "libx264", "-preset",
            "veryfast", "-b:v", "4M", "-g", std::to_string(25 * keyframeSeconds), "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-ac", "2", "-shortest", clip})) {
    std::fprintf(stderr, "cannot generate the clip\n");
    return 1;
  }

  auto opened = Store::Open((root / "data").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  Store& store = **opened;

  std::mutex argsMu;
  std::vector<std::string> lastArgs;
  EngineOptions options;
  options.factory = [&argsMu, &lastArgs, spawn = DefaultProcessFactory()](
                        std::stop_token stop, const std::string& program, const std::vector<std::string>& args,
                        sys::OutputSink sink) {
    {
      std::lock_guard lk(argsMu);
      lastArgs = args;
    }
    return spawn(std::move(stop), program, args, std::move(sink));
  };

  std::printf("720p H.264 4 Mbit/s + stereo AAC, a key frame every %d s; median of %d runs each\n", keyframeSeconds,
              rounds);
  std::printf("%-10s %-34s %12s %10s %6s %15s\n", "mode", "from the start of", "1st segment", "servable", "ratio",
              "1st segment is");
  for (const std::string mode : {"transcode", "copy"}) {
    Channel c;
    c.Name = "bench " + mode;
    c.Mode = mode;
    c.Videos.push_back(Video{.Path = clip, .Duration = 30});
    if (auto r = store.SaveChannel(c); !r) {
      std::fprintf(stderr, "channel: %s\n", r.error().message.c_str());
      return 1;
    }
    const std::string dir = StreamDir(store.Data(), c.ID);
    const std::string bareDir = (root / ("bare-" + mode)).string();
    fs::create_directories(bareDir);
    // A new manager knows no file yet, as after a service start; the same
    // one started again has the file's streams in memory.
    std::vector<Times> bare, first, again;
    auto viaChannel = [&](Manager& manager) {
      const auto t0 = SteadyClock::now();
      if (auto r = manager.Start(c.ID); !r) {
        std::fprintf(stderr, "start: %s\n", r.error().message.c_str());
        std::exit(1);
      }
      const Times t = watch(dir, t0);
      manager.Stop(c.ID, true);
      return t;
    };
    // One extra first round warms the page cache, as for a library that
    // plays all day; it is not counted.
    for (int round = 0; round <= rounds; ++round) {
      Times cold, warm;
      {
        Manager manager(store, media, options);
        cold = viaChannel(manager);
        warm = viaChannel(manager);
      }
      // The same arguments, into a directory of its own.
      std::vector<std::string> args;
      {
        std::lock_guard lk(argsMu);
        args = lastArgs;
      }
      for (auto& a : args) {
        if (a == StreamPath(dir, "index.m3u8")) a = StreamPath(bareDir, "index.m3u8");
        if (a == StreamPath(dir, "segment-%d.ts")) a = StreamPath(bareDir, "segment-%d.ts");
      }
      const auto t0 = SteadyClock::now();
      auto p = sys::ChildProcess::Spawn(kEncoderPath, args, {.newProcessGroup = true});
      if (!p) return 1;
      const Times alone = watch(bareDir, t0);
      (*p)->Kill();
      (void)(*p)->Wait();
      clearDir(bareDir);
      if (round == 0) continue;
      bare.push_back(alone);
      first.push_back(cold);
      again.push_back(warm);
    }
    auto med = [](const std::vector<Times>& v, double Times::*field) {
      std::vector<double> xs;
      for (const auto& t : v) xs.push_back(t.*field);
      return median(xs);
    };
    const double base = med(bare, &Times::servable);
    auto row = [&](const char* what, const std::vector<Times>& v) {
      const double servable = med(v, &Times::servable);
      std::printf("%-10s %-34s %10.3f s %8.3f s %6.2f %13.2f s\n", mode.c_str(), what, med(v, &Times::segment),
                  servable, base > 0 ? servable / base : 0.0, med(v, &Times::firstSeconds));
    };
    row("bare encoder, same arguments", bare);
    row("channel, first start of a manager", first);
    row("channel, started again", again);
  }
  fs::remove_all(root);
  return 0;
}
