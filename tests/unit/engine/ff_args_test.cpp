/*
 * Checks the ffmpeg command line that ffArgs builds from an input path, a mode, an output
 * directory and an EncodePlan, and the helpers that judge what may be copied and how fast to read.
 * Two complete argument lists, one for each mode, serve as the reference. Many tests derive the
 * expected list from them, or from a plainer ffArgs call, by replacing or inserting a few strings,
 * so that an argument that moves or appears elsewhere fails as well. Since ffmpeg applies an
 * option to the next input or output after it, order is checked as strictly as content.
 */
#include "engine/ff_args.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tivel {
namespace {

// The question mark in 0:a:0? makes the sound optional to ffmpeg, so a file without any still
// plays. Other tests count positions in this list: the input path is at index 8 and the video
// codec's value at 14. A change here has to be carried over to them.
const std::vector<std::string> kCopy = {
    "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-protocol_whitelist", "file,pipe", "-i",
    "/media/a b.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "48000",
    "-progress", "pipe:1", "-stats_period", "2", "-f", "hls", "-hls_time", "4",
    "-hls_list_size", "8", "-hls_delete_threshold", "2", "-hls_start_number_source", "epoch_us", "-hls_flags",
    "delete_segments+omit_endlist+temp_file", "-hls_ts_options", "mpegts_flags=+initial_discontinuity",
    "-hls_segment_filename", "/data/streams/7/segment-%d.ts", "/data/streams/7/index.m3u8"};

// Differs from the copy list only in the video codec's options. The scale filter rounds both sides
// down to even numbers, which yuv420p needs in libx264: 853x481 becomes 852x480. Key frames are
// forced every 4 s to match -hls_time, because a segment can only be cut at a key frame.
const std::vector<std::string> kTranscode = {
    "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-protocol_whitelist", "file,pipe", "-i",
    "/media/a b.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "libx264", "-preset", "veryfast", "-threads", "2",
    "-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-force_key_frames",
    "expr:gte(t,n_forced*4)", "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "48000", "-progress", "pipe:1", "-stats_period",
    "2", "-f", "hls", "-hls_time", "4", "-hls_list_size", "8", "-hls_delete_threshold", "2",
    "-hls_start_number_source",
    "epoch_us", "-hls_flags", "delete_segments+omit_endlist+temp_file", "-hls_ts_options",
    "mpegts_flags=+initial_discontinuity", "-hls_segment_filename", "/data/streams/7/segment-%d.ts",
    "/data/streams/7/index.m3u8"};

TEST(FfArgs, OnlyExactTranscodeSelectsReencoding) {
  struct Case {
    const char* mode;
    bool transcode;
  };
  // Anything but the exact word falls back to copying, including the empty string, other capitals
  // and a trailing space.
  static constexpr Case kCases[] = {
      {"transcode", true}, {"copy", false}, {"", false}, {"Transcode", false}, {"TRANSCODE", false}, {"transcode ", false},
  };
  for (const auto& c : kCases) {
    const auto args = ffArgs("/media/a b.mkv", c.mode, "/data/streams/7");
    EXPECT_EQ(args, c.transcode ? kTranscode : kCopy) << "mode '" << c.mode << "'";
  }
  // Pins the references themselves, since later tests express their expectations as these sizes
  // plus or minus a few arguments. The lists differ by ten: one value, copy, gives way to eleven
  // strings.
  EXPECT_EQ(kCopy.size(), 44u);
  EXPECT_EQ(kTranscode.size(), 54u);
}

// Replaces the values after `option` in `args`.
std::vector<std::string> withValue(std::vector<std::string> args, const std::string& option, const std::string& value) {
  // Stops one short of the end, so an option in last place has no value to overwrite. Every
  // occurrence is changed, and a list without the option comes back as it was.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) args[i + 1] = value;
  return args;
}

TEST(FfArgs, PlanDecidesNumberingAndSilentAudio) {
  const std::string kAppend = "delete_segments+append_list+discont_start+omit_endlist+temp_file";
  // Continuing an existing playlist keeps its numbers (no new time base) and
  // marks the new file with a discontinuity; every position stays.
  for (const auto& [mode, fresh] : {std::pair{"copy", kCopy}, std::pair{"transcode", kTranscode}}) {
    // Both replacements leave the length alone, so equality also shows that continuing a list adds
    // no argument and moves none.
    auto want = withValue(withValue(fresh, "-hls_start_number_source", "generic"), "-hls_flags", kAppend);
    EXPECT_EQ(ffArgs("/media/a b.mkv", mode, "/data/streams/7", {.continueList = true}), want) << mode;
  }
  // A file without audio gets one generated silent stereo track, mapped
  // instead of the optional first audio stream, and ends with the video.
  const auto silent = ffArgs("/media/a b.mkv", "copy", "/data/streams/7", {.silentAudio = true});
  // Five more: four for the generated input (-f lavfi -i and its source) and one for -shortest.
  // The map of the sound changes in place. The size is asserted first because the iterator
  // arithmetic below would otherwise run past a shorter list.
  ASSERT_EQ(silent.size(), kCopy.size() + 5);
  // These twelve strings, from index 7 to 18, hold all the differences. What follows index 19 must
  // equal the copy list from index 14, five places earlier.
  const std::vector<std::string> inputs(silent.begin() + 7, silent.begin() + 19);
  EXPECT_EQ(inputs, (std::vector<std::string>{"-i", "/media/a b.mkv", "-f", "lavfi", "-i",
                                              "anullsrc=channel_layout=stereo:sample_rate=48000", "-map", "0:v:0",
                                              "-map", "1:a:0", "-shortest", "-c:v"}));
  EXPECT_EQ(std::vector<std::string>(silent.begin() + 19, silent.end()),
            std::vector<std::string>(kCopy.begin() + 14, kCopy.end()));
}

TEST(FfArgs, OutputShapeChangesOnlyWithTheSoundsRate) {
  const MediaStreams base{.videoCodec = "h264", .pixFmt = "yuv420p", .hasAudio = true, .audioCodec = "aac",
                          .audioProfile = "LC", .audioSampleRate = 44100, .audioChannels = 2};
  const EncodePlan copied{.copyAudio = true};
  const auto copy = OutputShape(base, copied);
  EXPECT_EQ(copy, StreamShape{.audioRate = 44100});

  struct Case {
    const char* name;
    MediaStreams streams;
    EncodePlan plan;
    bool same;  // as the copied `base`
  };
  // Each variant starts from a fresh copy of the base, so a case differs from it only in the field
  // that it names.
  auto with = [&](auto change) {
    MediaStreams s = base;
    change(s);
    return s;
  };
  // Neither the bit rate, the pixel range nor the video codec of the source enters the shape; the
  // sample rate does. Generated silence counts as silence even when the plan also asks to copy the
  // sound, so it does not take the 44100 of the source.
  const Case kCases[] = {
      {"another file of the same sound", with([](MediaStreams& s) { s.videoBitRate = 999; }), copied, true},
      {"full-range pixels", with([](MediaStreams& s) { s.pixFmt = "yuvj420p"; }), copied, true},
      {"video transcoded, sound copied", with([](MediaStreams& s) { s.videoCodec = "hevc"; }), copied, true},
      {"sound encoded to 48 kHz", base, {}, false},
      {"silence generated", with([](MediaStreams& s) { s.hasAudio = false; }), {.silentAudio = true, .copyAudio = true},
       false},
      {"sound copied at 48 kHz", with([](MediaStreams& s) { s.audioSampleRate = 48000; }), copied, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(OutputShape(c.streams, c.plan) == copy, c.same) << c.name;
  // Silence, encoded sound and copied 48 kHz sound are alike.
  const auto silence = OutputShape(base, {.silentAudio = true});
  EXPECT_EQ(OutputShape(base, {}), silence);
  EXPECT_EQ(OutputShape(with([](MediaStreams& s) { s.audioSampleRate = 48000; }), copied), silence);
}

TEST(FfArgs, ReadRateMakesUpForFileChanges) {
  // Only a rate above real time is given, beside -re and before the input.
  const auto faster = ffArgs("/m/a.mkv", "copy", "/d", {.readRate = 1.0526});
  // Indices 4 to 10 run from -re up to the input path. The rate has to stand before -i, as it is
  // an input option and would not act on the reading of this file after it.
  const std::vector<std::string> head(faster.begin() + 4, faster.begin() + 11);
  EXPECT_EQ(head, (std::vector<std::string>{"-re", "-protocol_whitelist", "file,pipe", "-readrate", "1.0526", "-i",
                                            "/m/a.mkv"}));
  EXPECT_EQ(ffArgs("/m/a.mkv", "copy", "/d", {.readRate = 1.0}).size(), kCopy.size());

  struct Case {
    double cost, duration, rate;
  };
  // The rate is the duration divided by the duration less the cost, so that a file which starts
  // late still ends on time: 20 s with 1 s lost gives 20/19. It is held to 1.25, as 9/7 would be
  // about 1.29. The 2 s file gets 1.0 and not the bound, and a zero duration or a cost of zero or
  // less also leaves the pace alone.
  static constexpr Case kCases[] = {
      {0.5, 1800, 1800 / 1799.5}, {1.0, 20, 20.0 / 19}, {2.0, 9, 1.25},  // bounded
      {0.5, 2, 1.0},              {0.0, 60, 1.0},       {0.5, 0, 1.0},   // short or unknown file, no cost
      {-1, 60, 1.0},
  };
  for (const auto& c : kCases) EXPECT_DOUBLE_EQ(CatchUpRate(c.cost, c.duration), c.rate) << c.cost << " " << c.duration;
}

TEST(FfArgs, ABurstIsUnpaced) {
  // Neither -re nor the catch-up rate; a bounded burst ends by -t among the
  // output options, a cut one (copied video) has no end of its own.
  struct Case {
    const char* mode;
    EncodePlan plan;
    std::size_t size;  // what the plain run of the mode has, less -re, plus -t
    bool bounded;
  };
  // Two of the plans carry a catch-up rate to show that a burst drops it. Leaving out -re takes
  // one argument away and -t with its value adds two, hence plus one for a bounded burst and minus
  // one for a cut one. With both fields set, the bound in seconds still gives -t.
  const Case kCases[] = {
      {"transcode", {.readRate = 1.1, .burst = 8}, kTranscode.size() + 1, true},
      {"copy", {.readRate = 1.1, .burstSegments = 2}, kCopy.size() - 1, false},
      {"copy", {.burst = 8, .burstSegments = 2}, kCopy.size() + 1, true},
  };
  for (const auto& c : kCases) {
    const auto a = ffArgs("/m/a.mkv", c.mode, "/d", c.plan);
    EXPECT_EQ(a.size(), c.size) << c.mode;
    EXPECT_EQ(std::ranges::count(a, "-re"), 0) << c.mode;
    EXPECT_EQ(std::ranges::count(a, "-readrate"), 0) << c.mode;
    const auto t = std::ranges::find(a, "-t");
    // Asserted because the value after -t is read next, which needs the option to be there.
    ASSERT_EQ(t != a.end(), c.bounded) << c.mode;
    if (c.bounded) {
      EXPECT_EQ(*(t + 1), "8.000");
      // Placed between the sound codec and the muxer, -t limits the output. In front of -i it
      // would limit the reading of the input instead.
      EXPECT_LT(t - a.begin(), std::ranges::find(a, "-f") - a.begin());
      EXPECT_GT(t - a.begin(), std::ranges::find(a, "-c:a") - a.begin());
    }
  }
}

TEST(FfArgs, ClockOffsetComesJustBeforeTheMuxerOptions) {
  // An output option: after every input, codec choice and the progress
  // options, before "-f hls", the playlist path staying last; microseconds
  // are kept.
  struct Case {
    double offset;
    const char* text;
  };
  static constexpr Case kCases[] = {{8.25, "8.250000"}, {95443.7176889, "95443.717689"}, {0.000001, "0.000001"}};
  const EncodePlan kPlans[] = {{.continueList = true},
                               {.continueList = true, .silentAudio = true},
                               {.continueList = true, .copyAudio = true},
                               {.continueList = true, .maxVideoRate = 800000}};
  for (const std::string mode : {"copy", "transcode"}) {
    for (const auto& plain : kPlans) {
      for (const auto& c : kCases) {
        EncodePlan shifted = plain;
        shifted.clockOffset = c.offset;
        auto want = ffArgs("/m/a.mkv", mode, "/d/7", plain);
        // Looks for the value hls and steps back to its -f. A search for -f itself would stop at
        // the -f lavfi of the plan with generated silence, and the offset would be expected among
        // the inputs.
        want.insert(std::find(want.begin(), want.end(), "hls") - 1, {"-output_ts_offset", c.text});
        EXPECT_EQ(ffArgs("/m/a.mkv", mode, "/d/7", shifted), want) << mode << " " << c.offset;
      }
    }
  }
  // No offset, no argument.
  EXPECT_EQ(ffArgs("/m/a.mkv", "copy", "/d/7", {.clockOffset = 0}).size(), kCopy.size());
}

TEST(FfArgs, ASeekComesJustBeforeTheInput) {
  // An input option: it must precede "-i" so the file is entered at the
  // point rather than decoded from its start and thrown away.
  for (const std::string mode : {"copy", "transcode"}) {
    for (const EncodePlan& plain : {EncodePlan{}, EncodePlan{.silentAudio = true, .readRate = 1.1}}) {
      EncodePlan seeking = plain;
      seeking.seek = 1234.5678;
      auto want = ffArgs("/m/a.mkv", mode, "/d/7", plain);
      // Finds the first -i, which belongs to the media file. With generated silence there is a
      // second one, and a seek placed there would move the silence and leave the file at its
      // start. The position is rounded to milliseconds, 1234.5678 to 1234.568.
      want.insert(std::find(want.begin(), want.end(), "-i"), {"-ss", "1234.568"});
      EXPECT_EQ(ffArgs("/m/a.mkv", mode, "/d/7", seeking), want) << mode;
    }
  }
}

TEST(FfArgs, CopyObstacleNamesWhatCannotBeCopied) {
  struct Case {
    MediaStreams streams;
    std::optional<std::string> obstacle;
  };
  // An empty pixel format is no obstacle, whereas an empty codec is one and is reported as
  // unknown. The full-range yuvj420p counts as copyable, but the 10-bit format does not.
  const Case kCases[] = {
      {{"h264", "yuv420p", true}, std::nullopt},
      {{"h264", "yuvj420p", false}, std::nullopt},
      {{"h264", "", true}, std::nullopt},
      {{"hevc", "yuv420p", true}, "vídeo hevc"},
      {{"mpeg4", "yuv420p", true}, "vídeo mpeg4"},
      {{"", "", true}, "vídeo desconocido"},
      {{"h264", "yuv420p10le", true}, "formato de píxel yuv420p10le"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CopyObstacle(c.streams), c.obstacle) << c.streams.videoCodec;
}

TEST(FfArgs, CutObstacleKeepsCopiedSegmentsToTheTarget) {
  // Adds up the step repeatedly, so the small allowance on the end keeps a last key frame that
  // rounding has pushed just past it.
  const auto every = [](double step, double until, double from = 0) {
    std::vector<double> keys;
    for (double t = from; t <= until + 1e-9; t += step) keys.push_back(t);
    return keys;
  };
  struct Case {
    const char* name;
    std::vector<double> keys;
    double longest;
    std::optional<std::string> obstacle;
  };
  // A cut falls on the first key frame about 4 s or more after the previous cut, not on multiples
  // of 4 from the start. In the uneven case the first cut is at 5, 8.92 is too early, and the next
  // is at 10.88, hence 5.88. In the long gap the cuts are 4, 8 and 18.5, hence 10.5 although the
  // gap itself is 9.3. Up to 6 s passes, 6.6 does not. A single key frame or none gives 0, so no
  // obstacle is reported.
  const Case kCases[] = {
      {"every 2 s", every(2, 30), 4, std::nullopt},
      {"every second, on a clock that starts at 1.4", every(1, 31.4, 1.4), 4, std::nullopt},
      {"every 4 s", every(4, 30), 4, std::nullopt},
      {"every 1.5 s: cut at 4.5", every(1.5, 30), 4.5, std::nullopt},
      // An encoder's 2-s key frames moved by scene changes.
      {"at most 2 s apart, unevenly", {0, 1.96, 3.92, 5, 6.96, 8.92, 10.88}, 5.88, std::nullopt},
      {"every 3 s: cut at 6", every(3, 30), 6, std::nullopt},
      {"every 3.3 s: cut at 6.6", every(3.3, 30), 6.6, "fotogramas clave cada 6,6 s"},
      {"every 250 frames at 30 fps", every(250.0 / 30, 30), 250.0 / 30, "fotogramas clave cada 8,3 s"},
      {"every 10 s", every(10, 30), 10, "fotogramas clave cada 10 s"},
      {"at scene changes, one long gap", {0, 2, 4, 5, 8, 9.2, 18.5, 20}, 10.5, "fotogramas clave cada 10,5 s"},
      {"a key frame a hair early still cuts", {0, 3.9995, 7.999}, 3.9995, std::nullopt},
      {"one key frame only", {0}, 0, std::nullopt},
      {"none found", {}, 0, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_NEAR(LongestCut(c.keys), c.longest, 1e-6) << c.name;
    EXPECT_EQ(CutObstacle(c.keys), c.obstacle) << c.name;
  }
}

TEST(FfArgs, CopiedAudioReplacesTheAudioEncoder) {
  const std::vector<std::string> kEncode = {"-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "48000"};
  // The six encoder arguments become "-c:a copy" in place; all else stays.
  const auto replaced = [&](const std::vector<std::string>& args) {
    // Matches the whole run of eight strings, so the helper also checks that the encoder's options
    // stand together in this order. A failed match is only an EXPECT, since a gtest ASSERT cannot
    // be used in a function that returns a value.
    auto at = std::search(args.begin(), args.end(), kEncode.begin(), kEncode.end());
    EXPECT_NE(at, args.end());
    std::vector<std::string> out(args.begin(), at);
    out.insert(out.end(), {"-c:a", "copy"});
    // Guards the step of eight past the match: without a match it would go beyond the end of the
    // list.
    if (at != args.end()) out.insert(out.end(), at + kEncode.size(), args.end());
    return out;
  };
  for (const auto& [mode, encoded] : {std::pair{"copy", kCopy}, std::pair{"transcode", kTranscode}}) {
    const auto copied = ffArgs("/media/a b.mkv", mode, "/data/streams/7", {.copyAudio = true});
    EXPECT_EQ(copied, replaced(encoded)) << mode;
    EXPECT_EQ(copied.size(), encoded.size() - 6) << mode;
    EXPECT_EQ(copied.back(), "/data/streams/7/index.m3u8");
  }
  // One occurrence only, so the run replaced above cannot be confused with another sound codec
  // option.
  EXPECT_EQ(std::count(kCopy.begin(), kCopy.end(), "-c:a"), 1);
  // Generated silence has nothing to copy: it is encoded whatever the plan.
  EXPECT_EQ(ffArgs("/m/a.mkv", "copy", "/d", {.silentAudio = true, .copyAudio = true}),
            ffArgs("/m/a.mkv", "copy", "/d", {.silentAudio = true}));
}

TEST(FfArgs, TranscodedVideoIsCappedAtItsSourceRate) {
  // The ceiling follows the video encoder's options, with a buffer of twice
  // the rate; copied video ignores it.
  const auto capped = ffArgs("/media/a b.mkv", "transcode", "/data/streams/7", {.maxVideoRate = 4000000});
  auto want = kTranscode;
  // The value of -force_key_frames closes the video encoder's options, so the ceiling goes right
  // after it and before the sound's.
  const auto afterKeys = std::find(want.begin(), want.end(), "expr:gte(t,n_forced*4)") + 1;
  want.insert(afterKeys, {"-maxrate", "4000000", "-bufsize", "8000000"});
  EXPECT_EQ(capped, want);
  EXPECT_EQ(ffArgs("/media/a b.mkv", "copy", "/data/streams/7", {.maxVideoRate = 4000000}), kCopy);
  // A rate of zero stands for no ceiling: neither option is written, rather than a limit of 0.
  EXPECT_EQ(ffArgs("/media/a b.mkv", "transcode", "/data/streams/7", {.maxVideoRate = 0}), kTranscode);
}

TEST(FfArgs, OnlyStereoAacLcAt44Or48KHzIsCopied) {
  // The picture is the same copyable one in each case, so an obstacle can only come from the
  // sound.
  const auto audio = [](std::string codec, std::string profile, int rate, int channels) {
    MediaStreams s{"h264", "yuv420p", true};
    s.audioCodec = std::move(codec);
    s.audioProfile = std::move(profile);
    s.audioSampleRate = rate;
    s.audioChannels = channels;
    return s;
  };
  struct Case {
    MediaStreams streams;
    std::optional<std::string> obstacle;
  };
  // The codec is judged before the rest: mp3 has an empty profile too, yet the answer is mp3 and
  // not an unknown profile. Zero channels or a zero rate mean unknown and prevent the copy. Rates
  // are told in kHz with a decimal comma and no trailing zeros, so 22050 reads 22,05 and 32000
  // reads 32.
  const Case kCases[] = {
      {audio("aac", "LC", 48000, 2), std::nullopt},
      {audio("aac", "LC", 44100, 2), std::nullopt},
      {audio("aac", "HE-AAC", 48000, 2), "HE-AAC"},
      {audio("aac", "HE-AACv2", 44100, 2), "HE-AACv2"},
      {audio("aac", "Main", 48000, 2), "AAC Main"},
      {audio("aac", "", 48000, 2), "perfil AAC desconocido"},
      {audio("aac", "LC", 48000, 1), "mono"},
      {audio("aac", "LC", 48000, 6), "6 canales"},
      {audio("aac", "LC", 48000, 0), "canales desconocidos"},
      {audio("aac", "LC", 32000, 2), "32 kHz"},
      {audio("aac", "LC", 22050, 2), "22,05 kHz"},
      {audio("aac", "LC", 96000, 2), "96 kHz"},
      {audio("aac", "LC", 0, 2), "frecuencia desconocida"},
      {audio("mp3", "", 44100, 2), "mp3"},
      {audio("opus", "", 48000, 2), "opus"},
      {audio("aac_latm", "LC", 48000, 2), "aac_latm"},
      {audio("", "", 0, 0), "códec desconocido"},
      // No sound: the silent track is generated, nothing is re-encoded.
      {MediaStreams{"h264", "yuv420p", false}, std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(AudioObstacle(c.streams), c.obstacle)
        << c.streams.audioCodec << " " << c.streams.audioProfile << " " << c.streams.audioSampleRate << " "
        << c.streams.audioChannels;
}

TEST(FfArgs, InputPassesUnchangedAndOutputPathsAreClean) {
  for (const std::string input : {"/m/it's \"quoted\" $HOME.mp4", "/m/Niño – canción ✓.mkv", "/m/ leading space"}) {
    for (const std::string mode : {"copy", "transcode"}) {
      // The second plan sets its fields by position, so reordering the first members of EncodePlan
      // would change what is tested here.
      for (const EncodePlan& plan : {EncodePlan{}, EncodePlan{true, true}, EncodePlan{.copyAudio = true, .maxVideoRate = 9}}) {
      const auto args = ffArgs(input, mode, "/data//streams/./12/", plan);
      // Arguments are separate strings and no shell reads them, so quotes, a dollar sign or a
      // leading space must arrive untouched. Index 8 holds for these plans because none of them
      // puts a seek or a read rate before the input.
      EXPECT_EQ(args[8], input);
      EXPECT_EQ(args.back(), "/data/streams/12/index.m3u8");
      EXPECT_EQ(args[args.size() - 2], "/data/streams/12/segment-%d.ts");
      }
    }
  }
}

}  // namespace
}  // namespace tivel

namespace tivel {
namespace {

// The value after `option` in `args`; empty when it is not there.
std::string valueOf(const std::vector<std::string>& args, const std::string& option) {
  // Only the first occurrence counts, so for -map this gives the picture's. An option in last
  // place also yields an empty string.
  auto it = std::find(args.begin(), args.end(), option);
  return it != args.end() && it + 1 != args.end() ? it[1] : std::string();
}

TEST(FfArgs, PictureAndSoundFieldsChangeOnlyFiltersMapsAndLevel) {
  // Fits the picture into 1280x720 by its displayed shape, sample aspect included, then pads it
  // with black. A 1440x1080 source with square pixels is narrower than the frame, so the second
  // branch gives a width of 720*1440/1080 = 960 and a height of 720, with 160 columns added on
  // each side. The commas inside the expressions are escaped because a bare one would end the
  // filter.
  const std::string kFit720 =
      "scale=w='if(gte(iw*sar/ih\\,1280/720)\\,1280\\,trunc(720*iw*sar/ih/2)*2)':"
      "h='if(gte(iw*sar/ih\\,1280/720)\\,trunc(1280*ih/(iw*sar)/2)*2\\,720)',setsar=1,pad=1280:720:-1:-1:color=black,"
      "fps=30,format=yuv420p";
  struct Case {
    const char* what;
    EncodePlan plan;
    const char* mode;
    std::string vf;       // -vf, "" when absent
    std::string graph;    // -filter_complex, "" when absent
    std::string videoMap;
    std::string audioMap;
    std::string level;
  };
  // A filter chain with one input goes into -vf; as soon as a second picture is laid over,
  // everything moves to -filter_complex, -vf is gone and the map names the graph's output [v]. The
  // file name is escaped twice, once for the graph and once for the filter's options: the first
  // reading leaves '/m/it'\''s, here.mkv' and the second the plain path. Deinterlacing comes first
  // because scaling would mix the lines of the two fields.
  const Case kCases[] = {
      {"the default transcode", {}, "transcode", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "", "0:v:0", "0:a:0?", ""},
      {"a profile", {.frameWidth = 1280, .frameHeight = 720, .frameRate = 30, .level = "3.1"}, "transcode", kFit720,
       "", "0:v:0", "0:a:0?", "3.1"},
      {"woven fields first", {.deinterlace = true}, "transcode", "bwdif=mode=send_frame,scale=trunc(iw/2)*2:trunc(ih/2)*2",
       "", "0:v:0", "0:a:0?", ""},
      {"the third sound track", {.audioTrack = 2}, "copy", "", "", "0:v:0", "0:a:2?", ""},
      {"text subtitles drawn before fitting", {.deinterlace = true, .subtitleTrack = 1}, "transcode",
       "bwdif=mode=send_frame,subtitles=filename=\\'/m/it\\'\\\\\\'\\'s\\, here.mkv\\':si=1,"
       "scale=trunc(iw/2)*2:trunc(ih/2)*2",
       "", "0:v:0", "0:a:0?", ""},
      {"drawn subtitles laid over", {.subtitleTrack = 0, .subtitlePicture = true}, "transcode", "",
       "[0:v:0]null[base];[base][0:s:0]overlay=eof_action=pass,scale=trunc(iw/2)*2:trunc(ih/2)*2[v]", "[v]", "0:a:0?",
       ""},
      {"subtitles are never drawn on a copy", {.subtitleTrack = 0}, "copy", "", "", "0:v:0", "0:a:0?", ""},
      {"a cover art still, even on a copy channel", {.level = "3.1", .stillCover = 1}, "copy", "",
       "[0:v:1]scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1[cover];"
       "[1:v][cover]overlay=x=(W-w)/2:y=(H-h)/2:eof_action=repeat,format=yuv420p[v]",
       "[v]", "0:a:0?", "3.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto args = ffArgs("/m/it's, here.mkv", c.mode, "/data/streams/7", c.plan);
    EXPECT_EQ(valueOf(args, "-vf"), c.vf);
    EXPECT_EQ(valueOf(args, "-filter_complex"), c.graph);
    EXPECT_EQ(valueOf(args, "-map"), c.videoMap);
    // The second -map is the sound's, so the search resumes one place after the first.
    auto second = std::find(args.begin(), args.end(), "-map");
    second = std::find(second + 1, args.end(), "-map");
    EXPECT_EQ(second != args.end() ? second[1] : "", c.audioMap);
    EXPECT_EQ(valueOf(args, "-level:v"), c.level);
    // Whatever the plan, the output side stays where the scan finds it.
    EXPECT_EQ(args.back(), "/data/streams/7/index.m3u8");
  }
}

TEST(FfArgs, AStillPictureHasItsBackgroundAndEndsWithTheSound) {
  EncodePlan plan{.frameWidth = 1920, .frameHeight = 1080, .frameRate = 30, .level = "4.0"};
  plan.stillTitle = "Rock: a 'live' [1999], 100%";
  const auto args = ffArgs("/m/a.flac", "copy", "/data/streams/7", plan);
  // The background, the second input, at the still rate in the profile's frame.
  auto second = std::find(args.begin(), args.end(), "lavfi");
  // The two entries after lavfi are read next: -i and then the source of the background, hence
  // index 2.
  ASSERT_NE(second, args.end());
  EXPECT_EQ(second[2], "color=c=0x101820:s=1920x1080:r=" + std::to_string(kStillRate));
  // The generated background has no end of its own, so without -shortest the output would go on
  // after the sound.
  EXPECT_NE(std::find(args.begin(), args.end(), "-shortest"), args.end());
  // Encoded although the mode says copy, because a generated picture has no existing stream to
  // copy.
  EXPECT_EQ(valueOf(args, "-c:v"), "libx264");
  // The title cannot end the filter's value, however it is written.
  EXPECT_EQ(valueOf(args, "-filter_complex"),
            std::string("[1:v]drawtext=fontfile=\\'") + kCardFont + "\\':expansion=none:text=\\'Rock: a \\'\\\\\\'\\'live"
            "\\'\\\\\\'\\' \\[1999\\]\\, 100%\\':fontcolor=white:fontsize=77:x=(w-text_w)/2:y=(h-text_h)/2,"
            "format=yuv420p[v]");
}

TEST(FfArgs, ALogoIsOneMoreInputLaidOverWhatWouldHaveGoneOut) {
  // On a file with its own picture: the picture chain, then the logo.
  EncodePlan plan;
  plan.logoFile = "/data/posters/abc.jpg";
  plan.logoHeight = 90;
  auto args = ffArgs("/m/a.mkv", "transcode", "/data/streams/7", plan);
  EXPECT_EQ(valueOf(args, "-vf"), "");
  // The usual chain ends in [pre] instead of [v], and the logo is laid over it. A width of -2
  // keeps the logo's proportions at 90 lines and rounds to an even number. The logo is a single
  // image, so eof_action=repeat keeps it on screen after its only frame.
  EXPECT_EQ(valueOf(args, "-filter_complex"),
            "[0:v:0]scale=trunc(iw/2)*2:trunc(ih/2)*2[pre];[1:v]scale=-2:90,format=rgba,colorchannelmixer=aa=0.8[logo];"
            "[pre][logo]overlay=x=W-w-22:y=22:eof_action=repeat,format=yuv420p[v]");
  EXPECT_EQ(valueOf(args, "-map"), "[v]");
  auto inputs = std::count(args.begin(), args.end(), "-i");
  EXPECT_EQ(inputs, 2);
  // After the generated silence, the logo is the third input.
  plan.silentAudio = true;
  args = ffArgs("/m/a.mkv", "transcode", "/data/streams/7", plan);
  // Inputs are numbered in the order given. The silence takes number 1, so the logo's label must
  // move from 1 to 2, or the graph would ask the silence for a picture.
  EXPECT_NE(valueOf(args, "-filter_complex").find(";[2:v]scale=-2:90"), std::string::npos);
  EXPECT_EQ(std::count(args.begin(), args.end(), "1:a:0"), 1);
  // A copied picture carries no logo.
  args = ffArgs("/m/a.mkv", "copy", "/data/streams/7", plan);
  // The input is left out as well as the overlay, so the file is not even opened for a copy.
  EXPECT_EQ(std::count(args.begin(), args.end(), "/data/posters/abc.jpg"), 0);
  EXPECT_EQ(valueOf(args, "-filter_complex"), "");
}

TEST(FfArgs, AGainIsFollowedByALimiterAndTheSoundEncoded) {
  const auto args = ffArgs("/m/a.mp4", "copy", "/data/streams/7", {.copyAudio = true, .gainDb = -10.4});
  // The limiter comes after the gain so that it acts on the raised or lowered sound. Its level
  // option is disabled because alimiter otherwise adjusts the output level by itself, which would
  // undo part of the gain.
  EXPECT_EQ(valueOf(args, "-af"), "volume=-10.40dB,alimiter=limit=0.891:level=disabled");
  // A filter needs decoded sound, so the gain overrides copyAudio. The picture is not affected and
  // is still copied.
  EXPECT_EQ(valueOf(args, "-c:a"), "aac");
  EXPECT_EQ(valueOf(args, "-c:v"), "copy");
}

}  // namespace
}  // namespace tivel
