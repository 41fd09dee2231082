/*
 * Turns what was probed from one media file, plus a channel's choices, into the picture and sound
 * fields of an encode plan. ShapePlan drives the rest: it picks the sound track, then the gain,
 * then whether sound and picture can be copied, and only then the parts that need transcoding.
 * That order matters, since a gain rules out copying the sound and an obstacle switches the mode
 * that later steps test. Nothing is kept between calls; results go into the caller's plan and
 * mode.
 */
#include "engine/profile.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tivel {

namespace {

// The file's name without its folders and extension: the card's title.
std::string titleOf(const std::string& path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  std::string name = path.substr(path.rfind('/') + 1);
  // A dot in first place is kept, so ".clip" does not become an empty title.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  for (char& ch : name)
    if (ch == '_') ch = ' ';
  return name.empty() ? path : name;
}

}  // namespace

std::optional<ProfileFrame> FrameOf(std::string_view profile) {
  if (profile == "720p") return ProfileFrame{1280, 720, 30, "3.1"};
  if (profile == "1080p") return ProfileFrame{1920, 1080, 30, "4.0"};
  return std::nullopt;
}

int ChooseAudioTrack(const std::vector<MediaStreams::AudioTrack>& tracks, const std::vector<std::string>& languages) {
  if (tracks.empty()) return 0;
  // When a file has nothing but asides, they all become eligible; otherwise no track would
  // qualify.
  const bool onlyAsides = std::all_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.aside; });
  const auto eligible = [&](const MediaStreams::AudioTrack& t) { return onlyAsides || !t.aside; };
  for (const auto& language : languages) {
    // Holds the first match in this language while the scan goes on, as a later default track in
    // the same language still beats it.
    int first = -1;
    for (int i = 0; i < static_cast<int>(tracks.size()); ++i) {
      if (!eligible(tracks[i]) || tracks[i].language != language) continue;
      if (tracks[i].isDefault) return i;
      if (first < 0) first = i;
    }
    if (first >= 0) return first;
  }
  for (int i = 0; i < static_cast<int>(tracks.size()); ++i)
    if (eligible(tracks[i]) && tracks[i].isDefault) return i;
  for (int i = 0; i < static_cast<int>(tracks.size()); ++i)
    if (eligible(tracks[i])) return i;
  return 0;
}

std::vector<std::string> PreferredLanguages(const OutputChoice& choice, const Settings& settings) {
  // The channel's own list replaces the server's; the two are not merged.
  if (!choice.Languages.empty()) return choice.Languages;
  return AudioLanguageList(settings.AudioLanguages).value_or(std::vector<std::string>{});
}

int ChooseSubtitleTrack(const std::vector<MediaStreams::SubtitleTrack>& tracks, std::string_view language) {
  // An empty language must stop here, or it would match tracks that carry no language tag.
  if (language == "none" || language.empty()) return -1;
  int forced = -1;
  for (int i = 0; i < static_cast<int>(tracks.size()); ++i) {
    if (tracks[i].language != language) continue;
    if (!tracks[i].forced) return i;
    if (forced < 0) forced = i;
  }
  return forced;
}

MediaStreams WithAudioTrack(const MediaStreams& streams, int track) {
  MediaStreams out = streams;
  // An index out of range, such as the 0 chosen for a file without tracks, leaves the copy
  // unchanged.
  if (track >= 0 && track < static_cast<int>(streams.audio.size())) {
    const auto& t = streams.audio[track];
    out.audioCodec = t.codec;
    out.audioProfile = t.profile;
    out.audioSampleRate = t.sampleRate;
    out.audioChannels = t.channels;
  }
  return out;
}

std::optional<std::string> ShapePlan(EncodePlan& plan, std::string& mode, const std::string& path,
                                     const MediaStreams& streams, const OutputChoice& choice,
                                     const std::vector<std::string>& languages, std::optional<double> lufs,
                                     double targetLufs) {
  // Fields whose case does not apply, such as gainDb or the frame, keep the value the plan came in
  // with.
  std::optional<std::string> reason;
  plan.silentAudio = !streams.hasAudio;
  plan.maxVideoRate = streams.videoBitRate;
  plan.audioTrack = ChooseAudioTrack(streams.audio, languages);
  const MediaStreams played = WithAudioTrack(streams, plan.audioTrack);
  // The finite check keeps a measure of minus infinity from being clamped to the full gain. With a
  // target of -23 and a measure of -50, the 27 dB wanted become 20.
  if (choice.Loudness && lufs && std::isfinite(*lufs) && streams.hasAudio)
    plan.gainDb = std::clamp(targetLufs - *lufs, -kMaxGainDb, kMaxGainDb);
  if (mode != "transcode") {
    // Also when the video has to be transcoded below: the sound is as good
    // copied either way, unless a gain must change it.
    plan.copyAudio = streams.hasAudio && !AudioObstacle(played) && plan.gainDb == 0;
    if (auto obstacle = CopyObstacle(streams)) {
      mode = "transcode";
      reason = streams.hasVideo ? *obstacle + ", no se puede copiar a H.264"
                                : std::string("solo sonido, se muestra una imagen fija");
    }
  }
  // Tested afresh because the obstacle check above may just have changed the mode.
  if (mode == "transcode") {
    if (auto frame = FrameOf(choice.Profile)) {
      plan.frameWidth = frame->width;
      plan.frameHeight = frame->height;
      plan.frameRate = frame->rate;
      plan.level = frame->level;
    }
    plan.deinterlace = streams.hasVideo && streams.Interlaced();
    if (streams.hasVideo) {
      plan.subtitleTrack = ChooseSubtitleTrack(streams.subtitles, choice.Subtitles);
      plan.subtitlePicture = plan.subtitleTrack >= 0 && streams.subtitles[plan.subtitleTrack].picture;
    }
  }
  if (mode == "transcode" && choice.Logo && !choice.PosterFile.empty()) {
    // An eighth of the picture's height: of the frame, else of the file's
    // picture as it stands once turned.
    const bool quarter = streams.rotation == 90 || streams.rotation == 270;
    // A quarter turn swaps the sides: 1920x1080 turned by 90 stands 1920 high, so the stored width
    // is the height.
    const int height = plan.frameHeight > 0   ? plan.frameHeight
                       : !streams.hasVideo    ? 720
                       : quarter              ? streams.width
                                              : streams.height;
    if (height > 0) {
      plan.logoFile = choice.PosterFile;
      // Dividing by 2 and multiplying again rounds down to an even number: 1080 gives 135, then
      // 134. Small pictures get at least 32.
      plan.logoHeight = std::max(32, height / 8 / 2 * 2);
    }
  }
  if (!streams.hasVideo && streams.hasAudio) {
    if (streams.coverArt >= 0)
      plan.stillCover = streams.coverArt;
    else
      plan.stillTitle = titleOf(path);
    // A still picture has a frame even on a channel without a profile.
    if (plan.level.empty()) plan.level = "3.1";
  }
  // Comes last because it reads the plan as filled in above, with the chosen track's sound fields.
  plan.shape = OutputShape(played, plan);
  return reason;
}

std::string DescribeAudioTrack(const MediaStreams& streams, int track) {
  if (track < 0 || track >= static_cast<int>(streams.audio.size())) return "";
  const auto& t = streams.audio[track];
  std::string out = t.language.empty() || t.language == "und" ? std::string("sin idioma") : t.language;
  if (!t.codec.empty()) out += ", " + t.codec;
  if (t.channels > 0) out += fmt::format(", {} canal{}", t.channels, t.channels == 1 ? "" : "es");
  if (t.aside) out += ", comentario o descripción";
  if (!t.title.empty()) out += " («" + t.title + "»)";
  return out;
}

}  // namespace tivel
