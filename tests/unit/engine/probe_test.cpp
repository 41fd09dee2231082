#include "engine/probe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_install.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// The prober is the scriptable fake; each case's "media file" is its script.
class ProbeFake : public ::testing::Test {
 protected:
  // The fake is installed inside tmp_, so tmp_ has to be declared before prober_: members are
  // built in declaration order, whatever this list says.
  ProbeFake() : prober_(testing::InstallFake(tmp_ / "bin", "ffprobe")) {}
  // The 20 second default leaves ordinary scripts ample time, so a deadline shows up only where a
  // test passes a shorter one. A default stop_token has no source behind it and never reports a
  // stop.
  Result<double> probe(const std::string& scriptBody, std::chrono::milliseconds limit = 20s,
                       std::stop_token stop = {}) {
    // The counter gives each call its own file (media-1.mkv, media-2.mkv and so on), so a second
    // probe in one test never runs over the script of the first.
    const auto file = tmp_ / ("media-" + std::to_string(++n_) + ".mkv");
    WriteFile(file, scriptBody);
    return Probe(stop, file.string(), prober_, limit);
  }
  TempDir tmp_;
  std::string prober_;
  int n_ = 0;
};

// The duration arrives as JSON text and must come back as a number. A week is 7 * 24 * 3600 =
// 604800 seconds, and that bound itself is accepted; the next test refuses 604800.000001.
TEST_F(ProbeFake, ReadsTheDurationText) {
  auto d = probe(R"(out {"format": {"duration": "12.480000"}})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_DOUBLE_EQ(*d, 12.48);
  // The longest accepted: a week.
  d = probe(R"(out {"format": {"duration": "604800.000000"}})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_DOUBLE_EQ(*d, 604800);
}

TEST_F(ProbeFake, UnusableDurationsAreInvalid) {
  // The cases fall into groups: zero and negative values, text that is no complete number ("12.5s"
  // has a trailing unit), "nan" and "inf", which common number parsers accept, finite values above
  // a week, and answers lacking the field or its parent object. They all have to end in the same
  // message.
  for (const char* out : {
           R"({"format": {"duration": "0.000000"}})",
           R"({"format": {"duration": "-3.5"}})",
           R"({"format": {"duration": "N/A"}})",
           R"({"format": {"duration": ""}})",
           R"({"format": {"duration": "12.5s"}})",
           R"({"format": {"duration": "nan"}})",
           R"({"format": {"duration": "inf"}})",
           R"({"format": {"duration": "4294967295.000000"}})",
           R"({"format": {"duration": "1e300"}})",
           R"({"format": {"duration": "604800.000001"}})",
           R"({"format": {}})",
           R"({"streams": []})",
           R"({})",
       }) {
    auto d = probe(std::string("out ") + out);
    ASSERT_FALSE(d.has_value()) << out;
    EXPECT_EQ(d.error().message, "duración inválida") << out;
  }
}

// Broken output must stay distinguishable from a well-formed answer with a bad duration. The
// wording itself is left open; it only has to differ and not be empty.
TEST_F(ProbeFake, OutputThatIsNotJsonIsAnError) {
  auto d = probe("out duration=12.5");
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message, "duración inválida");
  EXPECT_FALSE(d.error().message.empty());
}

TEST_F(ProbeFake, FailureCarriesTheTrimmedTailOfStandardError) {
  struct Case {
    std::string script;
    std::string message;
  };
  // Blank error output leaves the bare status, without a colon or trailing space. Of 4000 bytes
  // only 1500 reach the message, and death by a signal is named as such instead of being given as
  // an exit status.
  const Case cases[] = {
      {"err  \nerr   moov atom not found  \nexit 1", "exit status 1: moov atom not found"},
      {"exit 2", "exit status 2"},
      {"err   \nexit 2", "exit status 2"},
      {"errbytes 4000\nexit 1", "exit status 1: " + std::string(1500, 'e')},
      {"raise 11", "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    auto d = probe(c.script);
    ASSERT_FALSE(d.has_value()) << c.script;
    EXPECT_EQ(d.error().message, c.message) << c.script;
  }
}

TEST_F(ProbeFake, TimeLimitKillsTheProber) {
  // The script is told to ignore the termination request and then hangs, so a polite signal alone
  // would not end it. The 300 ms limit replaces the default 20 s.
  auto d = probe("ignore-term\nhang", 300ms);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "tiempo de análisis agotado o solicitud cancelada: context deadline exceeded");
}

TEST_F(ProbeFake, CallerCancellationKillsTheProber) {
  std::stop_source caller;
  // The stop comes after 200 ms, long before the 20 s limit, so the ending "context canceled" can
  // only come from the caller. The thread is declared after the stop source it refers to, and a
  // jthread joins when destroyed, so the source outlives it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    caller.request_stop();
  });
  auto d = probe("hang", 20s, caller.get_token());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "tiempo de análisis agotado o solicitud cancelada: context canceled");

  // Already cancelled before the start: the same message.
  auto again = probe("hang", 20s, caller.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "tiempo de análisis agotado o solicitud cancelada: context canceled");
}

// What ProbeStreams reads from the prober's JSON answer, as ffprobe writes
// it (rates and sample rates as text, channels as a number).
TEST_F(ProbeFake, StreamsTellCodecsAudioAndVideoRate) {
  // Does for ProbeStreams what probe() does for Probe, drawing on the same file counter.
  const auto streams = [this](const std::string& json) {
    const auto file = tmp_ / ("media-" + std::to_string(++n_) + ".mp4");
    WriteFile(file, "out " + json);
    return ProbeStreams({}, file.string(), prober_);
  };
  struct Case {
    const char* json;
    // Filled by position, so the rows depend on the member order of MediaStreams: video codec,
    // pixel format, hasAudio, audio codec, profile, sample rate, channels, video bit rate.
    MediaStreams want;
  };
  // In the Matroska row the video's rate is 2128000 - 128000 = 2000000; the opus track states no
  // rate, so nothing is taken off for it. In the row after it, an audio stream with an empty
  // sample rate and -1 channels still counts as sound, with both figures at 0.
  const Case kCases[] = {
      // MP4: every stream has its rate; the first audio stream is described,
      // a commentary track after it changes nothing.
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "pix_fmt": "yuv420p", "bit_rate": "3998000"},)"
       R"( {"codec_type": "audio", "codec_name": "aac", "profile": "LC", "sample_rate": "48000", "channels": 2,)"
       R"( "bit_rate": "128000"}, {"codec_type": "audio", "codec_name": "ac3", "sample_rate": "48000", "channels": 6,)"
       R"( "bit_rate": "384000"}], "format": {"bit_rate": "4600000"}})",
       {"h264", "yuv420p", true, "aac", "LC", 48000, 2, 3998000}},
      // Matroska: no rate per stream, the file's stands for the video's, less
      // the sound whose rate is known.
      {R"({"streams": [{"codec_type": "audio", "codec_name": "mp3", "sample_rate": "44100", "channels": 1,)"
       R"( "bit_rate": "128000"}, {"codec_type": "video", "codec_name": "hevc", "pix_fmt": "yuv420p"},)"
       R"( {"codec_type": "audio", "codec_name": "opus", "sample_rate": "48000", "channels": 2}],)"
       R"( "format": {"bit_rate": "2128000"}})",
       {"hevc", "yuv420p", true, "mp3", "", 44100, 1, 2000000}},
      // Nothing usable about rates or sound: zeros, not guesses.
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "bit_rate": "N/A"},)"
       R"( {"codec_type": "audio", "sample_rate": "", "channels": -1}], "format": {"bit_rate": "N/A"}})",
       {"h264", "", true, "", "", 0, 0, 0}},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "pix_fmt": "yuv420p"}]})",
       {"h264", "yuv420p", false, "", "", 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    auto got = streams(c.json);
    // Stops the test here on an error, because the checks below dereference the result.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->videoCodec, c.want.videoCodec) << c.json;
    EXPECT_EQ(got->pixFmt, c.want.pixFmt) << c.json;
    EXPECT_EQ(got->hasAudio, c.want.hasAudio) << c.json;
    EXPECT_EQ(got->audioCodec, c.want.audioCodec) << c.json;
    EXPECT_EQ(got->audioProfile, c.want.audioProfile) << c.json;
    EXPECT_EQ(got->audioSampleRate, c.want.audioSampleRate) << c.json;
    EXPECT_EQ(got->audioChannels, c.want.audioChannels) << c.json;
    EXPECT_EQ(got->videoBitRate, c.want.videoBitRate) << c.json;
  }
  // Sound alone is a file to play (as a still picture); nothing at all is
  // not.
  auto sound = streams(R"({"streams": [{"codec_type": "audio", "codec_name": "aac"}]})");
  ASSERT_TRUE(sound.has_value()) << sound.error().message;
  EXPECT_FALSE(sound->hasVideo);
  EXPECT_TRUE(sound->hasAudio);
  auto none = streams(R"({"streams": [{"codec_type": "data", "codec_name": "bin_data"}]})");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "sin pistas de vídeo ni de sonido");
}

// A file with many streams describes itself at length: the answer is read
// whole, not its tail, up to a bound past which it is refused.
TEST_F(ProbeFake, LongAnswersAreReadWholeAndHugeOnesRefused) {
  // The video stream comes first and the subtitles after it, so a reader that kept only the end of
  // the answer would lose the very entry checked below.
  std::string json = R"({"streams": [{"codec_type": "video", "codec_name": "mpeg4", "pix_fmt": "yuv420p"})";
  for (int i = 0; i < 100; ++i)
    json += R"(, {"codec_type": "subtitle", "codec_name": "subrip", "tags": {"language": "spa", "title": "pista )" +
            std::to_string(i) + R"("}})";
  json += "]}";
  // Guards the premise: 100 subtitle entries of about 100 bytes each make roughly 10 KB.
  ASSERT_GT(json.size(), 8192u);
  const auto file = tmp_ / "many.mkv";
  WriteFile(file, "out " + json);
  auto many = ProbeStreams({}, file.string(), prober_);
  ASSERT_TRUE(many.has_value()) << many.error().message;
  EXPECT_EQ(many->videoCodec, "mpeg4");

  // Trailing blanks leave the JSON valid, so size is the only ground for refusal: 1100000 bytes
  // exceed 1 MiB, which is 1048576.
  WriteFile(tmp_ / "huge.mkv", "out " + json + std::string(1100000, ' ') + "\n");
  auto huge = ProbeStreams({}, (tmp_ / "huge.mkv").string(), prober_);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "respuesta del analizador demasiado grande (más de 1 MiB)");
}

TEST_F(ProbeFake, MissingProberIsAnError) {
  // The media file exists, though empty, so the prober is the only thing missing and the error
  // must carry the prober's path.
  WriteFile(tmp_ / "x.mkv", "");
  auto d = Probe({}, (tmp_ / "x.mkv").string(), (tmp_ / "nowhere/ffprobe").string());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, (tmp_ / "nowhere/ffprobe").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tivel
