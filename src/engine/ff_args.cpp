#include "engine/ff_args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/stream_dir.hpp"

namespace tivel {

std::vector<std::string> ffArgs(const std::string& input, const std::string& mode, const std::string& dir,
                                const EncodePlan& plan) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "warning"};
  if (!plan.Bursts()) a.push_back("-re");
  a.insert(a.end(), {"-protocol_whitelist", "file,pipe"});
  // Given with -re, the explicit rate wins.
  if (!plan.Bursts() && plan.readRate > 1.0) a.insert(a.end(), {"-readrate", fmt::format("{:.4f}", plan.readRate)});
  if (plan.seek > 0) a.insert(a.end(), {"-ss", fmt::format("{:.3f}", plan.seek)});
  a.insert(a.end(), {"-i", input});
  if (plan.silentAudio) {
    // Generated, not read: no protocol is involved. -shortest ends the
    // endless silence with the video.
    a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"});
    a.insert(a.end(), {"-map", "0:v:0", "-map", "1:a:0", "-shortest"});
  } else {
    a.insert(a.end(), {"-map", "0:v:0", "-map", "0:a:0?"});
  }
  if (mode == "transcode") {
    // A key frame every 4 s of output, where segments are cut.
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-threads", "2", "-pix_fmt", "yuv420p", "-vf",
                       "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-force_key_frames", "expr:gte(t,n_forced*4)"});
    // Left to its quality target alone the encoder can spend far more than
    // the source had (4 Mbit/s in, 7.5 out); a buffer of two seconds at the
    // ceiling keeps it loose within a scene.
    if (plan.maxVideoRate > 0)
      a.insert(a.end(), {"-maxrate", std::to_string(plan.maxVideoRate), "-bufsize",
                         std::to_string(2 * plan.maxVideoRate)});
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
  }
  // Copied AAC gets its ADTS headers from the transport stream muxer.
  // Encoded sound is always 48 kHz, the rate of the generated silence too:
  // a player whose sound output must be reopened at a change of rate
  // (VLC) would otherwise stall at every file of another rate.
  if (plan.copyAudio && !plan.silentAudio)
    a.insert(a.end(), {"-c:a", "copy"});
  else
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "48000"});
  if (plan.burst > 0) a.insert(a.end(), {"-t", fmt::format("{:.3f}", plan.burst)});
  a.insert(a.end(), {"-progress", "pipe:1", "-stats_period", "2"});
  if (plan.clockOffset > 0) a.insert(a.end(), {"-output_ts_offset", fmt::format("{:.6f}", plan.clockOffset)});
  // Continuing: numbers follow the listed segments and a discontinuity marks
  // the new file. Fresh: a new number base and no leading discontinuity.
  a.insert(a.end(), {"-f", "hls", "-hls_time", "4", "-hls_list_size", std::to_string(kListedSegments),
                     "-hls_delete_threshold", "2", "-hls_start_number_source",
                     plan.continueList ? "generic" : "epoch_us", "-hls_flags",
                     plan.continueList ? "delete_segments+append_list+discont_start+omit_endlist+temp_file"
                                       : "delete_segments+omit_endlist+temp_file",
                     // Every encoder counts its transport packets from
                     // zero: its first packets say so, or a reader that
                     // checks the counters drops them (a key frame) as
                     // corrupt at every file change.
                     "-hls_ts_options", "mpegts_flags=+initial_discontinuity",
                     "-hls_segment_filename", StreamPath(dir, kSegmentPattern), StreamPath(dir, kPlaylistName)});
  return a;
}

StreamShape OutputShape(const MediaStreams& streams, const EncodePlan& plan) {
  // Copied sound keeps its own rate (AudioObstacle lets only 44.1 and 48
  // kHz through); encoded or generated sound is 48 kHz.
  return StreamShape{.audioRate = plan.copyAudio && !plan.silentAudio ? streams.audioSampleRate : 48000};
}

double CatchUpRate(double changeCost, double duration) {
  constexpr double kMaxRate = 1.25;
  if (!(changeCost > 0) || !(duration > 4 * changeCost)) return 1.0;
  return std::min(kMaxRate, duration / (duration - changeCost));
}

std::optional<std::string> CopyObstacle(const MediaStreams& s) {
  if (s.videoCodec != "h264") return "vídeo " + (s.videoCodec.empty() ? std::string("desconocido") : s.videoCodec);
  if (!s.pixFmt.empty() && s.pixFmt != "yuv420p" && s.pixFmt != "yuvj420p") return "formato de píxel " + s.pixFmt;
  return std::nullopt;
}

double LongestCut(std::span<const double> keys) {
  constexpr double kSegment = 4;
  double longest = 0;
  if (keys.empty()) return longest;
  double start = keys.front();
  for (const double k : keys.subspan(1)) {
    // The muxer's own slack: a key frame a hair before the length counts.
    if (k - start < kSegment - 0.001) continue;
    longest = std::max(longest, k - start);
    start = k;
  }
  return longest;
}

namespace {

// Seconds with the decimal comma Spanish writes, without trailing zeros:
// "10", "4,5".
std::string spanishSeconds(double seconds) {
  std::string text = fmt::format("{:.1f}", seconds);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

}  // namespace

std::optional<std::string> CutObstacle(std::span<const double> keys) {
  // An EXTINF that rounds to more than the 4-s target.
  const double longest = LongestCut(keys);
  if (longest < 4.5) return std::nullopt;
  return "fotogramas clave cada " + spanishSeconds(longest) + " s";
}

std::optional<std::string> AudioObstacle(const MediaStreams& s) {
  if (!s.hasAudio) return std::nullopt;
  if (s.audioCodec != "aac") return s.audioCodec.empty() ? std::string("códec desconocido") : s.audioCodec;
  // ADTS headers name HE-AAC as LC at half its rate, which not every player
  // looks past: only LC is passed on.
  if (s.audioProfile != "LC") {
    if (s.audioProfile.empty()) return "perfil AAC desconocido";
    return s.audioProfile.find("AAC") != std::string::npos ? s.audioProfile : "AAC " + s.audioProfile;
  }
  if (s.audioChannels != 2) {
    if (s.audioChannels == 1) return "mono";
    if (s.audioChannels <= 0) return "canales desconocidos";
    return fmt::format("{} canales", s.audioChannels);
  }
  if (s.audioSampleRate != 44100 && s.audioSampleRate != 48000) {
    if (s.audioSampleRate <= 0) return "frecuencia desconocida";
    // Spanish writes the decimal comma: 22,05 kHz.
    std::string khz = fmt::format("{:.2f}", s.audioSampleRate / 1000.0);
    while (khz.back() == '0') khz.pop_back();
    if (khz.back() == '.') khz.pop_back();
    std::replace(khz.begin(), khz.end(), '.', ',');
    return khz + " kHz";
  }
  return std::nullopt;
}

}  // namespace tivel
