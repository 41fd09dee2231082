#include "engine/ff_args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/stream_dir.hpp"

namespace tivel {

namespace {

// `text` as one quoted value of a filter's option within a filter graph:
// quoted for the option parser, and the quoted whole escaped again for the
// graph parser, so that no character of a path or a title ends the value.
std::string filterValue(std::string_view text) {
  std::string quoted = "'";
  for (char ch : text) {
    if (ch == '\'') quoted += "'\\''";
    else quoted += ch;
  }
  quoted += "'";
  std::string out;
  for (char ch : quoted) {
    if (ch == '\\' || ch == '\'' || ch == '[' || ch == ']' || ch == ',' || ch == ';') out += '\\';
    out += ch;
  }
  return out;
}

// The filters that make a decoded picture into the channel's: woven fields,
// then fitted into the profile's frame (the pixels' own shape counted) at
// its constant rate, or kept at its own size made even.
std::string pictureChain(const EncodePlan& plan) {
  std::string chain = plan.deinterlace ? "bwdif=mode=send_frame," : "";
  if (plan.frameWidth > 0 && plan.frameHeight > 0) {
    const std::string w = std::to_string(plan.frameWidth), h = std::to_string(plan.frameHeight);
    // Shown width iw*sar against the frame's shape decides which side
    // fills the frame; the other is made even and padded around.
    chain += fmt::format(
        "scale=w='if(gte(iw*sar/ih\\,{0}/{1})\\,{0}\\,trunc({1}*iw*sar/ih/2)*2)':"
        "h='if(gte(iw*sar/ih\\,{0}/{1})\\,trunc({0}*ih/(iw*sar)/2)*2\\,{1})',"
        "setsar=1,pad={0}:{1}:-1:-1:color=black",
        w, h);
    if (plan.frameRate > 0) chain += fmt::format(",fps={}", plan.frameRate);
    chain += ",format=yuv420p";
  } else {
    chain += "scale=trunc(iw/2)*2:trunc(ih/2)*2";
  }
  return chain;
}

// The graph of a still picture: a background at the still rate, with the
// attached picture fitted into it or the file's title written on it.
std::string stillGraph(const EncodePlan& plan, int width, int height) {
  if (plan.stillCover >= 0)
    return fmt::format(
        "[0:v:{0}]scale={1}:{2}:force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1[cover];"
        "[1:v][cover]overlay=x=(W-w)/2:y=(H-h)/2:eof_action=repeat,format=yuv420p[v]",
        plan.stillCover, width, height);
  return fmt::format(
      "[1:v]drawtext=fontfile={}:expansion=none:text={}:fontcolor=white:fontsize={}:x=(w-text_w)/2:y=(h-text_h)/2,"
      "format=yuv420p[v]",
      filterValue(kCardFont), filterValue(plan.stillTitle), std::max(16, height / 14));
}

}  // namespace

std::vector<std::string> ffArgs(const std::string& input, const std::string& mode, const std::string& dir,
                                const EncodePlan& plan) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "warning"};
  if (!plan.Bursts()) a.push_back("-re");
  a.insert(a.end(), {"-protocol_whitelist", "file,pipe"});
  // Given with -re, the explicit rate wins.
  if (!plan.Bursts() && plan.readRate > 1.0) a.insert(a.end(), {"-readrate", fmt::format("{:.4f}", plan.readRate)});
  if (plan.seek > 0) a.insert(a.end(), {"-ss", fmt::format("{:.3f}", plan.seek)});
  a.insert(a.end(), {"-i", input});
  const std::string audio = fmt::format("0:a:{}?", std::max(0, plan.audioTrack));
  // A still picture is always encoded, whatever the mode: there is no
  // video to copy.
  const bool still = plan.Still() && !plan.silentAudio;
  const bool transcode = mode == "transcode" || still;
  std::string graph;  // -filter_complex, whose output [v] is mapped
  std::vector<std::string> inputs;  // the inputs after the file, numbered from 1
  std::string videoMap = "0:v:0", audioMap = audio;
  bool shortest = false;
  if (still) {
    const int width = plan.frameWidth > 0 ? plan.frameWidth : 1280;
    const int height = plan.frameHeight > 0 ? plan.frameHeight : 720;
    inputs.insert(inputs.end(),
                  {"-f", "lavfi", "-i", fmt::format("color=c=0x101820:s={}x{}:r={}", width, height, kStillRate)});
    graph = stillGraph(plan, width, height);
    videoMap = "[v]";
    // The background never ends: the sound does.
    shortest = true;
  } else if (plan.silentAudio) {
    // Generated, not read: no protocol is involved. -shortest ends the
    // endless silence with the video.
    inputs.insert(inputs.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"});
    audioMap = "1:a:0";
    shortest = true;
  } else if (transcode && plan.subtitleTrack >= 0 && plan.subtitlePicture) {
    // Drawn subtitles are pictures of their own, laid over the video
    // before it is fitted, so they scale with it.
    graph = fmt::format("[0:v:0]{}[base];[base][0:s:{}]overlay=eof_action=pass,{}[v]",
                        plan.deinterlace ? "bwdif=mode=send_frame" : "null", plan.subtitleTrack,
                        pictureChain(EncodePlan{.frameWidth = plan.frameWidth,
                                                .frameHeight = plan.frameHeight,
                                                .frameRate = plan.frameRate}));
    videoMap = "[v]";
  }
  const bool logo = transcode && !plan.logoFile.empty() && plan.logoHeight > 0;
  const int logoInput = 1 + (inputs.empty() ? 0 : 1);
  if (logo) inputs.insert(inputs.end(), {"-i", plan.logoFile});
  a.insert(a.end(), inputs.begin(), inputs.end());
  a.insert(a.end(), {"-map", logo ? "[v]" : videoMap, "-map", audioMap});
  if (shortest) a.push_back("-shortest");
  if (transcode) {
    std::string filters;
    if (graph.empty()) {
      filters = pictureChain(plan);
      if (plan.subtitleTrack >= 0) {
        // Text subtitles are drawn at the file's own size, before fitting.
        const auto at = plan.deinterlace ? filters.find(',') + 1 : 0;
        filters.insert(at, fmt::format("subtitles=filename={}:si={},", filterValue(input), plan.subtitleTrack));
      }
    }
    if (logo) {
      // The picture as it would have gone out, then the logo on its top
      // right corner, a little see-through.
      if (graph.empty())
        graph = "[0:v:0]" + filters + "[pre]";
      else
        graph.replace(graph.rfind("[v]"), 3, "[pre]");
      const int margin = std::max(8, plan.logoHeight / 4);
      graph += fmt::format(
          ";[{}:v]scale=-2:{},format=rgba,colorchannelmixer=aa=0.8[logo];"
          "[pre][logo]overlay=x=W-w-{}:y={}:eof_action=repeat,format=yuv420p[v]",
          logoInput, plan.logoHeight, margin, margin);
    }
    // A key frame every 4 s of output, where segments are cut.
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-threads", "2", "-pix_fmt", "yuv420p"});
    if (graph.empty())
      a.insert(a.end(), {"-vf", filters});
    else
      a.insert(a.end(), {"-filter_complex", graph});
    a.insert(a.end(), {"-force_key_frames", "expr:gte(t,n_forced*4)"});
    if (!plan.level.empty()) a.insert(a.end(), {"-profile:v", "high", "-level:v", plan.level});
    // Left to its quality target alone the encoder can spend far more than
    // the source had (4 Mbit/s in, 7.5 out); a buffer of two seconds at the
    // ceiling keeps it loose within a scene.
    if (plan.maxVideoRate > 0 && !still)
      a.insert(a.end(), {"-maxrate", std::to_string(plan.maxVideoRate), "-bufsize",
                         std::to_string(2 * plan.maxVideoRate)});
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
  }
  if (plan.gainDb != 0 && !plan.silentAudio)
    // The limiter holds peaks at -1 dBFS (0.891) after the gain.
    a.insert(a.end(), {"-af", fmt::format("volume={:.2f}dB,alimiter=limit=0.891:level=disabled", plan.gainDb)});
  // Copied AAC gets its ADTS headers from the transport stream muxer.
  // Encoded sound is always 48 kHz, the rate of the generated silence too:
  // a player whose sound output must be reopened at a change of rate
  // (VLC) would otherwise stall at every file of another rate.
  if (plan.copyAudio && !plan.silentAudio && plan.gainDb == 0)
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
  return StreamShape{.audioRate = plan.copyAudio && !plan.silentAudio && plan.gainDb == 0 ? streams.audioSampleRate
                                                                                           : 48000};
}

double CatchUpRate(double changeCost, double duration) {
  constexpr double kMaxRate = 1.25;
  if (!(changeCost > 0) || !(duration > 4 * changeCost)) return 1.0;
  return std::min(kMaxRate, duration / (duration - changeCost));
}

bool MediaStreams::Interlaced() const {
  return fieldOrder == "tt" || fieldOrder == "bb" || fieldOrder == "tb" || fieldOrder == "bt";
}

std::optional<std::string> CopyObstacle(const MediaStreams& s) {
  if (!s.hasVideo) return std::string("solo sonido");
  if (s.videoCodec != "h264") return "vídeo " + (s.videoCodec.empty() ? std::string("desconocido") : s.videoCodec);
  if (!s.pixFmt.empty() && s.pixFmt != "yuv420p" && s.pixFmt != "yuvj420p") return "formato de píxel " + s.pixFmt;
  // Browsers show woven fields as combs, and the transport stream has no
  // place for a turn: both are made right only by encoding.
  if (s.Interlaced()) return "entrelazado (" + s.fieldOrder + ")";
  if (s.rotation != 0) return fmt::format("girado {}°", s.rotation);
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
  // Most encoders place key frames at most 2 to 2.5 s apart but not evenly
  // (a scene change brings one forward), so copied segments run 4 to 6 s.
  // Only beyond that, where a player holds too little and VLC stalls, is
  // the video encoded: transcoding every file of a copy channel would cost
  // a hundred times its CPU.
  const double longest = LongestCut(keys);
  if (longest < kLongestCopiedCut) return std::nullopt;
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
