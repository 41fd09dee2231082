/*
 * Runs the external prober as a child process and turns what it prints into checked values: a
 * description of a file's streams, its duration, or the times of its key frames. The three public
 * calls share runProber, which bounds the run by a time limit, a stop token and an answer size,
 * and they pass its error on unchanged. ProbeStreams reads its JSON through small field helpers
 * that turn a missing or mistyped field into an empty or zero value, so one odd field does not
 * lose the whole answer. No state is kept between calls.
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
  // An answer of exactly 1048576 bytes is kept; one byte more empties the text and sets the flag
  // for good. Without the early return on the flag, later small writes would build up a tail that
  // looks like a whole answer.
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
  // Moves the text out, so it is to be called once, and after TooLarge: a refused answer would
  // otherwise look like an empty one.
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
  // Nothing has been started yet, so a limit that cannot be armed needs no cleaning up.
  if (auto armed = deadline.Arm(limit); !armed) return std::unexpected(armed.error());
  Answer out;
  boundedLog err;
  sys::SpawnOptions options;
  // The sinks write into `out` and `err` by reference. Both are declared before `child` and so are
  // destroyed after it.
  options.stdoutSink = [&out](std::string_view b) { out.Write(b); };
  options.stderrSink = [&err](std::string_view b) { err.Write(b); };
  options.cancel = deadline.Token();

  // A failed start and a failed run end in the same result, so the messages below are built in one
  // place.
  Result<> ran;
  auto child = sys::ChildProcess::Spawn(probePath, args, std::move(options));
  if (!child)
    ran = std::unexpected(child.error());
  else
    ran = (*child)->Wait();

  // The deadline is asked first, because a child ended by it fails too, and its own error would
  // hide the real cause. A run that succeeded is accepted even if the time ran out just
  // afterwards.
  if (!ran) {
    if (deadline.Ended())
      return Fail("tiempo de análisis agotado o solicitud cancelada: " + deadline.Cause());
    const std::string errText = err.String();
    std::string_view trimmed = TrimSpace(errText);
    if (trimmed.empty()) return std::unexpected(ran.error());
    // Keeps the last 1500 bytes, dropping the oldest output when there is more.
    if (trimmed.size() > kStderrInMessage) trimmed = trimmed.substr(trimmed.size() - kStderrInMessage);
    return Fail(ran.error().message + ": " + std::string(trimmed));
  }
  if (out.TooLarge()) return Fail("respuesta del analizador demasiado grande (más de 1 MiB)");
  return out.Take();
}

// A value of another type counts as absent: a number under `key` gives an empty string, where a
// plain get would throw.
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
  // The whole text has to be the number: "48000" gives 48000, while "48k" stops at the k and gives
  // 0.
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

// countField for fields kept as an int (rates, channels), held to its
// range.
int intField(const nlohmann::json& object, const char* key) {
  // Clamped before the cast: 3000000000 becomes 2147483647 instead of a negative number.
  return static_cast<int>(std::min<std::int64_t>(countField(object, key), std::numeric_limits<int>::max()));
}

// A fraction the prober writes as "num<sep>den" ("16:9", "30000/1001");
// {0, 0} when it is not one.
std::pair<int, int> ratioField(const nlohmann::json& object, const char* key, char sep) {
  const std::string text = textField(object, key);
  const auto at = text.find(sep);
  if (at == std::string::npos) return {0, 0};
  int n = 0, d = 0;
  auto [e1, c1] = std::from_chars(text.data(), text.data() + at, n);
  auto [e2, c2] = std::from_chars(text.data() + at + 1, text.data() + text.size(), d);
  // Both halves must be whole numbers: "30000/1001" gives {30000, 1001}, "16:" fails on its empty
  // second half. Zero and negative parts do pass, as in "0/0", so callers test both numbers for
  // being positive.
  if (c1 != std::errc() || c2 != std::errc() || e1 != text.data() + at || e2 != text.data() + text.size()) return {0, 0};
  return {n, d};
}

// The turn of a video stream, from its display matrix (side data
// "rotation", which may be negative or fractional) or an older file's
// "rotate" tag, as 0, 90, 180 or 270 degrees. Only whether a file is turned,
// and by a quarter or a half, matters: the encoder turns it itself.
int rotationOf(const nlohmann::json& st, const std::string& rotateTag) {
  double degrees = 0;
  bool found = false;
  if (auto list = st.find("side_data_list"); list != st.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      auto r = item.find("rotation");
      if (r != item.end() && r->is_number()) {
        degrees = r->get<double>();
        found = true;
        break;
      }
    }
  }
  // The tag counts only when no matrix rotation was found; a matrix that says 0 still wins over
  // it.
  if (!found && !rotateTag.empty()) {
    int tagged = 0;
    auto [end, ec] = std::from_chars(rotateTag.data(), rotateTag.data() + rotateTag.size(), tagged);
    if (ec == std::errc() && end == rotateTag.data() + rotateTag.size()) degrees = tagged;
  }
  // Rounds to the nearest quarter turn and folds it into 0 to 3. -90 gives quarter -1; % keeps the
  // sign in C++, so adding 4 makes it 3, which is 270. 450 gives 5, then 1, which is 90.
  const long quarter = std::lround(degrees / 90.0);
  return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

// A time the prober gives as a decimal text ("1.400000"); 0 when absent,
// "N/A", negative or not finite.
double secondsField(const nlohmann::json& object, const char* key) {
  const std::string text = textField(object, key);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan" as numbers, so parsing alone would let them through.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value) && value > 0 ? value : 0;
}

}  // namespace

// Tells by its title whether a track is a commentary or a description for the blind. The words are
// matched anywhere in the lowered title, so "Director's Commentary" is caught by "comment".
// Lowering covers ASCII only, and the cut stem "audiodescrip" stops before the accented letter of
// "audiodescripción".
bool AsideByTitle(std::string_view title) {
  const std::string lower = AsciiLower(std::string(title));
  for (std::string_view word : {"comment", "comentario", "audio description", "audiodescrip", "descriptive",
                                "audio descrip"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Walks the streams in the order the prober gives them. The first video that is not cover art and
// the first audio track fill the single fields, while each audio and subtitle stream also gets an
// entry in its list.
Result<MediaStreams> ProbeStreams(std::stop_token stop, const std::string& path, const std::string& probePath,
                                  std::chrono::milliseconds limit) {
  auto out = runProber(stop,
                       {"-v", "error", "-show_entries",
                        "stream=codec_type,codec_name,pix_fmt,profile,sample_rate,channels,bit_rate,width,height,"
                        "sample_aspect_ratio,field_order,avg_frame_rate,r_frame_rate:stream_tags=language,title,"
                        "rotate:stream_disposition=default,comment,visual_impaired,hearing_impaired,attached_pic,"
                        "forced:stream_side_data=rotation:format=bit_rate,start_time",
                        "-of", "json", path},
                       probePath, limit);
  if (!out) return std::unexpected(out.error());
  auto doc = json::ParseStrict(*out);
  if (!doc) return std::unexpected(doc.error());
  MediaStreams found;
  // Set here because the loop uses it to mean that the main video was already met.
  found.hasVideo = false;
  std::int64_t audioRates = 0;
  int videoStreams = 0;
  if (doc->is_object()) {
    auto streams = doc->find("streams");
    if (streams != doc->end() && streams->is_array()) {
      for (const auto& st : *streams) {
        if (!st.is_object()) continue;
        const std::string type = textField(st, "codec_type");
        const auto disposition = st.find("disposition");
        // A missing disposition, or one that is not an integer, reads as not set.
        const auto flag = [&](const char* key) {
          if (disposition == st.end() || !disposition->is_object()) return false;
          auto it = disposition->find(key);
          return it != disposition->end() && it->is_number_integer() && it->get<int>() != 0;
        };
        const auto tag = [&](const char* key) {
          auto tags = st.find("tags");
          return tags != st.end() && tags->is_object() ? textField(*tags, key) : std::string();
        };
        if (type == "video") {
          // Counts cover pictures and further videos as well, so coverArt is a position among the
          // video streams, not among all streams: a film followed by its cover gives 1. The count
          // must therefore come before the two `continue`s.
          const int index = videoStreams++;
          if (flag("attached_pic")) {
            if (found.coverArt < 0) found.coverArt = index;
            continue;
          }
          if (found.hasVideo) continue;
          found.hasVideo = true;
          found.videoCodec = textField(st, "codec_name");
          found.pixFmt = textField(st, "pix_fmt");
          found.videoBitRate = countField(st, "bit_rate");
          found.width = intField(st, "width");
          found.height = intField(st, "height");
          // An unknown ratio such as "0:1" or "N/A" leaves the defaults in place.
          if (auto [n, d] = ratioField(st, "sample_aspect_ratio", ':'); n > 0 && d > 0) {
            found.sarNum = n;
            found.sarDen = d;
          }
          found.fieldOrder = textField(st, "field_order");
          // The average and the base rate are compared by cross-multiplying. 30000/1001 against
          // 30/1 gives 30000 and 30030, so the rate is variable; 30/1 against 60/2 gives 60 twice,
          // so it is not. The products are 64-bit because two ints can overflow an int. With
          // either rate unknown ("0/0") the stream is not called variable.
          const auto [an, ad] = ratioField(st, "avg_frame_rate", '/');
          const auto [rn, rd] = ratioField(st, "r_frame_rate", '/');
          if (an > 0 && ad > 0) found.frameRate = static_cast<double>(an) / ad;
          // Equal fractions may be written apart (30/1, 60/2).
          found.variableRate = an > 0 && ad > 0 && rn > 0 && rd > 0 &&
                               static_cast<std::int64_t>(an) * rd != static_cast<std::int64_t>(rn) * ad;
          found.rotation = rotationOf(st, tag("rotate"));
        } else if (type == "audio") {
          // Sums the rates of all audio tracks for the video estimate after the loop; a track
          // without a known rate adds 0, so its share stays in the video's figure.
          audioRates += countField(st, "bit_rate");
          MediaStreams::AudioTrack track;
          track.codec = textField(st, "codec_name");
          track.profile = textField(st, "profile");
          track.sampleRate = intField(st, "sample_rate");
          track.channels = intField(st, "channels");
          track.language = AsciiLower(tag("language"));
          track.title = tag("title");
          track.isDefault = flag("default");
          // Either a disposition or the title is enough, since files may name such a track without
          // flagging it.
          track.aside = flag("comment") || flag("visual_impaired") || flag("hearing_impaired") ||
                        AsideByTitle(track.title);
          found.audio.push_back(std::move(track));
          if (found.hasAudio) continue;
          found.hasAudio = true;
          // Read from the list because `track` has just been moved from.
          found.audioCodec = found.audio.back().codec;
          found.audioProfile = found.audio.back().profile;
          found.audioSampleRate = found.audio.back().sampleRate;
          found.audioChannels = found.audio.back().channels;
        } else if (type == "subtitle") {
          MediaStreams::SubtitleTrack track;
          track.codec = textField(st, "codec_name");
          track.language = AsciiLower(tag("language"));
          // These codecs store subtitles as bitmaps, not as text.
          track.picture = track.codec == "hdmv_pgs_subtitle" || track.codec == "dvd_subtitle" ||
                          track.codec == "dvb_subtitle" || track.codec == "xsub";
          track.forced = flag("forced");
          found.subtitles.push_back(std::move(track));
        }
      }
    }
    // Matroska keeps no rate per stream: the whole file's, less the sound
    // whose rate is known, stands for the video's.
    auto format = doc->find("format");
    // For a file of 5000000 bit/s with tracks of 192000 and 384000 this gives 4424000. When the
    // file's rate is absent the difference is negative, and the maximum keeps it at 0, still
    // unknown.
    if (found.hasVideo && found.videoBitRate == 0 && format != doc->end() && format->is_object())
      found.videoBitRate = std::max<std::int64_t>(0, countField(*format, "bit_rate") - audioRates);
    if (format != doc->end() && format->is_object()) found.startTime = secondsField(*format, "start_time");
  }
  // An answer that is not an object, or has no usable stream list, ends here too. So does a file
  // whose only stream is a cover picture, as that does not set hasVideo.
  if (!found.hasVideo && !found.hasAudio) return Fail("sin pistas de vídeo ni de sonido");
  return found;
}

Result<double> Probe(std::stop_token stop, const std::string& path, const std::string& probePath,
                     std::chrono::milliseconds limit) {
  auto out = runProber(stop, {"-v", "error", "-show_entries", "format=duration", "-of", "json", path}, probePath, limit);
  if (!out) return std::unexpected(out.error());
  auto doc = json::ParseStrict(*out);
  if (!doc) return std::unexpected(doc.error());
  // Stays empty when the duration is missing or not a string, which the check below refuses like a
  // malformed number.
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

// Lists the times of the first video stream's key frames between `from` and `to`, in seconds and
// ascending. A span without any gives an empty list, not an error.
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
    // A line looks like "4.004000,K__": the time, then flags that start with K for a key frame.
    // Other packets are passed over, and a key packet with "N/A" for its time fails the number
    // parse below.
    if (comma == std::string_view::npos || !line.substr(comma + 1).starts_with('K')) continue;
    double t = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + comma, t);
    // The prober may start at a key frame before `from`, so the span is checked again. The margin
    // of a microsecond allows for times printed with six decimals: 1/3 comes back as 0.333333,
    // slightly less than a `from` of 1/3.
    if (ec == std::errc() && end == line.data() + comma && std::isfinite(t) && t >= from - 1e-6 && t <= to + 1e-6)
      keys.push_back(t);
  }
  // Packets come in the order they are stored, which need not be the order of their display times.
  std::ranges::sort(keys);
  return keys;
}

}  // namespace tivel
