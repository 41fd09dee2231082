#include "engine/probe.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/bounded_log.hpp"
#include "engine/deadline.hpp"
#include "sys/process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/thread_start.hpp"

namespace tivel {

namespace {

constexpr std::size_t kStderrInMessage = 1500;
// The prober's answer is read whole up to this size: a file with a hundred
// streams describes itself in about 10 KiB, and an answer cut short parses
// as nothing. Past it the answer is refused rather than cut.
constexpr std::size_t kAnswerLimit = 1 << 20;

// The prober's standard output, whole, or marked as too large once it went
// past kAnswerLimit (what came after is dropped). One copier thread writes;
// the caller reads after the process has been waited for.
class Answer {
 public:
  void Write(std::string_view bytes) {
    std::lock_guard lk(mu_);
    if (tooLarge_) return;
    if (text_.size() + bytes.size() > kAnswerLimit) {
      tooLarge_ = true;
      text_.clear();
      return;
    }
    text_.append(bytes);
  }
  bool TooLarge() const {
    std::lock_guard lk(mu_);
    return tooLarge_;
  }
  std::string Take() {
    std::lock_guard lk(mu_);
    return std::move(text_);
  }

 private:
  mutable std::mutex mu_;  // guards both
  std::string text_;
  bool tooLarge_ = false;
};

// Runs the prober with `args`; its standard output, or why it failed.
Result<std::string> runProber(std::stop_token stop, const std::vector<std::string>& args,
                              const std::string& probePath, std::chrono::milliseconds limit) {
  Deadline deadline(stop);
  if (auto armed = deadline.Arm(limit); !armed) return std::unexpected(armed.error());
  Answer out;
  boundedLog err;
  sys::SpawnOptions options;
  options.stdoutSink = [&out](std::string_view b) { out.Write(b); };
  options.stderrSink = [&err](std::string_view b) { err.Write(b); };
  options.cancel = deadline.Token();

  Result<> ran;
  auto child = sys::ChildProcess::Spawn(probePath, args, std::move(options));
  if (!child)
    ran = std::unexpected(child.error());
  else
    ran = (*child)->Wait();

  if (!ran) {
    if (deadline.Ended())
      return Fail("tiempo de análisis agotado o solicitud cancelada: " + deadline.Cause());
    const std::string errText = err.String();
    std::string_view trimmed = TrimSpace(errText);
    if (trimmed.empty()) return std::unexpected(ran.error());
    if (trimmed.size() > kStderrInMessage) trimmed = trimmed.substr(trimmed.size() - kStderrInMessage);
    return Fail(ran.error().message + ": " + std::string(trimmed));
  }
  if (out.TooLarge()) return Fail("respuesta del analizador demasiado grande (más de 1 MiB)");
  return out.Take();
}

std::string textField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A positive count the prober gives as a decimal text ("48000") or a number
// (channels); 0 when absent, "N/A" or out of range.
std::int64_t countField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (!it->is_string()) return 0;
  const auto& text = it->get_ref<const std::string&>();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

// countField for fields kept as an int (rates, channels), held to its
// range.
int intField(const nlohmann::json& object, const char* key) {
  return static_cast<int>(std::min<std::int64_t>(countField(object, key), std::numeric_limits<int>::max()));
}

// A time the prober gives as a decimal text ("1.400000"); 0 when absent,
// "N/A", negative or not finite.
double secondsField(const nlohmann::json& object, const char* key) {
  const std::string text = textField(object, key);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value) && value > 0 ? value : 0;
}

}  // namespace

Result<MediaStreams> ProbeStreams(std::stop_token stop, const std::string& path, const std::string& probePath,
                                  std::chrono::milliseconds limit) {
  auto out = runProber(stop,
                       {"-v", "error", "-show_entries",
                        "stream=codec_type,codec_name,pix_fmt,profile,sample_rate,channels,bit_rate:format=bit_rate,start_time",
                        "-of", "json", path},
                       probePath, limit);
  if (!out) return std::unexpected(out.error());
  auto doc = json::ParseStrict(*out);
  if (!doc) return std::unexpected(doc.error());
  MediaStreams found;
  bool video = false;
  std::int64_t audioRates = 0;
  if (doc->is_object()) {
    auto streams = doc->find("streams");
    if (streams != doc->end() && streams->is_array()) {
      for (const auto& st : *streams) {
        if (!st.is_object()) continue;
        const std::string type = textField(st, "codec_type");
        if (type == "video" && !video) {
          video = true;
          found.videoCodec = textField(st, "codec_name");
          found.pixFmt = textField(st, "pix_fmt");
          found.videoBitRate = countField(st, "bit_rate");
        } else if (type == "audio") {
          audioRates += countField(st, "bit_rate");
          if (found.hasAudio) continue;
          found.hasAudio = true;
          found.audioCodec = textField(st, "codec_name");
          found.audioProfile = textField(st, "profile");
          found.audioSampleRate = intField(st, "sample_rate");
          found.audioChannels = intField(st, "channels");
        }
      }
    }
    // Matroska keeps no rate per stream: the whole file's, less the sound
    // whose rate is known, stands for the video's.
    auto format = doc->find("format");
    if (video && found.videoBitRate == 0 && format != doc->end() && format->is_object())
      found.videoBitRate = std::max<std::int64_t>(0, countField(*format, "bit_rate") - audioRates);
    if (format != doc->end() && format->is_object()) found.startTime = secondsField(*format, "start_time");
  }
  if (!video) return Fail("sin pista de vídeo");
  return found;
}

Result<double> Probe(std::stop_token stop, const std::string& path, const std::string& probePath,
                     std::chrono::milliseconds limit) {
  auto out = runProber(stop, {"-v", "error", "-show_entries", "format=duration", "-of", "json", path}, probePath, limit);
  if (!out) return std::unexpected(out.error());
  auto doc = json::ParseStrict(*out);
  if (!doc) return std::unexpected(doc.error());
  std::string text;
  if (doc->is_object()) {
    auto format = doc->find("format");
    if (format != doc->end() && format->is_object()) {
      auto duration = format->find("duration");
      if (duration != format->end() && duration->is_string()) text = duration->get<std::string>();
    }
  }
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // NaN and infinities are refused as well: they would poison channel totals.
  if (text.empty() || ec != std::errc() || end != last || !std::isfinite(value) || value <= 0 ||
      value > kMaxMediaSeconds)
    return Fail("duración inválida");
  return value;
}

Result<std::vector<double>> KeyFrames(std::stop_token stop, const std::string& path, double from, double to,
                                      const std::string& probePath, std::chrono::milliseconds limit) {
  // Packets only: nothing is decoded, and the prober reads just the span.
  auto out = runProber(stop,
                       {"-v", "error", "-select_streams", "v:0", "-read_intervals",
                        fmt::format("{:.3f}%{:.3f}", std::max(0.0, from), std::max(0.0, to)), "-show_entries",
                        "packet=pts_time,flags", "-of", "csv=p=0", path},
                       probePath, limit);
  if (!out) return std::unexpected(out.error());
  std::vector<double> keys;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos || !line.substr(comma + 1).starts_with('K')) continue;
    double t = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + comma, t);
    if (ec == std::errc() && end == line.data() + comma && std::isfinite(t) && t >= from - 1e-6 && t <= to + 1e-6)
      keys.push_back(t);
  }
  std::ranges::sort(keys);
  return keys;
}

}  // namespace tivel
