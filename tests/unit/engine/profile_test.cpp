/*
 * Checks the decisions taken from a file's stream description before it is encoded: which sound
 * and subtitle track to use, whether the video can be copied, what frame and gain apply, and what
 * a file without video shows. Most tests are tables whose rows start from track() or h264File()
 * and change the one property under test. ShapePlan fills a plan, may rewrite the requested mode
 * in place and returns the reason when it had to. The last test reads a measured loudness out of a
 * text summary, in the same unit ShapePlan takes.
 */
#include "engine/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/loudness.hpp"
#include "engine/probe.hpp"

namespace tivel {
namespace {

using Track = MediaStreams::AudioTrack;
using Subtitle = MediaStreams::SubtitleTrack;

// Every track has the same format, AAC LC in stereo at 48000 Hz, so a choice between tracks can
// rest only on language, flags and position.
Track track(const char* language, bool isDefault = false, bool aside = false) {
  Track t;
  t.codec = "aac";
  t.profile = "LC";
  t.sampleRate = 48000;
  t.channels = 2;
  t.language = language;
  t.isDefault = isDefault;
  t.aside = aside;
  return t;
}

// The languages are tried in the order given, and only when none matches does the default flag
// decide, then position. With an English default and a French track, asking for deu, fra, eng
// gives 1: German is absent and French comes before English, default or not. An empty list also
// gives 0, so that result does not prove there is a track.
TEST(Profile, TheSoundTrackFollowsLanguagesDefaultsAndNeverAnAsideWhileAnotherExists) {
  struct Case {
    const char* what;
    std::vector<Track> tracks;
    std::vector<std::string> languages;
    int want;
  };
  const Case kCases[] = {
      {"no tracks", {}, {"spa"}, 0},
      {"the default, not the first commentary", {track("spa", false, true), track("eng", true), track("fra")}, {}, 1},
      {"the channel's language", {track("spa", false, true), track("eng", true), track("fra")}, {"fra"}, 2},
      {"the first language the file has", {track("eng", true), track("fra")}, {"deu", "fra", "eng"}, 1},
      {"a language only as commentary falls to the default",
       {track("spa", false, true), track("eng", true)}, {"spa"}, 1},
      {"a default within the language wins over its first",
       {track("eng"), track("spa"), track("spa", true)}, {"spa"}, 2},
      {"no default: the first that is no aside", {track("eng", false, true), track("fra"), track("deu")}, {}, 1},
      {"a flagged default commentary is still an aside", {track("eng", true, true), track("eng")}, {}, 1},
      {"only asides: they are all there is", {track("eng", false, true), track("spa", true, true)}, {"eng"}, 0},
      {"only asides, no language asked: the default", {track("eng", false, true), track("spa", true, true)}, {}, 1},
  };
  for (const auto& c : kCases) EXPECT_EQ(ChooseAudioTrack(c.tracks, c.languages), c.want) << c.what;
}

// Titles are recognised in Spanish and in English, accented letters included. A sound layout, a
// language name or an empty title must not turn a normal track into an aside.
TEST(Profile, CommentariesAreKnownByTheirTitlesToo) {
  struct Case {
    const char* title;
    bool aside;
  };
  static constexpr Case kCases[] = {
      {"Comentarios del director", true}, {"Director's Commentary", true}, {"Audio Description", true},
      {"Audiodescripción", true},         {"English 5.1", false},          {"", false},
      {"Castellano", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(AsideByTitle(c.title), c.aside) << c.title;
}

// The result is an index into the whole list, or -1 for no subtitles. Spanish gives 2 because the
// track at 1 is forced. Unlike sound, a language that is not there never falls back to another
// one.
TEST(Profile, SubtitlesOfTheLanguageWithFullLinesBeforeForcedOnes) {
  const auto sub = [](const char* language, bool forced) {
    Subtitle s;
    s.codec = "subrip";
    s.language = language;
    s.forced = forced;
    return s;
  };
  const std::vector<Subtitle> tracks = {sub("eng", false), sub("spa", true), sub("spa", false), sub("fra", true)};
  EXPECT_EQ(ChooseSubtitleTrack(tracks, "none"), -1);
  EXPECT_EQ(ChooseSubtitleTrack(tracks, "spa"), 2);
  EXPECT_EQ(ChooseSubtitleTrack(tracks, "fra"), 3) << "forced lines when they are all the language has";
  EXPECT_EQ(ChooseSubtitleTrack(tracks, "deu"), -1);
  EXPECT_EQ(ChooseSubtitleTrack({}, "spa"), -1);
}

// The baseline is a file whose video can be copied as it stands: progressive H.264 in yuv420p. Its
// sound is described twice, in the audio list and in the single audio members, and both tell of
// the same track.
MediaStreams h264File() {
  MediaStreams s;
  s.videoCodec = "h264";
  s.pixFmt = "yuv420p";
  s.width = 1920;
  s.height = 1080;
  s.fieldOrder = "progressive";
  s.hasAudio = true;
  s.audio = {track("eng", true)};
  s.audioCodec = "aac";
  s.audioProfile = "LC";
  s.audioSampleRate = 48000;
  s.audioChannels = 2;
  s.videoBitRate = 4000000;
  return s;
}

// What each kind of file becomes on each kind of channel.
TEST(Profile, ThePlanOfEachKindOfFile) {
  // mode is what the channel asks for and wantMode what ShapePlan leaves in its place. A width of
  // 0 means the plan sets no frame of its own.
  struct Case {
    const char* what;
    MediaStreams streams;
    const char* mode;
    const char* profile;
    const char* wantMode;
    const char* why;  // "" for none
    int width;        // the plan's frame
    bool deinterlace;
    bool copyAudio;
    bool still;
  };
  // Each variant breaks one condition for copying: field order, rotation, the presence of video,
  // or the codec.
  MediaStreams interlaced = h264File();
  interlaced.fieldOrder = "tt";
  MediaStreams turned = h264File();
  turned.rotation = 90;
  MediaStreams sound = h264File();
  sound.hasVideo = false;
  sound.videoCodec.clear();
  sound.coverArt = 0;
  MediaStreams hevc = h264File();
  hevc.videoCodec = "hevc";
  // The profile sets the frame only when the video is encoded: 720p gives 1280 and 1080p gives
  // 1920, while a copied file keeps 0. On a copy channel the sound is still copied even when the
  // video has to be encoded; a channel that asks for transcoding encodes both.
  const Case kCases[] = {
      {"plain H.264 copies whatever the profile", h264File(), "copy", "720p", "copy", "", 0, false, true, false},
      {"plain H.264 transcoded to the profile", h264File(), "transcode", "720p", "transcode", "", 1280, false, false,
       false},
      {"no profile keeps the file's frame", h264File(), "transcode", "source", "transcode", "", 0, false, false, false},
      {"interlaced on a copy channel", interlaced, "copy", "source", "transcode",
       "entrelazado (tt), no se puede copiar a H.264", 0, true, true, false},
      {"turned on a copy channel", turned, "copy", "1080p", "transcode", "girado 90°, no se puede copiar a H.264", 1920,
       false, true, false},
      {"sound only on a copy channel", sound, "copy", "source", "transcode", "solo sonido, se muestra una imagen fija",
       0, false, true, true},
      {"another codec", hevc, "copy", "720p", "transcode", "vídeo hevc, no se puede copiar a H.264", 1280, false, true,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EncodePlan plan;
    // A fresh string for each row, because ShapePlan writes the final mode back into it.
    std::string mode = c.mode;
    OutputChoice choice;
    choice.Profile = c.profile;
    auto why = ShapePlan(plan, mode, "/m/Álbum/Canción_uno.mp3", c.streams, choice, {}, std::nullopt, kDefaultLoudnessTarget);
    EXPECT_EQ(mode, c.wantMode);
    // No reason at all reads as the empty text of the table.
    EXPECT_EQ(why.value_or(""), c.why);
    EXPECT_EQ(plan.frameWidth, c.width);
    EXPECT_EQ(plan.deinterlace, c.deinterlace);
    EXPECT_EQ(plan.copyAudio, c.copyAudio);
    EXPECT_EQ(plan.Still(), c.still);
  }
}

TEST(Profile, AGainTowardTheTargetOnlyWhereAskedAndMeasured) {
  struct Case {
    const char* what;
    bool loudness;
    std::optional<double> lufs;
    double gain;
  };
  // The gain is the target minus the measured loudness, and the first two rows put the target at
  // -23: -23 + 31.5 = 8.5 and -23 + 12.6 = -10.4. At -70 the same sum would be 47 dB, so the cap
  // applies instead.
  const Case kCases[] = {
      {"a quiet broadcast recording raised", true, -31.5, 8.5},
      {"a loud file lowered", true, -12.6, -10.4},
      {"not measured yet: nothing", true, std::nullopt, 0},
      {"the channel does not ask", false, -12.6, 0},
      {"near silence is not raised without bound", true, -70.0, kMaxGainDb},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EncodePlan plan;
    std::string mode = "copy";
    OutputChoice choice;
    choice.Loudness = c.loudness;
    (void)ShapePlan(plan, mode, "/m/a.mp4", h264File(), choice, {}, c.lufs, kDefaultLoudnessTarget);
    // The gain comes from a floating-point subtraction, so it is compared with a tolerance.
    EXPECT_NEAR(plan.gainDb, c.gain, 1e-9);
    // A changed sound is encoded, never copied.
    EXPECT_EQ(plan.copyAudio, c.gain == 0);
    // shape is dereferenced unchecked, so ShapePlan has to fill it in each of these rows, with or
    // without a gain.
    EXPECT_EQ(plan.shape->audioRate, 48000);
  }
}

TEST(Profile, TheCardIsTitledAfterTheFile) {
  MediaStreams sound = h264File();
  sound.hasVideo = false;
  EncodePlan plan;
  std::string mode = "transcode";
  (void)ShapePlan(plan, mode, "/m/Álbum/Canción_uno.flac", sound, OutputChoice{}, {}, std::nullopt, kDefaultLoudnessTarget);
  // The title is the file name without folder or extension, with the underscore turned into a
  // space.
  EXPECT_EQ(plan.stillTitle, "Canción uno");
  EXPECT_EQ(plan.stillCover, -1);
  EXPECT_EQ(plan.level, "3.1");
}

TEST(Loudness, TheSummaryGivesTheIntegratedLoudness) {
  const std::string summary =
      "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -23.4 LUFS\n"
      "    Threshold: -33.6 LUFS\n\n  Loudness range:\n    LRA:         1.2 LU\n";
  // The figure must come from the "I:" line, not from the threshold (-33.6) or the range (1.2)
  // that follow. A reading of -70.0 is still a number, while "-inf" counts as no measurement, just
  // like text without a summary.
  EXPECT_EQ(ParseLoudnessSummary(summary), -23.4);
  EXPECT_EQ(ParseLoudnessSummary("  Integrated loudness:\n    I:         -70.0 LUFS\n"), -70.0);
  EXPECT_EQ(ParseLoudnessSummary("  Integrated loudness:\n    I:          -inf LUFS\n"), std::nullopt);
  EXPECT_EQ(ParseLoudnessSummary("Input #0, wav, from 'a.wav':\n"), std::nullopt);
  EXPECT_EQ(ParseLoudnessSummary(""), std::nullopt);
}

}  // namespace
}  // namespace tivel
