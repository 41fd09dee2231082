/*
 * Runs the encoder's loudness filter over a file, reads the figure from its log and stores it
 * under the file's path, size and modification time. Lookup answers from the store or puts the
 * file in line; one worker thread takes the line in order, and a later Lookup finds the result.
 * The line and its marks are shared under one mutex, which the worker releases while it measures,
 * so callers do not wait for the encoder.
 */
#include "engine/loudness.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/bounded_log.hpp"
#include "engine/deadline.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"
#include "util/text.hpp"
#include "util/thread_start.hpp"

namespace tivel {

namespace {

// The line is bounded: a huge library is measured in turns, as it plays.
constexpr std::size_t kMaxLine = 10000;

// The version of an open file the store keys a measure by.
std::pair<std::int64_t, double> versionOf(const struct stat& st) {
  // Storing and looking up both convert the time here, so an unchanged file gives the identical
  // double on both sides.
  return {static_cast<std::int64_t>(st.st_size), static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

}  // namespace

std::optional<double> MeasuredLoudness(Store& store, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto [size, mtime] = versionOf(st);
  return store.Loudness(path, size, mtime);
}

LoudnessMeter::LoudnessMeter(Store& store, std::string mediaRoot, std::string encoderPath)
    : store_(store), root_(std::move(mediaRoot)), encoderPath_(std::move(encoderPath)) {}

LoudnessMeter::~LoudnessMeter() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

std::optional<double> LoudnessMeter::Lookup(const std::string& path, int track) {
  if (auto known = MeasuredLoudness(store_, path)) return known;
  std::lock_guard lk(mu_);
  // A path turned away by a full line is not marked as known, so a later call can still queue it.
  if (known_.contains(path) || line_.size() >= kMaxLine) return std::nullopt;
  if (!worker_.joinable()) {
    auto started = StartThread([this](std::stop_token st) { run(st); });
    if (!started) return std::nullopt;  // measured another time, when the host has a thread
    worker_ = std::move(*started);
  }
  // Marked only once a thread exists to serve the line; marked earlier, a failed start would keep
  // the path from being queued again.
  known_.insert(path);
  line_.emplace_back(path, track);
  cv_.notify_all();
  return std::nullopt;
}

bool LoudnessMeter::Idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return line_.empty() && !busy_; });
}

void LoudnessMeter::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // With files in line this returns true even after a stop; the loop's condition then ends the
    // thread after at most that one file.
    if (!cv_.wait(lk, stop, [this] { return !line_.empty(); })) return;
    auto [path, track] = std::move(line_.front());
    line_.pop_front();
    // Set under the same lock as the removal, so Idle cannot see an empty line while the file just
    // taken is still to be measured.
    busy_ = true;
    lk.unlock();
    measure(stop, path, track);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void LoudnessMeter::measure(std::stop_token stop, const std::string& path, int track) {
  // Version and sound both come from this one descriptor, so a file renamed over the path
  // meanwhile is not credited with the old one's measure. Each early return below leaves the path
  // in known_.
  auto media = sys::OpenBeneath(root_, path);
  if (!media) return;
  struct stat st {};
  if (::fstat(media->Get(), &st) != 0) return;
  auto lufs = MeasureLoudness(stop, sys::HandedPath(media->Get()), track, encoderPath_);
  if (!lufs) return;  // stays known: a file that cannot be measured is not read again and again
  const auto [size, mtime] = versionOf(st);
  if (store_.SetLoudness(path, size, mtime, *lufs)) {
    // Measured: a new version of the file is measured again.
    std::lock_guard lk(mu_);
    known_.erase(path);
  }
}

std::optional<double> ParseLoudnessSummary(std::string_view log) {
  // The summary closes the log: "Integrated loudness:", then "I: <n> LUFS".
  const auto summary = log.rfind("Integrated loudness:");
  if (summary == std::string_view::npos) return std::nullopt;
  // For "I:  -23.0 LUFS" the trimmed rest starts at "-23.0"; from_chars stops after the number,
  // and " LUFS" must follow.
  const auto at = log.find("I:", summary);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = TrimSpace(log.substr(at + 2));
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars accepts "-inf" as a valid number, hence the separate test for a finite one.
  if (ec != std::errc() || !std::isfinite(value) || !std::string_view(end, rest.data() + rest.size()).starts_with(" LUFS"))
    return std::nullopt;
  return value;
}

Result<double> MeasureLoudness(std::stop_token stop, const std::string& path, int track,
                               const std::string& encoderPath, std::chrono::milliseconds limit) {
  Deadline deadline(stop);
  if (auto armed = deadline.Arm(limit); !armed) return std::unexpected(armed.error());
  // Declared before `child` and so destroyed after it: the sink writes here by reference.
  boundedLog err;
  sys::SpawnOptions options;
  options.stderrSink = [&err](std::string_view b) { err.Write(b); };
  options.cancel = deadline.Token();
  // Only the summary is printed (the filter's per-frame lines are at
  // "verbose"), so the bounded log keeps it whole.
  const std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "info", "-protocol_whitelist",
                                         "file,pipe", "-i", path, "-map", fmt::format("0:a:{}", track), "-vn",
                                         "-sn", "-dn", "-af", "ebur128=framelog=verbose", "-f", "null", "-"};
  Result<> ran;
  auto child = sys::ChildProcess::Spawn(encoderPath, args, std::move(options));
  if (!child)
    ran = std::unexpected(child.error());
  else
    ran = (*child)->Wait();
  const std::string log = err.String();
  if (!ran) {
    // Asked first, since an encoder killed by the stop or the limit would otherwise be reported as
    // failing by itself.
    if (deadline.Ended()) return Fail("medida de sonoridad interrumpida: " + deadline.Cause());
    std::string_view tail = TrimSpace(log);
    // The end is kept, where the encoder's last messages before failing stand.
    if (tail.size() > 1500) tail = tail.substr(tail.size() - 1500);
    return Fail(ran.error().message + (tail.empty() ? "" : ": " + std::string(tail)));
  }
  auto lufs = ParseLoudnessSummary(log);
  if (!lufs) return Fail("sin medida de sonoridad");
  return *lufs;
}

}  // namespace tivel
