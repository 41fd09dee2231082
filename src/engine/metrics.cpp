/*
 * Samples the host and the encoder processes from text files under the proc root and from statvfs,
 * and returns the figures as one JSON object. The helpers cut a file's text into views, so the
 * text must stay in a named variable while they are used. CPU and network figures are running
 * totals, so their rates need two samples: Read compares them with what the previous call left in
 * the members, then stores its own.
 */
#include "engine/metrics.hpp"

#include <algorithm>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace tivel {

namespace {

// An unreadable file gives an empty string, which callers see as a file without lines.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Empty lines inside the text are kept, but a final newline adds none, and an empty text gives no
// lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Takes a field only when all of it is a number: "12kB", an empty field or a value past 64 bits
// gives 0.
std::uint64_t ParseU64(std::string_view s) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return 0;
  return v;
}

double ParseDouble(std::string_view s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return 0;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::uint64_t rss(int pid, const std::string& procRoot) {
  const std::string text = ReadText(procRoot + "/" + std::to_string(pid) + "/status");  // outlives the views
  for (auto line : Lines(text)) {
    const auto f = Fields(line);
    // The kernel gives kB, so "VmRSS: 2048 kB" becomes 2048 * 1024 = 2097152 bytes.
    if (f.size() >= 2 && f[0] == "VmRSS:") return ParseU64(f[1]) * 1024;
  }
  return 0;
}

json::Value Metrics::Read(const std::string& dir, const std::vector<int>& pids) {
  std::lock_guard lock(mu_);
  // Keys are collected in a sorted map: the result is a map, written in byte
  // order of its keys.
  std::map<std::string, json::Value> out;
  out["cpu_percent"] = nullptr;
  out["iowait_percent"] = nullptr;
  out["rx_bytes_per_sec"] = nullptr;
  out["tx_bytes_per_sec"] = nullptr;
  out["available"] = true;

  out["panel_rss"] = rss(static_cast<int>(::getpid()), procRoot_);
  out["ffmpeg_count"] = pids.size();
  std::uint64_t ffRss = 0;
  for (int pid : pids) ffRss += rss(pid, procRoot_);
  out["ffmpeg_rss"] = ffRss;

  std::map<std::string, std::uint64_t, std::less<>> mem;
  const std::string meminfo = ReadText(procRoot_ + "/meminfo");
  for (auto line : Lines(meminfo)) {
    const auto f = Fields(line);
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    mem[std::string(key)] = ParseU64(f[1]) * 1024;
  }
  const std::uint64_t total = mem.contains("MemTotal") ? mem["MemTotal"] : 0;
  const std::uint64_t avail = mem.contains("MemAvailable") ? mem["MemAvailable"] : 0;
  out["ram_total"] = total;
  out["ram_used"] = total - avail;

  const std::string stat = ReadText(procRoot_ + "/stat");
  const auto statLines = Lines(stat);
  if (!statLines.empty()) {
    const auto f = Fields(statLines.front());
    if (f.size() > 5) {
      // The front line sums all processors. Guest times, after field 8, are left out because the
      // kernel already counts them in user and nice time.
      std::uint64_t sum = 0;
      for (std::size_t i = 1; i <= 8 && i < f.size(); ++i) sum += ParseU64(f[i]);
      const std::uint64_t idle = ParseU64(f[4]);
      const std::uint64_t wait = ParseU64(f[5]);
      // The first sample has no earlier one and leaves the shares null; so does a total that did
      // not grow, which would make diff zero or wrap it.
      if (prevTotal_ != 0 && sum > prevTotal_) {
        // The kernel's idle and iowait counters may step back (iowait is
        // counted per CPU and can go down when a task moves): a counter that
        // went down counts as no time at all, and the shares stay within
        // 0 to 100.
        const auto delta = [](std::uint64_t now, std::uint64_t before) {
          return now > before ? static_cast<double>(now - before) : 0.0;
        };
        const double diff = static_cast<double>(sum - prevTotal_);
        const double idleDelta = std::min(diff, delta(idle + wait, prevIdle_ + prevWait_));
        // Waiting for the disk counts as idle: with diff 1000, idle and iowait together up 750 and
        // iowait alone up 50, the CPU share is 25 and the iowait share 5.
        out["cpu_percent"] = (1 - idleDelta / diff) * 100;
        out["iowait_percent"] = std::min(diff, delta(wait, prevWait_)) * 100 / diff;
      }
      prevTotal_ = sum;
      prevIdle_ = idle;
      prevWait_ = wait;
    }
  }

  std::uint64_t rx = 0, tx = 0;
  const std::string netdev = ReadText(procRoot_ + "/net/dev");
  for (auto line : Lines(netdev)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (Trim(line.substr(0, colon)) == "lo") continue;
    // Splitting after the colon keeps the columns fixed even when no space follows the interface
    // name: 0 is bytes received, 8 bytes sent.
    const auto f = Fields(line.substr(colon + 1));
    if (f.size() > 8) {
      rx += ParseU64(f[0]);
      tx += ParseU64(f[8]);
    }
  }
  const TimePoint now = Clock::now();
  // A sum can fall when an interface goes away. The rates then stay null, as the unsigned
  // difference would wrap, and the new sums still become the base for the next call.
  if (at_ != TimePoint{} && rx >= prevRX_ && tx >= prevTX_) {
    const double span = std::chrono::duration<double>(now - at_).count();
    if (span > 0) {
      out["rx_bytes_per_sec"] = static_cast<double>(rx - prevRX_) / span;
      out["tx_bytes_per_sec"] = static_cast<double>(tx - prevTX_) / span;
    }
  }
  prevRX_ = rx;
  prevTX_ = tx;
  at_ = now;

  const std::string uptime = ReadText(procRoot_ + "/uptime");
  const auto up = Fields(uptime);
  if (!up.empty()) out["uptime_seconds"] = ParseDouble(up[0]);

  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    const std::uint64_t b = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    out["disk_total"] = static_cast<std::uint64_t>(vfs.f_blocks) * b;
    // Blocks reserved for root are missing from f_bavail but not from f_bfree, so used and free
    // may add up to less than the total.
    out["disk_free"] = static_cast<std::uint64_t>(vfs.f_bavail) * b;
    out["disk_used"] = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * b;
  }

  json::Value result = json::Value::object();
  for (auto& [k, v] : out) result[k] = std::move(v);
  return result;
}

}  // namespace tivel
