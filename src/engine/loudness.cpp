#include "engine/loudness.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/bounded_log.hpp"
#include "engine/deadline.hpp"
#include "store/store.hpp"
#include "sys/process.hpp"
#include "util/text.hpp"

namespace tivel {

std::optional<double> MeasuredLoudness(Store& store, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return store.Loudness(path, static_cast<std::int64_t>(st.st_size),
                        static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
}

std::optional<double> ParseLoudnessSummary(std::string_view log) {
  // The summary closes the log: "Integrated loudness:", then "I: <n> LUFS".
  const auto summary = log.rfind("Integrated loudness:");
  if (summary == std::string_view::npos) return std::nullopt;
  const auto at = log.find("I:", summary);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = TrimSpace(log.substr(at + 2));
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || !std::isfinite(value) || !std::string_view(end, rest.data() + rest.size()).starts_with(" LUFS"))
    return std::nullopt;
  return value;
}

Result<double> MeasureLoudness(std::stop_token stop, const std::string& path, int track,
                               const std::string& encoderPath, std::chrono::milliseconds limit) {
  Deadline deadline(stop);
  if (auto armed = deadline.Arm(limit); !armed) return std::unexpected(armed.error());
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
    if (deadline.Ended()) return Fail("medida de sonoridad interrumpida: " + deadline.Cause());
    std::string_view tail = TrimSpace(log);
    if (tail.size() > 1500) tail = tail.substr(tail.size() - 1500);
    return Fail(ran.error().message + (tail.empty() ? "" : ": " + std::string(tail)));
  }
  auto lufs = ParseLoudnessSummary(log);
  if (!lufs) return Fail("sin medida de sonoridad");
  return *lufs;
}

}  // namespace tivel
