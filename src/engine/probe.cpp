/*
 * Runs the external prober on a media file and reads its JSON answer, either for the duration or
 * for the codecs of the first video and audio streams. Both public functions go through runProber,
 * which ties the child process to a Deadline and gathers its two outputs, and then pick out fields
 * with a type check on each, so a field of the wrong type counts as absent. Failures come back as
 * errors that keep the prober's own message, which callers use to tell a broken host from a broken
 * file. Nothing is kept between calls.
 */
#include "engine/probe.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/bounded_log.hpp"
#include "sys/process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/thread_start.hpp"

namespace tivel {

namespace {

constexpr std::size_t kStderrInMessage = 1500;

// A cancellation that ends when the caller's token is stopped or when the
// time limit passes, remembering which came first.
class Deadline {
 public:
  explicit Deadline(std::stop_token parent) : onParent_(parent, Ender{this, "context canceled"}) {}
  // Starts counting `limit`; the error when the host refused the timer's
  // thread. Call once.
  Result<> Arm(std::chrono::milliseconds limit) {
    auto timer = StartThread([this, limit](std::stop_token own) {
      std::unique_lock lk(mu_);
      // Nothing notifies cv_ and the predicate is constantly false, so the wait returns false both
      // when the limit passes and when the destructor stops this thread. The thread's own token
      // tells the two apart; without that test a normal finish could be recorded as an expired
      // limit.
      if (!cv_.wait_for(lk, own, limit, [] { return false; }) && !own.stop_requested())
        end("context deadline exceeded");
    });
    if (!timer) return std::unexpected(timer.error());
    timer_ = std::move(*timer);
    return {};
  }
  // Stopping the timer wakes its wait at once, so a prober that finishes early does not hold the
  // caller until the limit. After a failed Arm there is no thread to join.
  ~Deadline() {
    if (!timer_.joinable()) return;
    timer_.request_stop();
    timer_.join();
  }
  std::stop_token Token() const { return source_.get_token(); }
  bool Ended() const { return source_.stop_requested(); }
  std::string Cause() const {
    std::lock_guard lk(causeMu_);
    return cause_;
  }

 private:
  struct Ender {
    Deadline* self;
    const char* why;
    void operator()() const { self->end(why); }
  };
  // The first caller names the cause and later ones leave it alone. The cause is stored before the
  // stop is requested, so whoever sees Ended() also finds it. The lock is released first because
  // request_stop runs the registered callbacks inside the call, and one that asked for Cause()
  // would deadlock.
  void end(const char* why) {
    {
      std::lock_guard lk(causeMu_);
      if (cause_.empty()) cause_ = why;
    }
    source_.request_stop();
  }

  std::stop_source source_;
  mutable std::mutex causeMu_;  // guards cause_
  std::string cause_;
  std::mutex mu_;  // for the timer's wait only
  std::condition_variable_any cv_;
  // Must stay below the fields end() uses: if the parent is already stopped, the callback runs
  // while this member is being constructed. On destruction it goes before them, after waiting for
  // a callback still running on another thread.
  std::stop_callback<Ender> onParent_;
  std::jthread timer_;
};

// Runs the prober with `args`; its standard output, or why it failed.
Result<std::string> runProber(std::stop_token stop, const std::vector<std::string>& args,
                              const std::string& probePath, std::chrono::milliseconds limit) {
  Deadline deadline(stop);
  if (auto armed = deadline.Arm(limit); !armed) return std::unexpected(armed.error());
  // Declared before the child, so they outlive it: the sinks below write to them by reference.
  boundedLog out, err;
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
    // Asked only after a failure: a prober that succeeded just as the limit passed keeps its
    // answer.
    if (deadline.Ended())
      return Fail("tiempo de análisis agotado o solicitud cancelada: " + deadline.Cause());
    const std::string errText = err.String();
    std::string_view trimmed = TrimSpace(errText);
    // Passed on unchanged, so a failed start keeps the "<probePath>: " prefix by which
    // Manager::planFor recognises a fault of the host.
    if (trimmed.empty()) return std::unexpected(ran.error());
    // Keeps the end of the text: of 2000 bytes the first 500 are dropped.
    if (trimmed.size() > kStderrInMessage) trimmed = trimmed.substr(trimmed.size() - kStderrInMessage);
    return Fail(ran.error().message + ": " + std::string(trimmed));
  }
  return out.String();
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
  // An unsigned number too large for int64 turns negative in the conversion and so ends as 0 too.
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (!it->is_string()) return 0;
  const auto& text = it->get_ref<const std::string&>();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "48000" gives 48000, while "48000 Hz" and "-5" give 0.
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

// countField for fields kept as an int (rates, channels), held to its
// range.
int intField(const nlohmann::json& object, const char* key) {
  // Clamped before the cast, so 3000000000 becomes 2147483647 instead of wrapping.
  return static_cast<int>(std::min<std::int64_t>(countField(object, key), std::numeric_limits<int>::max()));
}

}  // namespace

Result<MediaStreams> ProbeStreams(std::stop_token stop, const std::string& path, const std::string& probePath,
                                  std::chrono::milliseconds limit) {
  auto out = runProber(stop,
                       {"-v", "error", "-show_entries",
                        "stream=codec_type,codec_name,pix_fmt,profile,sample_rate,channels,bit_rate:format=bit_rate",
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
          // Summed before the check below, so that audio streams after the first also count
          // towards the rate subtracted from the file's.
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
  }
  // JSON without a usable "streams" array ends here as well.
  if (!video) return Fail("sin pista de vídeo");
  return found;
}

Result<double> Probe(std::stop_token stop, const std::string& path, const std::string& probePath,
                     std::chrono::milliseconds limit) {
  auto out = runProber(stop, {"-v", "error", "-show_entries", "format=duration", "-of", "json", path}, probePath, limit);
  if (!out) return std::unexpected(out.error());
  auto doc = json::ParseStrict(*out);
  if (!doc) return std::unexpected(doc.error());
  // Stays empty when the duration is missing or not a string, which the check below refuses.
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
  // from_chars ignores the locale and skips no leading space, but it does accept "inf" and "nan".
  // Comparing end with last refuses trailing text, so "12.5" passes and "12.5s" does not.
  auto [end, ec] = std::from_chars(first, last, value);
  // NaN and infinities are refused as well: they would poison channel totals.
  if (text.empty() || ec != std::errc() || end != last || !std::isfinite(value) || value <= 0 ||
      value > kMaxMediaSeconds)
    return Fail("duración inválida");
  return value;
}

}  // namespace tivel
