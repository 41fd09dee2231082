/*
 * Feeds the metrics sampler a made-up proc tree and checks the JSON it returns. CPU shares and
 * network rates come from the difference between two reads, so these tests rewrite the same files
 * and read again through one Metrics object, which carries the earlier counters. SetProcRoot has
 * to come before the first read, or the baseline would be the host's own counters. The last test
 * skips it and samples the running machine.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/metrics.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A fake /proc with the files the sampler reads.
void WriteProc(const TempDir& dir, const std::string& stat, const std::string& netdev, bool withAvailable = true) {
  WriteFile(dir / "proc/stat", stat);
  WriteFile(dir / "proc/net/dev",
            "Inter-|   Receive\n face |bytes packets errs drop fifo frame compressed multicast|bytes\n" + netdev);
  // Used memory is total minus MemAvailable, 1000 - 400 = 600 kB; going by MemFree would give 900,
  // so the two values tell the sources apart.
  WriteFile(dir / "proc/meminfo", std::string("MemTotal: 1000 kB\nMemFree: 100 kB\n") +
                                      (withAvailable ? "MemAvailable: 400 kB\n" : ""));
  WriteFile(dir / "proc/uptime", "123.5 456.7\n");
  // The panel's own memory is looked up under the id of the process doing the read, here the test
  // itself.
  WriteFile(dir / "proc" / std::to_string(::getpid()) / "status", "Name: x\nVmRSS:\t  2048 kB\n");
  WriteFile(dir / "proc/77/status", "VmRSS: 10 kB\n");
}

TEST(Metrics, RatesAreNullFirstThenComputedFromTheDifference) {
  TempDir dir;
  WriteProc(dir, "cpu  100 0 100 700 100 0 0 0 0 0\n",
            "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n  eth0: 1000 1 0 0 0 0 0 0 500 1 0 0 0 0 0 0\n");
  Metrics m;
  m.SetProcRoot((dir / "proc").string());
  // 99999 has no status file in the tree, yet it still counts towards ffmpeg_count.
  json::Value first = m.Read(dir.path().string(), {77, 99999});
  EXPECT_TRUE(first["cpu_percent"].is_null());
  EXPECT_TRUE(first["iowait_percent"].is_null());
  EXPECT_TRUE(first["rx_bytes_per_sec"].is_null());
  EXPECT_TRUE(first["tx_bytes_per_sec"].is_null());
  EXPECT_EQ(first["panel_rss"], 2048 * 1024);
  EXPECT_EQ(first["ffmpeg_count"], 2);
  EXPECT_EQ(first["ffmpeg_rss"], 10 * 1024);  // the ended process adds 0
  EXPECT_EQ(first["ram_total"], 1000 * 1024);
  EXPECT_EQ(first["ram_used"], 600 * 1024);
  EXPECT_EQ(first["uptime_seconds"], 123.5);
  EXPECT_TRUE(first.contains("disk_total"));
  // Keys come out in byte order.
  const std::string text = json::Write(first);
  EXPECT_LT(text.find("\"available\""), text.find("\"cpu_percent\""));
  EXPECT_LT(text.find("\"cpu_percent\""), text.find("\"disk_free\""));

  // 1000 more jiffies: 200 busy, 700 idle, 100 iowait.
  WriteProc(dir, "cpu  200 0 200 1400 200 0 0 0 0 0\n", "  eth0: 3000 1 0 0 0 0 0 0 900 1 0 0 0 0 0 0\n");
  json::Value second = m.Read(dir.path().string(), {});
  ASSERT_TRUE(second["cpu_percent"].is_number());
  EXPECT_DOUBLE_EQ(second["cpu_percent"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(second["iowait_percent"].get<double>(), 10.0);
  ASSERT_TRUE(second["rx_bytes_per_sec"].is_number());
  // The divisor is real elapsed time, so only the sign of the rate for these 2000 received bytes
  // can be checked.
  EXPECT_GT(second["rx_bytes_per_sec"].get<double>(), 0);
  EXPECT_EQ(second["ffmpeg_count"], 0);

  // A counter that went down gives null throughput once, then rates again.
  WriteProc(dir, "cpu  300 0 300 2100 300 0 0 0 0 0\n", "  eth0: 10 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n", false);
  json::Value third = m.Read((dir / "missing").string(), {});
  EXPECT_TRUE(third["rx_bytes_per_sec"].is_null());
  // With no MemAvailable line, available counts as 0 and all memory shows as used, although
  // MemFree is there.
  EXPECT_EQ(third["ram_used"], third["ram_total"]);
  // Disk figures that can't be read are left out, not set to null as the rates are.
  EXPECT_FALSE(third.contains("disk_total"));
  EXPECT_FALSE(third.contains("disk_used"));
  WriteProc(dir, "cpu  300 0 300 2100 300 0 0 0 0 0\n", "  eth0: 20 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n");
  // The read that gave null still stored its counters, so 20 is compared with 10, not with the
  // older 3000.
  EXPECT_TRUE(m.Read(dir.path().string(), {})["rx_bytes_per_sec"].is_number());
}

// The kernel's iowait (and so idle + iowait) can step back between two
// reads; the shares stay between 0 and 100 instead of wrapping around.
TEST(Metrics, CountersThatStepBackGiveNoTimeRatherThanAHugeShare) {
  // In the first case idle plus iowait grows by 700 of 1000, leaving 300 busy. In the second it
  // falls from 1200 to 1000 while the total grows by 1400, so busy is capped at 100 percent.
  struct Case {
    std::string what;
    std::string before, after;
    double cpu, iowait;
  };
  const std::vector<Case> cases = {
      // 1000 jiffies: 300 busy (user 200 + system 100), idle +800, iowait -100.
      {"iowait steps back", "cpu  100 0 100 700 500 0 0 0\n", "cpu  300 0 200 1500 400 0 0 0\n", 30.0, 0.0},
      // idle + iowait went down as a whole: all the time counts as busy.
      {"idle and iowait step back", "cpu  100 0 100 700 500 0 0 0\n", "cpu  1400 0 400 600 400 0 0 0\n", 100.0,
       0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteProc(dir, c.before, "");
    Metrics m;
    m.SetProcRoot((dir / "proc").string());
    (void)m.Read(dir.path().string(), {});
    WriteProc(dir, c.after, "");
    const json::Value v = m.Read(dir.path().string(), {});
    ASSERT_TRUE(v["cpu_percent"].is_number()) << v;
    EXPECT_DOUBLE_EQ(v["cpu_percent"].get<double>(), c.cpu);
    EXPECT_DOUBLE_EQ(v["iowait_percent"].get<double>(), c.iowait);
  }
}

TEST(Metrics, ReadsTheRealHost) {
  Metrics m;
  json::Value v = m.Read("/", {static_cast<int>(::getpid())});
  EXPECT_GT(v["panel_rss"].get<std::uint64_t>(), 0u);
  EXPECT_GT(v["ffmpeg_rss"].get<std::uint64_t>(), 0u);
  EXPECT_GT(v["ram_total"].get<std::uint64_t>(), 0u);
  EXPECT_GT(v["disk_total"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace tivel
