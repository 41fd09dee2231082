// Many viewers through the cache tier: the real service behind nginx with
// deploy/nginx/tivel-cache.conf, 300 simulated players for a minute while
// the channel moves from file to file. What reaches the service is counted
// twice. On the service's side, as the opens of each stream file: the
// service opens a file for every request it answers with it, the encoder
// writes segments under temporary names and the engine only looks at their
// sizes, so the opens of a segment are the requests the service served for
// it (a lower bound: the kernel merges identical events that pile up
// unread). And exactly, from nginx's log of the requests it passed on.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "sandbox.hpp"
#include "support/child.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPassword = "correct horse battery";
constexpr int kPlayers = 300;
constexpr auto kPlaying = 60s;
// A player reloads the live playlist every half target duration, as hls.js
// does while the playlist has not changed.
constexpr auto kReload = 2s;

// Counts the opens of each file in one directory, by name, from the moment
// it is made until it goes.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN) >= 0;
    reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~OpenCounter() {
    reader_.request_stop();
    reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // False when the watch could not be set or events were lost.
  bool Reliable() const { return ok_ && !overflowed_; }
  std::map<std::string, int> Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    counts_.clear();
  }

 private:
  void read(std::stop_token stop) {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if (e->len > 0 && !(e->mask & IN_ISDIR)) {
          std::lock_guard lock(mu_);
          ++counts_[e->name];
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  int fd_;
  bool ok_ = false;
  std::atomic<bool> overflowed_ = false;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  std::jthread reader_;
};

// The segment names of a live playlist, oldest first.
std::vector<std::string> segmentsOf(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("segment-")) out.push_back(line);
  return out;
}

// "segment-<n>.ts" → n. The encoder numbers segments from the time it
// starts, so numbers grow across files.
long long numberOf(const std::string& segment) { return std::stoll(segment.substr(8)); }

struct PlayerTally {
  std::map<std::string, int> segments;  // fetches per segment
  long playlists = 0;
  long hits = 0;  // answers nginx served from its cache
  long errors = 0;
  std::string firstError;
};

size_t collect(char* p, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(p, size * n);
  return size * n;
}

// One HLS player on its own keep-alive connection: joins three segments
// behind the live edge, then fetches every new segment once, reloading the
// playlist every kReload, until `until`.
void play(int port, const std::string& streamPath, SteadyClock::time_point from, SteadyClock::time_point until,
          PlayerTally& tally) {
  CURL* h = curl_easy_init();
  std::string body, cacheStatus;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* status) {
    const std::string line(p, size * n);
    if (line.starts_with("X-Cache-Status:")) *static_cast<std::string*>(status) = line.substr(16, 3);
    return size * n;
  });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &cacheStatus);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + streamPath;
  auto get = [&](const std::string& name) {
    body.clear();
    cacheStatus.clear();
    curl_easy_setopt(h, CURLOPT_URL, (base + name).c_str());
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200 || body.empty()) {
      if (tally.errors++ == 0)
        tally.firstError = name + ": " + (rc != CURLE_OK ? curl_easy_strerror(rc) : "status " + std::to_string(status));
      return false;
    }
    tally.hits += cacheStatus == "HIT";
    return true;
  };

  std::this_thread::sleep_until(from);
  long long newest = -1;
  for (auto cycle = SteadyClock::now(); cycle < until; cycle = std::max(cycle + kReload, SteadyClock::now())) {
    if (get("index.m3u8")) {
      ++tally.playlists;
      auto segments = segmentsOf(body);
      if (newest < 0 && segments.size() > 3) segments.erase(segments.begin(), segments.end() - 3);
      for (const auto& s : segments) {
        if (numberOf(s) <= newest || SteadyClock::now() >= until) continue;
        if (get(s)) ++tally.segments[s];
        newest = numberOf(s);
      }
    }
    std::this_thread::sleep_until(std::min(cycle + kReload, until));
  }
  curl_easy_cleanup(h);
}

// Replaces the one occurrence of `from` in `text`; false when there is not
// exactly one.
bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

TEST(CacheTier, ThreeHundredPlayersThroughNginxReachTheServiceAboutOncePerSegment) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0711));
  const ServiceAccount account;
  const fs::path media = dir / "media", data = dir / "data", proxy = dir / "nginx";
  for (int i = 0; i < 2; ++i) MakeClip(media / ("clip" + std::to_string(i) + ".mp4"), 12, 440 + 220 * i);
  fs::create_directories(data);
  fs::create_directories(proxy / "temp");
  account.Own(data);
  const int servicePort = FreePort();
  const auto init = RunProcess(account.Run({TIVEL_BINARY, "-data", data.string(), "-port",
                                            std::to_string(servicePort), "-media-root", media.string(), "init"}),
                               std::string(kPassword) + "\n");
  ASSERT_EQ(init.exitCode, 0) << init.err;
  Child service(account.Run({TIVEL_BINARY, "-data", data.string(), "serve"}), (dir / "service.log").string(),
                {"TIVEL_LISTEN_HOST=127.0.0.1", "HOME=" + data.string()});
  ASSERT_TRUE(WaitFor([&] { return Fetch(servicePort, {.path = "/healthz"}).status == 200; }, 30s))
      << ReadFile(dir / "service.log");

  // nginx with the shipped file, moved to loopback ports and the test's
  // folders, under the same account.
  const int proxyPort = FreePort();
  std::string site = ReadFile(fs::path(TIVEL_SOURCE_DIR) / "deploy/nginx/tivel-cache.conf");
  ASSERT_TRUE(replaceOnce(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(proxyPort) + ";"));
  ASSERT_TRUE(replaceOnce(site, "server 127.0.0.1:2477;", "server 127.0.0.1:" + std::to_string(servicePort) + ";"));
  ASSERT_TRUE(replaceOnce(site, "/var/cache/nginx/tivel", (proxy / "cache").string()));
  WriteFile(proxy / "tivel-cache.conf", site);
  const std::string p = proxy.string();
  WriteFile(proxy / "nginx.conf", "worker_processes 2;\npid " + p + "/nginx.pid;\nerror_log " + p +
                                      "/error.log warn;\nevents { worker_connections 4096; }\nhttp {\n"
                                      "  log_format upstream '$uri $upstream_status';\n  access_log " + p +
                                      "/access.log upstream;\n  client_body_temp_path " + p + "/temp/body;\n"
                                      "  proxy_temp_path " + p + "/temp/proxy;\n  fastcgi_temp_path " + p +
                                      "/temp/fastcgi;\n  uwsgi_temp_path " + p + "/temp/uwsgi;\n  scgi_temp_path " +
                                      p + "/temp/scgi;\n  include " + p + "/tivel-cache.conf;\n}\n");
  account.Own(proxy);
  Child nginx(account.Run({"/usr/sbin/nginx", "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log", "-g",
                           "daemon off;"}),
              (dir / "nginx.log").string());
  ASSERT_TRUE(WaitFor([&] { return Fetch(proxyPort, {.path = "/healthz"}).status == 200; }, 30s))
      << ReadFile(dir / "nginx.log") << ReadFile(proxy / "error.log");

  // The panel and the API pass through untouched and uncached: a login
  // through nginx works, and its answers are never given to someone else.
  AdminSession panel(proxyPort, "admin", kPassword);
  ASSERT_TRUE(panel.ok) << panel.error;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(panel.Get("/api/channels").status, 200);
    EXPECT_EQ(Fetch(proxyPort, {.path = "/api/channels"}).status, 401);
  }

  AdminSession admin(servicePort, "admin", kPassword);
  ASSERT_TRUE(admin.ok) << admin.error;
  const std::int64_t id =
      admin.StartChannel("Muchos", {(media / "clip0.mp4").string(), (media / "clip1.mp4").string()});
  ASSERT_GT(id, 0) << admin.error;
  const std::string streamPath = "/streams/" + std::to_string(id) + "/";
  const fs::path streamDir = data / "streams" / std::to_string(id);
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(streamDir); }, 30s));
  OpenCounter opens(streamDir);
  ASSERT_TRUE(opens.Reliable());

  // The counter counts what the service serves: a segment made after the
  // watch began is opened once for one direct request. (The worker itself
  // reads the last segment of each encoder run once, as the run ends, to
  // measure where it ended.)
  std::set<std::string> early;
  std::string probe;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto segments = segmentsOf(Fetch(servicePort, {.path = streamPath + "index.m3u8"}).body);
        if (early.empty()) early.insert(segments.begin(), segments.end());
        if (segments.size() < 3 || early.contains(segments[segments.size() - 2])) return false;
        probe = segments[segments.size() - 2];
        return true;
      },
      40s))
      << ReadFile(dir / "service.log");
  // A segment with one after it is done with: if it ended its run, the
  // worker has read it already.
  const int before = opens.Counts()[probe];
  ASSERT_LE(before, 1);
  ASSERT_EQ(Fetch(servicePort, {.path = streamPath + probe}).status, 200);
  ASSERT_TRUE(WaitFor([&] { return opens.Counts()[probe] == before + 1; }, 5s))
      << probe << ": " << opens.Counts()[probe];
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(opens.Counts()[probe], before + 1);
  opens.Clear();

  // The file the channel plays, seen through the API while the players run.
  std::atomic<bool> playing = true;
  std::vector<std::string> files;
  std::jthread monitor([&] {
    while (playing) {
      const auto list = nlohmann::json::parse(admin.Get("/api/channels").body, nullptr, false);
      if (list.is_array() && !list.empty()) {
        const std::string current = list[0]["runtime"]["current"];
        if (!current.empty() && (files.empty() || files.back() != current)) files.push_back(current);
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  std::vector<PlayerTally> tallies(kPlayers);
  const auto start = SteadyClock::now();
  const auto until = start + kPlaying;
  {
    std::vector<std::jthread> players;
    for (int i = 0; i < kPlayers; ++i)
      players.emplace_back(play, proxyPort, streamPath, start + i * 4000ms / kPlayers, until, std::ref(tallies[i]));
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  playing = false;
  monitor.join();
  std::this_thread::sleep_for(500ms);
  const auto served = opens.Counts();
  ASSERT_TRUE(opens.Reliable()) << "open events were lost";

  nginx.Signal(SIGQUIT);
  EXPECT_EQ(nginx.Wait(20s), 0) << ReadFile(proxy / "error.log");
  // nginx's own record of the requests it passed to the service.
  std::map<std::string, int> passed;
  {
    std::istringstream log(ReadFile(proxy / "access.log"));
    for (std::string uri, status; log >> uri >> status;)
      if (status != "-") ++passed[uri.substr(uri.rfind('/') + 1)];
  }

  PlayerTally all;
  for (const auto& t : tallies) {
    for (const auto& [name, n] : t.segments) all.segments[name] += n;
    all.playlists += t.playlists;
    all.hits += t.hits;
    all.errors += t.errors;
    if (all.firstError.empty()) all.firstError = t.firstError;
  }
  auto countOf = [](const std::map<std::string, int>& counts, const std::string& name) {
    const auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  };
  long segmentFetches = 0, segmentReads = 0, segmentPassed = 0, popular = 0;
  int mostReads = 0;
  for (const auto& [name, n] : all.segments) {
    const int reads = countOf(served, name), sent = countOf(passed, name);
    segmentFetches += n;
    segmentReads += reads;
    segmentPassed += sent;
    mostReads = std::max({mostReads, reads, sent});
    popular += n >= 250;
    EXPECT_LE(reads, 3) << name << " was read by the service " << reads << " times for " << n << " player fetches";
    EXPECT_LE(sent, 3) << name << " was asked of the service " << sent << " times for " << n << " player fetches";
  }
  const int playlistReads = countOf(served, "index.m3u8");
  std::cout << "players " << kPlayers << " for " << seconds << " s, files played " << files.size() << "\n"
            << "segments " << all.segments.size() << ": player fetches " << segmentFetches << ", service reads "
            << segmentReads << ", passed on by nginx " << segmentPassed << " (at most " << mostReads
            << " for one segment)\n"
            << "live playlist: player fetches " << all.playlists << ", service reads " << playlistReads << "\n"
            << "cache hits " << all.hits << " of " << segmentFetches + all.playlists << " answers, errors "
            << all.errors << "\n";
  RecordProperty("segment_fetches", std::to_string(segmentFetches));
  RecordProperty("segment_service_reads", std::to_string(segmentReads));
  RecordProperty("playlist_fetches", std::to_string(all.playlists));
  RecordProperty("playlist_service_reads", std::to_string(playlistReads));

  EXPECT_EQ(all.errors, 0) << all.firstError;
  EXPECT_GE(files.size(), 4u) << "the run crosses file changes";
  EXPECT_GE(popular, 8) << "segments each fetched by 250 or more players";
  // The engine also reads the playlist at every check and each new encoder
  // once; the players' reloads come through at most once a second.
  EXPECT_LE(playlistReads, static_cast<int>(seconds) * 2 + 30);
  EXPECT_GE(all.playlists, 20L * playlistReads);

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(45s), 0) << ReadFile(dir / "service.log");
}

}  // namespace
}  // namespace tivel::testing
