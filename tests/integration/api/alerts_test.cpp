// The shipped alerting rules in a real Prometheus scraping a real service
// through each way a channel leaves the air: files moved away, a file that
// would hang on read (a named pipe, refused as no regular file), an encoder
// that exits at once, a circuit opened by an encoder that stalls. The off-air alert fires for each and resolves only
// once the channel is on the air again. The rules' waits ("for") are cut to
// seconds so that a run takes about two minutes; everything else is the
// shipped file.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "support/child.hpp"
#include "support/run_process.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kRealEncoder = "/opt/tivel-247/bin/ffmpeg";
constexpr const char* kPrometheus = "/usr/bin/prometheus";

double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

class Alerts : public HttpFixture {
 protected:
  EngineOptions Engine() override {
    fs::create_directories(dir_ / "bin");
    encoder_ = (dir_ / "bin" / "ffmpeg").string();
    fs::copy_file(kRealEncoder, encoder_, fs::copy_options::overwrite_existing);
    EngineOptions o;
    o.encoderPath = encoder_;
    o.hostLoad = [] { return 0.0; };
    o.hostBackoff = 500ms;
    o.encoderCheckReuse = 500ms;
    // Stalls are seen within seconds: the clips' segments come every 4 s.
    o.floors = {std::chrono::seconds(8), std::chrono::seconds(5), std::chrono::seconds(6)};
    return o;
  }

  void SetUp() override {
    if (!fs::exists(kRealEncoder) || !fs::exists(kPrometheus)) GTEST_SKIP() << "needs FFmpeg and Prometheus";
    HttpFixture::SetUp();
    if (HasFatalFailure()) return;
    Settings s = store_->GetSettings();
    s.CheckInterval = 2;
    s.StallSeconds = 4;
    s.FileFailures = 3;
    s.MaxRestarts = 1;
    s.RetrySeconds = 8;
    ASSERT_TRUE(store_->SaveSettings(s).has_value());
    startPrometheus();
  }

  // A 12-s clip with a key frame every second, in `folder`.
  std::string clip(const std::string& folder, const std::string& name) {
    fs::create_directories(Media() + "/" + folder);
    const std::string path = Media() + "/" + folder + "/" + name;
    const auto made = RunProcess({kRealEncoder, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=320x180:rate=25:duration=12", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=12", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                  "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return path;
  }

  std::int64_t channel(const std::string& name, const std::vector<std::string>& files) {
    Channel c;
    c.Name = name;
    for (const auto& f : files) c.Videos.push_back(Video{.Path = f, .Duration = 12});
    EXPECT_TRUE(store_->SaveChannel(c).has_value());
    EXPECT_TRUE(server_->manager.Start(c.ID).has_value());
    return c.ID;
  }

  void startPrometheus() {
    promPort_ = FreePort();
    std::string rules = ReadFile(fs::path(TIVEL_SOURCE_DIR) / "deploy/prometheus/tivel-alerts.yml");
    rules = std::regex_replace(rules, std::regex("for: [0-9]+m"), "for: 3s");
    WriteFile(dir_ / "rules.yml", rules);
    WriteFile(dir_ / "prometheus.yml", "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                       "rule_files: [" + (dir_ / "rules.yml").string() + "]\n"
                                       "scrape_configs:\n"
                                       "  - job_name: tivel\n"
                                       "    static_configs: [{targets: ['127.0.0.1:" + std::to_string(port_) + "']}]\n");
    prometheus_ = std::make_unique<Child>(
        std::vector<std::string>{kPrometheus, "--config.file=" + (dir_ / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(promPort_)},
        (dir_ / "prometheus.log").string());
    ASSERT_TRUE(WaitFor([&] { return Fetch(promPort_, {.path = "/-/ready"}).status == 200; }, 30s))
        << ReadFile(dir_ / "prometheus.log");
  }

  // The state of `alert` for channel `id` in Prometheus: "firing",
  // "pending" or "" when none.
  std::string alert(const std::string& name, std::int64_t id) {
    const auto reply = Fetch(promPort_, {.path = "/api/v1/alerts", .timeoutMs = 5000});
    const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("data")) return "";
    for (const auto& a : doc["data"]["alerts"]) {
      const auto& labels = a["labels"];
      if (labels.value("alertname", "") == name && labels.value("channel", "") == std::to_string(id))
        return a.value("state", "");
    }
    return "";
  }

  bool onAir(std::int64_t id) {
    const auto reply = Fetch(port_, {.path = "/metrics"});
    return std::regex_search(reply.body,
                             std::regex("tivel_channel_on_air\\{channel=\"" + std::to_string(id) + "\",[^}]*\\} 1\n"));
  }

  // Follows channel `id` from a fault to its repair: waits until the
  // off-air alert fires, and when `givesUp` also until the worker gave up
  // on the channel (the alert must stay), then calls `mend`, and waits
  // until the channel is on air again and the alert has resolved. Prints
  // the times for the record.
  void throughFault(const char* what, std::int64_t id, Steady::time_point faultAt, bool givesUp,
                    const std::function<void()>& mend, std::chrono::seconds limit) {
    ASSERT_TRUE(WaitFor([&] { return alert("TivelChannelOffAir", id) == "firing"; }, limit))
        << what << ": " << ReadFile(dir_ / "prometheus.log").substr(0, 2000);
    const double fired = secondsSince(faultAt);
    if (givesUp) {
      ASSERT_TRUE(WaitFor([&] { return alert("TivelChannelGaveUp", id) == "firing"; }, limit)) << what;
      std::printf("%s: the worker gave up %.1f s after the fault (%s)\n", what, secondsSince(faultAt),
                  server_->manager.Snapshot(id).LastError.c_str());
      EXPECT_EQ(alert("TivelChannelOffAir", id), "firing") << what;
    }
    mend();
    const auto mended = Steady::now();
    ASSERT_TRUE(WaitFor([&] { return onAir(id); }, limit)) << what;
    const double back = secondsSince(mended);
    ASSERT_TRUE(WaitFor([&] { return alert("TivelChannelOffAir", id).empty(); }, 30s)) << what;
    std::printf("%s: off-air alert fired %.1f s after the fault; on air %.1f s after the repair, "
                "alert resolved %.1f s after it\n",
                what, fired, back, secondsSince(mended));
    EXPECT_TRUE(onAir(id)) << what << ": resolved while off the air";
  }

  void breakEncoder(const std::string& script) {
    fs::rename(encoder_, encoder_ + ".real");
    WriteFile(encoder_, script);
    fs::permissions(encoder_, fs::perms::owner_all);
  }
  void mendEncoder() {
    fs::remove(encoder_);
    fs::rename(encoder_ + ".real", encoder_);
  }

  std::string encoder_;
  int promPort_ = 0;
  std::unique_ptr<Child> prometheus_;
};

TEST_F(Alerts, FireForEveryWayOffTheAirAndResolveOnlyWhenBack) {
  const std::string moving = clip("mudanza", "a.mp4");
  clip("mudanza", "b.mp4");
  const std::string solid = clip("solida", "c.mp4");
  // A file that would hang on read: a named pipe nobody writes. It is
  // refused as no regular file, again and again, until the circuit opens.
  fs::create_directories(Media() + "/cuelgue");
  const std::string hanging = Media() + "/cuelgue/d.mp4";
  ASSERT_EQ(::mkfifo(hanging.c_str(), 0600), 0);

  const auto moved = channel("Mudanza", {moving, Media() + "/mudanza/b.mp4"});
  const auto hangs = channel("Cuelgue", {hanging});
  const auto broken = channel("Sólida", {solid});
  ASSERT_TRUE(WaitFor([&] { return onAir(moved) && onAir(broken); }, 30s));
  // Nothing fires for channels on the air, nor for one stopped by hand.
  const auto stopped = channel("Parada", {solid});
  ASSERT_TRUE(WaitFor([&] { return onAir(stopped); }, 30s));
  server_->manager.Stop(stopped, true);

  // Files moved away and a file that hangs, at the same time.
  const auto t0 = Steady::now();
  fs::rename(Media() + "/mudanza", Media() + "/lejos");
  std::thread hangCase([&] {
    throughFault("a file that would hang on read", hangs, t0, true, [&] {
      fs::remove(hanging);
      fs::copy_file(solid, hanging);
    }, 90s);
  });
  throughFault("files moved away", moved, t0, true, [&] { fs::rename(Media() + "/lejos", Media() + "/mudanza"); }, 90s);
  hangCase.join();
  EXPECT_TRUE(alert("TivelChannelOffAir", stopped).empty());
  EXPECT_EQ(alert("TivelChannelGaveUp", moved), "");
  server_->manager.Stop(moved, true);
  server_->manager.Stop(hangs, true);

  // An encoder that fails on everything: restarting, never given up.
  breakEncoder("#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 1\n");
  throughFault("an encoder that exits at once", broken, Steady::now(), false, [&] { mendEncoder(); }, 60s);
  auto videos = store_->Videos(broken);
  ASSERT_TRUE(videos.has_value());
  EXPECT_FALSE(videos->front().Bad);

  // An encoder that stalls: the restart circuit opens, the channel is
  // given up on, and comes back with the mended encoder.
  breakEncoder("#!/bin/sh\nexec sleep 1000\n");
  const auto stallAt = Steady::now();
  throughFault("a circuit opened by a stalling encoder", broken, stallAt, true, [&] { mendEncoder(); }, 60s);
  EXPECT_TRUE(alert("TivelChannelOffAir", stopped).empty());
}

}  // namespace
}  // namespace tivel::testing
