#pragma once
// What a channel makes of one file's picture and sound: the frame and rate
// of its profile, the sound track in the language it prefers, the subtitles
// it burns in, the gain that brings the file to the loudness target, and
// the mends every channel needs (woven fields, a turned phone video, a file
// with only sound). Pure decisions over what the prober read: no process,
// no store; the worker asks it once per file and ffArgs writes the result.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ff_args.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"

namespace tivel {

// The frame, constant rate and H.264 level of a profile.
struct ProfileFrame {
  int width = 0;
  int height = 0;
  int rate = 0;
  const char* level = "";
};

// The frame of "720p" (1280x720 at 30, level 3.1) or "1080p" (1920x1080 at
// 30, level 4.0); nullopt for "source" and anything else.
std::optional<ProfileFrame> FrameOf(std::string_view profile);

// The sound track (0:a:N) a channel plays: among the tracks that are no
// commentary or description (all of them when there are only such), the
// first in the first of `languages` that one has, preferring a default
// track within a language; else the file's default track; else the first.
// 0 when there are no tracks.
int ChooseAudioTrack(const std::vector<MediaStreams::AudioTrack>& tracks, const std::vector<std::string>& languages);

// The sound languages a channel prefers: its own, else the server's
// (settings' audio_languages).
std::vector<std::string> PreferredLanguages(const OutputChoice& choice, const Settings& settings);

// The subtitle track (0:s:N) burned in for `language`: its first track in
// that language that is not only forced lines, else its first forced one;
// -1 for "none" and when the file has none in that language.
int ChooseSubtitleTrack(const std::vector<MediaStreams::SubtitleTrack>& tracks, std::string_view language);

// `streams` as if the chosen sound track were the first (the fields that
// AudioObstacle and OutputShape read).
MediaStreams WithAudioTrack(const MediaStreams& streams, int track);

// The largest gain, up or down, a file's sound is given toward the target:
// a measure far off is more likely a file of near silence than one to be
// made as loud as the rest.
inline constexpr double kMaxGainDb = 20;

// Fills the picture and sound fields of `plan` (and silentAudio, copyAudio,
// maxVideoRate, shape) for the file at `path` of `streams`, played on a
// channel of `choice` whose mode is `mode`. `languages` are the channel's
// preferred sound languages, else the server's. `lufs` is the file's
// measured loudness (nullopt: not yet measured, no gain), `targetLufs` the
// level it is brought to when the channel asks for it. Switches `mode` to
// "transcode" when the file cannot be copied and returns why, in Spanish
// ("vídeo hevc, no se puede copiar a H.264"); nullopt otherwise.
std::optional<std::string> ShapePlan(EncodePlan& plan, std::string& mode, const std::string& path,
                                     const MediaStreams& streams, const OutputChoice& choice,
                                     const std::vector<std::string>& languages, std::optional<double> lufs,
                                     double targetLufs);

// The sound track `track` as the editor shows it: "eng, aac, 2 canales",
// with "comentario" for an aside and its title when it has one.
std::string DescribeAudioTrack(const MediaStreams& streams, int track);

}  // namespace tivel
