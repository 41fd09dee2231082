// Rescans of a generated library of 20 000 files in 500 show folders (half
// of them with an episode sidecar, every show with tvshow.nfo and a
// poster), followed by 500 channels, one per show. Prints the time and the
// peak memory of a full rescan cold (every sidecar read, every file
// "probed" by an instant fake: the real prober's time is per new file and
// not the walk's) and warm (nothing changed), and, side by side in the same
// run, the latency of what a channel start and a playlist request read from
// the store (one channel's playlist; every channel) while idle and while
// the rescan runs, with their ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "library/playlist.hpp"
#include "library/rescan.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kShows = 500;
constexpr int kPerShow = 40;

long peakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Latency {
  double p50 = 0, p99 = 0;
};

Latency summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Samples the two reads, one after the other, until `stop`.
void sample(tivel::Store& store, std::int64_t channel, const std::atomic<bool>& stop, std::vector<double>& starts,
            std::vector<double>& playlists) {
  while (!stop) {
    auto t0 = SteadyClock::now();
    (void)store.ChannelById(channel);
    auto t1 = SteadyClock::now();
    auto all = store.Channels();
    if (all) (void)tivel::renderPlaylist(*all, "http://h");
    auto t2 = SteadyClock::now();
    starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    playlists.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tivel-bench-rescan-" + std::to_string(::getpid()));
  const fs::path media = dir / "media";
  std::printf("generating %d files in %d folders...\n", kShows * kPerShow, kShows);
  for (int s = 0; s < kShows; ++s) {
    const fs::path show = media / "Series" / ("Show " + std::to_string(s));
    write(show / "tvshow.nfo", "<tvshow><title>Show " + std::to_string(s) + "</title><genre>Drama</genre></tvshow>");
    write(show / "poster.jpg", "jpg");
    for (int e = 1; e <= kPerShow; ++e) {
      const std::string name = "Show." + std::to_string(s) + ".S01E" + (e < 10 ? "0" : "") + std::to_string(e) +
                               ".720p.WEB-DL.x264-GRP";
      write(show / "Season 1" / (name + ".mkv"), "v");
      if (e % 2 == 0)
        write(show / "Season 1" / (name + ".nfo"), "<episodedetails><title>Episode " + std::to_string(e) +
                                                      "</title><plot>Something happens.</plot></episodedetails>");
    }
  }
  auto opened = tivel::Store::Open((dir / "data").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  tivel::Store& store = **opened;
  std::vector<std::int64_t> ids;
  for (int s = 0; s < kShows; ++s) {
    tivel::Channel c;
    c.Name = "Show " + std::to_string(s);
    c.Sources = {(media / "Series" / ("Show " + std::to_string(s))).string()};
    if (!store.SaveChannel(c)) return 1;
    ids.push_back(c.ID);
  }
  const tivel::ProbeFn probe = [](const std::string&) -> tivel::Result<double> { return 1320.0; };
  auto fullRescan = [&] {
    int added = 0;
    for (const auto id : ids) {
      auto c = store.ChannelById(id);
      if (!c || !*c) continue;
      auto plan = tivel::PlanRescan(store, tivel::WalkContext{}, media.string(), **c, probe, id);
      if (!plan) {
        std::fprintf(stderr, "%s\n", plan.error().message.c_str());
        continue;
      }
      if (plan->changed) {
        (void)store.ReplacePlaylist(id, plan->before, plan->videos, std::nullopt, plan->media);
      } else if (!plan->media.empty()) {
        (void)store.SaveMedia(plan->media);
      }
      added += plan->added;
    }
    return added;
  };

  // Idle latency first, then the same sampling during each rescan.
  std::vector<double> idleStarts, idlePlaylists, coldStarts, coldPlaylists, warmStarts, warmPlaylists;
  auto sampled = [&](std::vector<double>& a, std::vector<double>& b, auto&& work) {
    std::atomic<bool> stop{false};
    std::thread t([&] { sample(store, ids[kShows / 2], stop, a, b); });
    const auto t0 = SteadyClock::now();
    const auto result = work();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    stop = true;
    t.join();
    return std::pair{seconds, result};
  };
  // A first pass so the idle reads see full playlists, as the others do.
  const long before = peakKb();
  auto [coldSeconds, coldAdded] = sampled(coldStarts, coldPlaylists, fullRescan);
  const long afterCold = peakKb();
  (void)sampled(idleStarts, idlePlaylists, [] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
  });
  auto [warmSeconds, warmAdded] = sampled(warmStarts, warmPlaylists, fullRescan);
  const long afterWarm = peakKb();

  std::printf("full rescan, cold (every sidecar read, %d files joined): %.2f s\n", coldAdded, coldSeconds);
  std::printf("full rescan, warm (nothing changed, %d joined):         %.2f s\n", warmAdded, warmSeconds);
  std::printf("peak memory: %ld MiB before, %ld MiB after cold, %ld MiB after warm\n", before / 1024,
              afterCold / 1024, afterWarm / 1024);
  const auto is = summarize(idleStarts), ip = summarize(idlePlaylists);
  for (const auto& [name, st, pl] : {std::tuple{"cold", summarize(coldStarts), summarize(coldPlaylists)},
                                     std::tuple{"warm", summarize(warmStarts), summarize(warmPlaylists)}}) {
    std::printf("%s: channel start read p50 %.2f ms (idle %.2f, ratio %.2f), p99 %.2f ms (idle %.2f, ratio %.2f)\n",
                name, st.p50, is.p50, st.p50 / is.p50, st.p99, is.p99, st.p99 / is.p99);
    std::printf("%s: playlist request p50 %.2f ms (idle %.2f, ratio %.2f), p99 %.2f ms (idle %.2f, ratio %.2f)\n",
                name, pl.p50, ip.p50, pl.p50 / ip.p50, pl.p99, ip.p99, pl.p99 / ip.p99);
  }
  fs::remove_all(dir);
  return 0;
}
