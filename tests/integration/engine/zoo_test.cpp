// A small zoo of the files home servers hold, made by FFmpeg's own encoders
// at test time: each is probed by the real prober, planned for a channel,
// played by the real encoder into HLS, and what came out is read back with
// the real prober and filters: size, pixel shape, rate, pixel format, level,
// sound layout, which sound track (by its tone), combing, the turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>

#include "engine/ff_args.hpp"
#include "engine/loudness.hpp"
#include "engine/probe.hpp"
#include "engine/profile.hpp"
#include "store/store.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;

class Zoo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // MPEG-2 576i, top field first, as a broadcast recording.
    make({"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=50", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
          "-vf", "interlace", "-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-b:v", "4M", "-c:a", "mp2",
          clip("recording.ts")});
    // H.264 1080i-style interlacing (here 576i, fields top first) that a
    // copy could pass on, if browsers wove fields.
    make({"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=50", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
          "-vf", "interlace", "-c:v", "libx264", "-preset", "ultrafast", "-flags", "+ildct+ilme", "-x264opts", "tff=1",
          "-pix_fmt", "yuv420p", "-c:a", "aac", clip("interlaced.mkv")});
    // A phone's video: landscape pixels with a 90° turn in its display
    // matrix (written by a copy, which keeps it).
    make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip("unturned.mp4")});
    make({"-i", clip("unturned.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", clip("phone.mp4")});
    // Three sound tracks: a Spanish commentary first, English flagged
    // default, French; each a tone of its own.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=300", "-f",
          "lavfi", "-i", "sine=frequency=600", "-f", "lavfi", "-i", "sine=frequency=900", "-t", "2", "-map", "0",
          "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
          "-c:a", "aac", "-metadata:s:a:0", "language=spa", "-metadata:s:a:0", "title=Comentarios del director",
          "-disposition:a:0", "comment", "-metadata:s:a:1", "language=eng", "-disposition:a:1", "default",
          "-metadata:s:a:2", "language=fra", "-disposition:a:2", "0", clip("languages.mkv")});
    // Sound only: an MP3 with cover art, and a FLAC with nothing but sound.
    make({"-f", "lavfi", "-i", "testsrc2=size=300x300:rate=1", "-frames:v", "1", clip("cover.png")});
    make({"-f", "lavfi", "-i", "sine=frequency=500", "-i", clip("cover.png"), "-t", "2", "-map", "0", "-map", "1",
          "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic", clip("song.mp3")});
    make({"-f", "lavfi", "-i", "sine=frequency=700", "-t", "2", "-c:a", "flac", clip("Bare_song, it's [live].flac")});
    // Sound far apart in loudness: a quiet recording and a loud one.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
          "sine=frequency=440,volume=-16dB", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-ac", "2", clip("quiet.mp4")});
    make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
          "sine=frequency=440,volume=12dB", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-ac", "2", clip("loud.mp4")});
    // Anamorphic PAL widescreen: 720x576 pixels shown 16:9.
    make({"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
          "-vf", "setsar=64/45", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
          clip("anamorphic.mp4")});
    // Variable frame rate: twenty frames at 30 per second, then 10.
    make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30,setpts='if(lt(N,20),N/30,(N-20)/10+20/30)/TB'", "-f",
          "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", "-fps_mode", "vfr", "-c:a", "aac", clip("variable.mp4")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string clip(const std::string& name) { return (dir_->path() / name).string(); }
  static void make(std::vector<std::string> args) {
    args.insert(args.begin(), {kEncoderPath, "-hide_banner", "-loglevel", "error", "-y"});
    auto r = RunProcess(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // What came out of one file on one channel.
  struct Played {
    std::string mode;               // after the plan
    std::optional<std::string> why;  // why a copy channel transcoded it
    EncodePlan plan;
    fs::path out;                   // the stream directory
    std::string log;
  };

  Played play(const std::string& name, std::string mode, const OutputChoice& choice,
              std::optional<double> lufs = std::nullopt) {
    Played p;
    auto streams = ProbeStreams({}, clip(name), kProbePath);
    EXPECT_TRUE(streams) << name << ": " << (streams ? "" : streams.error().message);
    if (!streams) return p;
    p.why = ShapePlan(p.plan, mode, clip(name), *streams, choice, choice.Languages, lufs, kDefaultLoudnessTarget);
    p.mode = mode;
    p.out = out_ / (name + "-" + mode + "-" + choice.Profile);
    // A fresh directory: nothing of an earlier run of the same file is read.
    fs::remove_all(p.out);
    fs::create_directories(p.out);
    std::vector<std::string> argv = ffArgs(clip(name), mode, p.out.string(), p.plan);
    argv.insert(argv.begin(), kEncoderPath);
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    p.log = r.err;
    return p;
  }

  // The stream directory's playlist as a finished one: a live playlist
  // without an end keeps a reader waiting for more.
  static std::string finished(const fs::path& out) {
    const fs::path done = out / "done.m3u8";
    if (!fs::exists(done)) {
      std::ifstream in(out / "index.m3u8");
      std::ofstream to(done);
      to << in.rdbuf() << "\n#EXT-X-ENDLIST\n";
    }
    return done.string();
  }

  // The first video and audio streams of a stream directory as the prober
  // reads its playlist.
  static nlohmann::json streamsOf(const fs::path& out) {
    auto r = RunProcess({kProbePath, "-v", "error", "-show_entries",
                         "stream=codec_type,width,height,sample_aspect_ratio,r_frame_rate,avg_frame_rate,pix_fmt,"
                         "level,profile,channels,sample_rate:stream_side_data=rotation",
                         "-of", "json", finished(out)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto doc = json::ParseStrict(r.out);
    EXPECT_TRUE(doc) << r.out;
    nlohmann::json found = nlohmann::json::object();
    if (!doc) return found;
    for (const auto& st : (*doc)["streams"]) {
      const std::string type = st.value("codec_type", "");
      if (!found.contains(type)) found[type] = st;
    }
    return found;
  }

  // Which of `tones` (Hz) the sound of a stream directory carries: the one
  // whose narrow band holds the most energy.
  static int toneOf(const fs::path& out, std::initializer_list<int> tones) {
    int best = 0;
    double loudest = -1e9;
    for (int tone : tones) {
      auto r = RunProcess({kEncoderPath, "-hide_banner", "-nostdin", "-i", finished(out), "-map",
                           "0:a:0", "-af", "bandpass=f=" + std::to_string(tone) + ":width_type=h:w=40,volumedetect",
                           "-f", "null", "-"});
      std::smatch m;
      if (!std::regex_search(r.err, m, std::regex("mean_volume: (-?[0-9.]+) dB"))) continue;
      const double db = std::stod(m[1]);
      if (db > loudest) {
        loudest = db;
        best = tone;
      }
    }
    return best;
  }

  // Frames idet takes as interlaced against all it judged.
  static double combedShare(const fs::path& out) {
    auto r = RunProcess({kEncoderPath, "-hide_banner", "-nostdin", "-i", finished(out), "-map",
                         "0:v:0", "-vf", "idet", "-f", "null", "-"});
    std::smatch m;
    if (!std::regex_search(r.err, m,
                           std::regex("Multi frame detection: TFF: *([0-9]+) BFF: *([0-9]+) Progressive: *([0-9]+)")))
      return 1;
    const double tff = std::stod(m[1]), bff = std::stod(m[2]), prog = std::stod(m[3]);
    return tff + bff + prog > 0 ? (tff + bff) / (tff + bff + prog) : 1;
  }

  static TempDir* dir_;
  TempDir outDir_;
  fs::path out_ = outDir_.path();
};

TempDir* Zoo::dir_ = nullptr;

// The integrated loudness of what an encoder wrote.
double loudnessOf(const std::string& playlist) {
  auto lufs = MeasureLoudness({}, playlist, 0);
  EXPECT_TRUE(lufs) << (lufs ? "" : lufs.error().message);
  return lufs.value_or(0);
}

OutputChoice profile(const char* name, std::vector<std::string> languages = {}) {
  OutputChoice c;
  c.Profile = name;
  c.Languages = std::move(languages);
  return c;
}

// Every file on a 720p channel, copy or transcode, comes out in one frame,
// rate and sound layout: what players need to play a mixed channel without
// a change.
TEST_F(Zoo, AProfileMakesEveryFileOneFrameRateAndSound) {
  struct Case {
    const char* file;
    const char* mode;
  };
  const Case kCases[] = {
      {"recording.ts", "copy"},   {"recording.ts", "transcode"}, {"phone.mp4", "copy"},
      {"languages.mkv", "transcode"}, {"song.mp3", "copy"},       {"Bare_song, it's [live].flac", "transcode"},
      {"anamorphic.mp4", "transcode"}, {"variable.mp4", "transcode"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.mode);
    auto played = play(c.file, c.mode, profile("720p"));
    EXPECT_EQ(played.mode, "transcode");
    auto s = streamsOf(played.out);
    ASSERT_TRUE(s.contains("video") && s.contains("audio")) << s.dump();
    EXPECT_EQ(s["video"].value("width", 0), 1280);
    EXPECT_EQ(s["video"].value("height", 0), 720);
    EXPECT_EQ(s["video"].value("sample_aspect_ratio", ""), "1:1");
    EXPECT_EQ(s["video"].value("pix_fmt", ""), "yuv420p");
    EXPECT_EQ(s["video"].value("level", 0), 31);
    EXPECT_EQ(s["audio"].value("channels", 0), 2);
    EXPECT_EQ(s["audio"].value("sample_rate", ""), "48000");
    // Files with a moving picture play at the profile's constant rate; a
    // still picture at its own low one.
    const bool still = std::string(c.file).find("song") != std::string::npos;
    EXPECT_EQ(s["video"].value("r_frame_rate", ""), still ? std::to_string(kStillRate) + "/1" : "30/1");
  }
}

// The mends every channel gets, whatever its profile: interlaced fields
// woven, a turned video turned (a copy channel transcodes it and says why),
// pixels made square.
TEST_F(Zoo, FieldsAreWovenTurnsAppliedAndCopyChannelsSayWhy) {
  auto interlaced = play("interlaced.mkv", "copy", profile("source"));
  EXPECT_EQ(interlaced.mode, "transcode");
  EXPECT_EQ(interlaced.why.value_or(""), "entrelazado (tb), no se puede copiar a H.264");
  EXPECT_LT(combedShare(interlaced.out), 0.1) << "woven fields leave no combs";
  auto recording = play("recording.ts", "copy", profile("source"));
  EXPECT_EQ(recording.why.value_or(""), "vídeo mpeg2video, no se puede copiar a H.264");
  EXPECT_LT(combedShare(recording.out), 0.1);
  auto recording720 = play("recording.ts", "transcode", profile("720p"));
  EXPECT_LT(combedShare(recording720.out), 0.1);

  auto phone = play("phone.mp4", "copy", profile("source"));
  EXPECT_EQ(phone.mode, "transcode");
  EXPECT_EQ(phone.why.value_or(""), "girado 90°, no se puede copiar a H.264");
  auto s = streamsOf(phone.out);
  // Turned upright: the picture stands, and no turn is left to lose.
  EXPECT_EQ(s["video"].value("width", 0), 360);
  EXPECT_EQ(s["video"].value("height", 0), 640);

  auto anamorphic = play("anamorphic.mp4", "transcode", profile("1080p"));
  s = streamsOf(anamorphic.out);
  EXPECT_EQ(s["video"].value("width", 0), 1920);
  EXPECT_EQ(s["video"].value("height", 0), 1080);
  EXPECT_EQ(s["video"].value("sample_aspect_ratio", ""), "1:1");
  EXPECT_EQ(s["video"].value("level", 0), 40);

  // A file a copy can pass on is still copied, its picture untouched.
  auto plain = play("unturned.mp4", "copy", profile("720p"));
  EXPECT_EQ(plain.mode, "copy");
  EXPECT_FALSE(plain.why);
  s = streamsOf(plain.out);
  EXPECT_EQ(s["video"].value("width", 0), 640);
}

// The channel's poster on the corner of every transcoded picture, a still
// one included: the corner takes the poster's colour.
TEST_F(Zoo, TheLogoSitsOnTheCornerOfTheTranscodedPicture) {
  make({"-f", "lavfi", "-i", "color=c=red:s=200x300", "-frames:v", "1", clip("poster.png")});
  // The red of a small area near the top right corner of the first frame.
  const auto cornerRed = [](const fs::path& out) {
    auto r = RunProcess({kEncoderPath, "-hide_banner", "-nostdin", "-loglevel", "error", "-i", finished(out),
                         "-frames:v", "1", "-vf", "crop=iw/40:ih/20:iw-iw/16:ih/16,scale=1:1", "-pix_fmt", "rgb24",
                         "-f", "rawvideo", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.size() == 3 ? static_cast<unsigned char>(r.out[0]) - static_cast<unsigned char>(r.out[1]) : 0;
  };
  OutputChoice withLogo = profile("720p");
  withLogo.Logo = true;
  withLogo.PosterFile = clip("poster.png");
  for (const char* file : {"anamorphic.mp4", "song.mp3"}) {
    SCOPED_TRACE(file);
    auto marked = play(file, "transcode", withLogo);
    EXPECT_EQ(marked.plan.logoHeight, 90);
    EXPECT_GT(cornerRed(marked.out), 100) << "the poster is there";
    std::filesystem::remove_all(marked.out);
    auto plain = play(file, "transcode", profile("720p"));
    EXPECT_LT(cornerRed(plain.out), 100) << "and only with the logo asked for";
    std::filesystem::remove_all(plain.out);
  }
}

// Subtitles of the channel's language burned into the transcoded picture:
// text drawn by the subtitles filter, from the file the encoder reads.
TEST_F(Zoo, SubtitlesOfTheChosenLanguageAreBurnedIn) {
  {
    std::ofstream srt(dir_->path() / "lines.srt");
    srt << "1\n00:00:00,000 --> 00:00:03,000\nUNA LÍNEA BIEN VISIBLE\n";
  }
  make({"-f", "lavfi", "-i", "color=c=black:s=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-i",
        clip("lines.srt"), "-t", "2", "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset",
        "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "srt", "-metadata:s:s:0", "language=spa",
        clip("subtitled.mkv")});
  // The brightest the lower third of the first second's frame gets.
  const auto lowerLight = [](const fs::path& out) {
    auto r = RunProcess({kEncoderPath, "-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "0.5", "-i",
                         finished(out), "-frames:v", "1", "-vf", "crop=iw:ih/3:0:ih*2/3,format=gray", "-f", "rawvideo",
                         "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    int most = 0;
    for (char ch : r.out) most = std::max(most, static_cast<int>(static_cast<unsigned char>(ch)));
    return most;
  };
  OutputChoice spanish = profile("720p");
  spanish.Subtitles = "spa";
  auto burned = play("subtitled.mkv", "transcode", spanish);
  EXPECT_EQ(burned.plan.subtitleTrack, 0);
  EXPECT_GT(lowerLight(burned.out), 150) << "the line is drawn";
  OutputChoice french = profile("720p");
  french.Subtitles = "fra";
  auto none = play("subtitled.mkv", "transcode", french);
  EXPECT_EQ(none.plan.subtitleTrack, -1) << "the file has no French subtitles";
  EXPECT_LT(lowerLight(none.out), 60);
}

// The sound track: the channel's language first, never a commentary while
// another exists, else the file's default.
TEST_F(Zoo, TheSoundTrackFollowsLanguagesAndSkipsTheCommentary) {
  struct Case {
    std::vector<std::string> languages;
    int tone;
  };
  const Case kCases[] = {
      {{}, 600},                // the default (English), not the first (the commentary)
      {{"fra"}, 900},           // the channel's language
      {{"deu", "fra"}, 900},    // the first of its languages the file has
      {{"spa"}, 600},           // Spanish is only the commentary: the default instead
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.languages));
    auto played = play("languages.mkv", "copy", profile("source", c.languages));
    EXPECT_EQ(toneOf(played.out, {300, 600, 900}), c.tone);
    std::filesystem::remove_all(played.out);
  }
}

// A file with only sound plays as a still picture (its cover, or a card
// with its title), never its cover as a video stream that fails.
TEST_F(Zoo, SoundOnlyFilesPlayAsAStillPicture) {
  for (const char* file : {"song.mp3", "Bare_song, it's [live].flac"}) {
    SCOPED_TRACE(file);
    auto played = play(file, "copy", profile("source"));
    EXPECT_EQ(played.mode, "transcode");
    EXPECT_EQ(played.why.value_or(""), "solo sonido, se muestra una imagen fija");
    auto s = streamsOf(played.out);
    EXPECT_EQ(s["video"].value("width", 0), 1280);
    EXPECT_EQ(s["video"].value("height", 0), 720);
    EXPECT_EQ(s["video"].value("r_frame_rate", ""), std::to_string(kStillRate) + "/1");
    EXPECT_EQ(toneOf(played.out, {500, 700}), std::string(file) == "song.mp3" ? 500 : 700);
  }
  EXPECT_GE(play("song.mp3", "transcode", profile("source")).plan.stillCover, 0);
  EXPECT_EQ(play("Bare_song, it's [live].flac", "transcode", profile("source")).plan.stillTitle, "Bare song, it's [live]");
}

// A channel that evens its sound measures each file once, in the
// background, and then plays each at the target: the jump between two
// files far apart in loudness shrinks to next to nothing, copy or not.
TEST_F(Zoo, MeasuredFilesPlayAtTheTargetLoudness) {
  auto store = Store::Open((outDir_ / "data").string());
  ASSERT_TRUE(store) << store.error().message;
  LoudnessMeter meter(**store, dir_->path().string(), kEncoderPath);
  EXPECT_EQ(meter.Lookup(clip("quiet.mp4"), 0), std::nullopt) << "not measured yet: put in line";
  EXPECT_EQ(meter.Lookup(clip("loud.mp4"), 0), std::nullopt);
  ASSERT_TRUE(meter.Idle(std::chrono::seconds(60)));
  const auto quiet = meter.Lookup(clip("quiet.mp4"), 0);
  const auto loud = meter.Lookup(clip("loud.mp4"), 0);
  ASSERT_TRUE(quiet && loud);
  EXPECT_GT(*loud - *quiet, 20) << "the files are far apart";
  EXPECT_EQ(MeasuredLoudness(**store, clip("quiet.mp4")), quiet) << "kept in the store";

  OutputChoice even = profile("source");
  even.Loudness = true;
  for (const char* mode : {"copy", "transcode"}) {
    SCOPED_TRACE(mode);
    auto a = play("quiet.mp4", mode, even, quiet);
    auto b = play("loud.mp4", mode, even, loud);
    const double outQuiet = loudnessOf(finished(a.out)), outLoud = loudnessOf(finished(b.out));
    EXPECT_NEAR(outQuiet, kDefaultLoudnessTarget, 1.0);
    EXPECT_NEAR(outLoud, kDefaultLoudnessTarget, 1.0);
    EXPECT_LT(std::abs(outLoud - outQuiet), 1.0) << "the jump between the two files";
    std::filesystem::remove_all(a.out);
    std::filesystem::remove_all(b.out);
  }
}

}  // namespace
}  // namespace tivel::testing
