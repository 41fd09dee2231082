// The engine with the real FFmpeg and FFprobe on clips generated at test
// time: a channel must loop across files into one rolling HLS playlist
// without freezing, and a leftover encoder must be found and killed.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ranges>
#include <set>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "engine/burst.hpp"
#include "engine/encoder_check.hpp"
#include "engine/ff_args.hpp"
#include "engine/hls_watch.hpp"
#include "engine/joins.hpp"
#include "engine/ownership.hpp"
#include "engine/probe.hpp"
#include "engine/stream_clock.hpp"
#include "engine/stream_dir.hpp"
#include "engine_fixture.hpp"
#include "support/run_process.hpp"
#include "support/wait_for.hpp"
#include "sys/process.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ManagerFFmpeg : public EngineFixture {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir();
    // 7 s with a key frame every second and sound; 3 s without sound.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=7", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=7", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-shortest", clip("long clip.mp4")});
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=3", "-c:v", "libx264", "-preset",
          "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-an", clip("short.mp4")});
    // 4 s of another size and frame rate, with B-frames and stereo AAC at
    // 44.1 kHz (which copy mode copies).
    make({"-f", "lavfi", "-i", "testsrc2=size=480x270:rate=30:duration=4", "-f", "lavfi", "-i",
          "sine=frequency=550:sample_rate=44100:duration=4", "-c:v", "libx264", "-preset", "veryfast", "-g", "30",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-shortest", clip("wide.mp4")});
    // HEVC video with MP3 sound in Matroska: nothing a copy can pass on.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=5", "-f", "lavfi", "-i",
          "sine=frequency=330:duration=5:sample_rate=44100", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
          "log-level=error", "-c:a", "libmp3lame", "-shortest", clip("hevc.mkv")});
    // 5 s each with sound a copy-mode channel can pass on (stereo AAC-LC at
    // 44.1 kHz, a rate the engine never encodes to) and sound it cannot
    // (stereo MP3 at 44.1 kHz, encoded at 48 kHz).
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=5", "-f", "lavfi", "-i",
          "sine=frequency=523:duration=5:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "64k", "-shortest", clip("stereo aac.mp4")});
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=5", "-f", "lavfi", "-i",
          "sine=frequency=660:duration=5:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
          "-pix_fmt", "yuv420p", "-c:a", "libmp3lame", "-ac", "2", "-shortest", clip("stereo mp3.mkv")});
    // 14 s with key frames 10 s apart, as many encoders write them.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=14", "-f", "lavfi", "-i",
          "sine=frequency=494:duration=14", "-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-shortest", clip("sparse keys.mp4")});
    // 30 s with a key frame every second: long enough to be entered midway.
    make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=30", "-f", "lavfi", "-i",
          "sine=frequency=392:duration=30", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-shortest", clip("half minute.mp4")});
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  static std::string clip(const std::string& name) { return (clips_->path() / name).string(); }
  static void make(std::vector<std::string> args) {
    args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
    auto p = sys::ChildProcess::Spawn(kEncoderPath, args, {});
    ASSERT_TRUE(p.has_value()) << p.error().message;
    auto r = (*p)->Wait();
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kEncoderPath)) << "the real FFmpeg is required";
    // Every encoder's arguments are kept: they show what the engine asked.
    SetUpEngine(2, 6, kEncoderPath, [this](EngineOptions& o) { o.factory = recordingFactory(); });
    if (HasFatalFailure()) return;
    for (const char* name :
         {"long clip.mp4", "short.mp4", "hevc.mkv", "stereo aac.mp4", "stereo mp3.mkv", "wide.mp4", "half minute.mp4",
          "sparse keys.mp4"})
      fs::copy_file(clip(name), media_ + "/" + name);
  }

  // Starts encoders as usual and keeps their arguments in started_.
  ProcessFactory recordingFactory() {
    return [this, start = DefaultProcessFactory()](std::stop_token stop, const std::string& program,
                                                   const std::vector<std::string>& args, sys::OutputSink stderrSink) {
      {
        // A file handed over as a descriptor is kept under the name of the
        // file that descriptor has open.
        std::vector<std::string> named = args;
        for (auto& a : named) {
          std::error_code ec;
          if (a.starts_with("/dev/fd/")) {
            if (auto target = fs::read_symlink(a, ec); !ec) a = target.string();
          }
        }
        std::lock_guard lk(startedMu_);
        started_.push_back(std::move(named));
      }
      return start(stop, program, args, std::move(stderrSink));
    };
  }

  // The arguments of every encoder started for `input` so far.
  std::vector<std::vector<std::string>> startedFor(const std::string& input) {
    std::lock_guard lk(startedMu_);
    std::vector<std::vector<std::string>> found;
    for (const auto& args : started_)
      if (auto i = std::find(args.begin(), args.end(), "-i"); i != args.end() && i + 1 != args.end() && i[1] == input)
        found.push_back(args);
    return found;
  }

  void PlaysOnOneClock(const std::string& mode);

  // A clock channel "Reloj" of `files`, each with its probed duration,
  // saved (another `playout` and `mode` when given).
  Channel clockChannel(const std::vector<std::string>& files, const std::string& playout = "clock",
                       const std::string& mode = "copy") {
    Channel c;
    c.Name = "Reloj";
    c.Playout = playout;
    c.Mode = mode;
    for (const auto& f : files) {
      auto d = Probe({}, f);
      if (!d) ADD_FAILURE() << f << ": " << d.error().message;
      c.Videos.push_back(Video{0, f, d.value_or(0), 0, 0, false});
    }
    if (auto saved = store_->SaveChannel(c); !saved) ADD_FAILURE() << saved.error().message;
    return c;
  }

  static inline TempDir* clips_ = nullptr;
  std::mutex startedMu_;  // guards started_
  std::vector<std::vector<std::string>> started_;
};

std::vector<long long> segmentNumbers(const std::string& playlist) {
  std::vector<long long> numbers;
  const std::string_view prefix = "segment-";
  for (size_t at = 0; (at = playlist.find(prefix, at)) != std::string::npos;) {
    at += prefix.size();
    const size_t digits = playlist.find_first_not_of("0123456789", at);
    if (digits != at && digits != std::string::npos && playlist.compare(digits, 3, ".ts") == 0)
      numbers.push_back(std::stoll(playlist.substr(at, digits - at)));
  }
  return numbers;
}

// Follows a live playlist as a player does and records every breach of the
// rule that a segment keeps its media sequence number while it is listed.
class SequenceWatch {
 public:
  void Observe(const std::string& text) {
    if (text.empty() || text == last_) return;
    long long base = -1;
    std::vector<std::string> uris;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) base = std::stoll(line.substr(22));
      else if (!line.empty() && line[0] != '#') uris.push_back(line);
    }
    if (base < 0) {
      faults_.push_back("no media sequence in:\n" + text);
      return;
    }
    for (size_t i = 0; i < uris.size(); ++i) {
      auto [it, fresh] = seq_.emplace(uris[i], base + static_cast<long long>(i));
      if (!fresh && it->second != base + static_cast<long long>(i))
        faults_.push_back(uris[i] + " renumbered " + std::to_string(it->second) + " -> " +
                          std::to_string(base + static_cast<long long>(i)));
    }
    if (!lastUris_.empty()) {
      long long left = 0;
      for (const auto& u : lastUris_)
        if (std::find(uris.begin(), uris.end(), u) == uris.end()) ++left;
      if (base - lastBase_ != left)
        faults_.push_back("media sequence grew by " + std::to_string(base - lastBase_) + " while " +
                          std::to_string(left) + " entries left");
    }
    last_ = text;
    lastBase_ = base;
    lastUris_ = std::move(uris);
  }
  const std::vector<std::string>& Faults() const { return faults_; }
  std::size_t Seen() const { return seq_.size(); }
  const std::vector<std::string>& Listed() const { return lastUris_; }

 private:
  std::string last_;
  long long lastBase_ = 0;
  std::vector<std::string> lastUris_;
  std::map<std::string, long long> seq_;
  std::vector<std::string> faults_;
};

// Where an encoder's arguments seek to in its file (0 without a seek).
double seekOf(const std::vector<std::string>& args) {
  auto i = std::find(args.begin(), args.end(), "-ss");
  return i != args.end() && i + 1 != args.end() ? std::stod(i[1]) : 0;
}

// The streams of a segment file as "index,codec_name,codec_type[,channels]"
// lines (a transport stream lists each also under its program).
std::vector<std::string> streamsOf(const std::string& file) {
  auto r = RunProcess({kProbePath, "-v", "error", "-show_entries", "stream=index,codec_type,codec_name,channels", "-of",
                       "csv=p=0", file});
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line.back() == ',' ? line.substr(0, line.size() - 1) : line);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// Where a segment's media starts (its earliest presentation time) and ends
// (its latest presentation time plus that packet's length), in seconds, as
// ffprobe reads the file; nullopt when it is gone.
std::optional<std::pair<double, double>> mediaSpan(const std::string& file) {
  auto r = RunProcess({kProbePath, "-v", "error", "-show_entries", "packet=pts,duration", "-of", "csv=p=0", file});
  std::optional<std::pair<double, double>> span;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    long long pts = 0, duration = 0;
    char comma = 0;
    std::istringstream fields(line);
    if (!(fields >> pts >> comma >> duration) || comma != ',') continue;
    const double first = pts / 90000.0, end = (pts + duration) / 90000.0;
    span = span ? std::pair{std::min(span->first, first), std::max(span->second, end)} : std::pair{first, end};
  }
  return span;
}

// Follows a live playlist and measures every segment while it is listed:
// the media of each segment must begin where the one before it ended, also
// where a new encoder run begins. Runs are told apart by their encoder (a
// run of the previous one's shape joins it without a discontinuity tag):
// when a new one is first seen, every segment of the runs before it is
// already listed, and every later segment is its own or a later run's.
class ClockWatch {
 public:
  static constexpr double kJoinOverlap = 0.03, kJoinHole = 0.03;
  explicit ClockWatch(std::string dir) : dir_(std::move(dir)) {}
  // `encoder`: the PID of the channel's encoder, looked up just before the
  // playlist `text` was read (0 between runs).
  void Observe(const std::string& text, int encoder) {
    std::vector<std::tuple<long long, std::string, bool>> listed;  // sequence, name, tagged
    long long sequence = -1;
    bool tagged = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) sequence = std::stoll(line.substr(22));
      else if (line.starts_with("#EXT-X-DISCONTINUITY")) tagged = true;
      else if (!line.empty() && line[0] != '#' && sequence >= 0) {
        listed.emplace_back(sequence++, line, tagged);
        tagged = false;
      }
    }
    if (encoder > 0 && (runs_.empty() || runs_.rbegin()->second != encoder))
      runs_[listed.empty() ? 0 : std::get<0>(listed.back()) + 1] = encoder;
    for (const auto& [n, name, marked] : listed) {
      if (seen_.contains(n)) continue;
      auto run = runs_.upper_bound(n);
      if (run == runs_.begin()) continue;  // before the first encoder seen
      if (auto span = mediaSpan(dir_ + "/" + name)) seen_[n] = {*span, marked, std::prev(run)->second};
    }
  }
  // How many pairs of consecutive segments measured so far cross from one
  // encoder run to the next.
  int Changes() const {
    int changes = 0;
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      const auto next = std::next(it);
      changes += next != seen_.end() && next->first == it->first + 1 && next->second.encoder != it->second.encoder;
    }
    return changes;
  }
  // How many of those are marked with a discontinuity tag.
  int TaggedChanges() const {
    int tagged = 0;
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      const auto next = std::next(it);
      tagged += next != seen_.end() && next->first == it->first + 1 &&
                next->second.encoder != it->second.encoder && next->second.tagged;
    }
    return tagged;
  }
  // Every pair of consecutive segments whose media does not follow on.
  std::vector<std::string> Faults() const {
    std::vector<std::string> faults;
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      const auto next = std::next(it);
      if (next == seen_.end() || next->first != it->first + 1) continue;
      const double gap = next->second.span.first - it->second.span.second;
      // Within a run the sound is cut apart from the picture, a few frames
      // off. A new run starts where the last one's media ended, measured:
      // only its first sound (encoded AAC starts one frame, 21 ms, before
      // its picture) may overlap that end.
      const bool join = next->second.encoder != it->second.encoder;
      if (join ? gap < -kJoinOverlap || gap > kJoinHole : gap < -0.3 || gap > 1.0)
        faults.push_back("segment " + std::to_string(next->first) +
                         (next->second.encoder != it->second.encoder ? " (a new run)" : "") +
                         " starts at " + std::to_string(next->second.span.first) + ", " + std::to_string(gap) +
                         " s after the one before it ends");
    }
    return faults;
  }
  std::size_t Measured() const { return seen_.size(); }

 private:
  struct Seen {
    std::pair<double, double> span;
    bool tagged = false;
    int encoder = 0;
  };
  std::string dir_;
  std::map<long long, int> runs_;  // first sequence number -> encoder
  std::map<long long, Seen> seen_;
};

// A channel of files of two sizes and frame rates, with sound encoded,
// copied (in copy mode) or generated, followed through file changes,
// through an encoder killed in the middle of a file (its worker starts it
// again and remembers where the run ended) and
// through a new manager taking over the playlist the old one left (it
// remembers nothing: the last segment tells).
void ManagerFFmpeg::PlaysOnOneClock(const std::string& mode) {
  const auto id = AddChannel({media_ + "/long clip.mp4", media_ + "/short.mp4", media_ + "/wide.mp4"}, mode);
  ASSERT_TRUE(manager_->Start(id).has_value());
  const std::string playlist = StreamDirOf(id) + "/index.m3u8";
  ClockWatch clock(StreamDirOf(id));
  // The output time an encoder reports (its progress, which the watchdog
  // and the catch-up pace go by) counts the file's media, not the offset.
  double progress = 0;
  // Follows until `changes` more runs have begun.
  auto follow = [&](int changes, std::chrono::seconds limit) {
    const int before = clock.Changes();
    return WaitFor([&] {
      const Runtime r = manager_->Snapshot(id);
      clock.Observe(DropJoinTags(ReadFile(playlist), ReadJoins(StreamDirOf(id))), r.PID);
      progress = std::max(progress, r.Progress);
      return clock.Changes() >= before + changes;
    }, limit);
  };
  ASSERT_TRUE(follow(3, 90s)) << ::testing::PrintToString(Events(id)) << ReadFile(playlist);

  const int pid = manager_->Snapshot(id).PID;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(follow(1, 30s)) << ::testing::PrintToString(Events(id)) << ReadFile(playlist);
  EXPECT_EQ(EventsOf(id, "ffmpeg_error").size(), 1u);

  // A service that ended without stopping its channels (killed) leaves the
  // playlist and its segments; the manager's shutdown removes them, so what
  // it found is put back.
  clock.Observe(DropJoinTags(ReadFile(playlist), ReadJoins(StreamDirOf(id))), 0);
  const std::string left = ReadFile(playlist);
  std::map<std::string, std::string> segments;
  for (const auto& name : ListedSegments(left)) segments[name] = ReadFile(StreamDirOf(id) + "/" + name);
  manager_.reset();
  for (const auto& [name, bytes] : segments) WriteFile(StreamDirOf(id) + "/" + name, bytes);
  WriteFile(playlist, left);
  manager_ = std::make_unique<Manager>(*store_, media_,
                                       EngineOptions{.encoderPath = kEncoderPath, .hostLoad = [] { return 0.0; }});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(follow(1, 30s)) << ::testing::PrintToString(Events(id)) << ReadFile(playlist);
  EXPECT_GE(clock.Measured(), 6u);
  EXPECT_GT(progress, 1.0);
  EXPECT_LE(progress, 7.5);  // the longest file
  EXPECT_TRUE(clock.Faults().empty()) << ::testing::PrintToString(clock.Faults());
  // Only a change of the sound's rate is tagged, and the run after the
  // service came back (it knows nothing of the last one). Copying, the
  // wide file keeps its 44.1 kHz while the others have 48 (the long one's
  // mono sound is encoded, the short one gets silence): the wide file and
  // the long one after it are tagged, the short one after the long one and
  // the encoder started again after the kill are not. Transcoding, all sound
  // is 48 kHz: only the run after the service came back is tagged.
  EXPECT_GE(clock.TaggedChanges(), mode == "copy" ? 3 : 1) << ReadFile(playlist);
  EXPECT_GE(clock.Changes() - clock.TaggedChanges(), 2) << ReadFile(playlist);
  manager_->Stop(id, true);
}

TEST_F(ManagerFFmpeg, AFreshPlaylistIsFilledAtOnceAndRunsOnExactly) {
  // Paced, a new playlist would list its second segment after 8 s of real
  // time; the unpaced burst lists two at once, and the paced run goes on
  // from exactly where they end.
  for (const std::string mode : {"copy", "transcode"}) {
    SCOPED_TRACE(mode);
    const std::string half = media_ + "/half minute.mp4";
    const auto id = clockChannel({half}, "loop", mode).ID;
    const std::string playlist = StreamDirOf(id) + "/index.m3u8";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager_->Start(id).has_value());
    ASSERT_TRUE(WaitFor([&] { return ListedSegments(ReadFile(playlist)).size() >= kBurstSegments; }, 3500ms))
        << ReadFile(playlist);
    std::printf("%s: %zu segments listed %.2f s after the start\n", mode.c_str(), kBurstSegments,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The paced run's first segment follows the burst's last one.
    ASSERT_TRUE(WaitFor([&] { return ListedSegments(ReadFile(playlist)).size() > kBurstSegments; }, 20s))
        << ReadFile(playlist);
    const auto names = segmentNumbers(ReadFile(playlist));
    ASSERT_GT(names.size(), kBurstSegments);
    const auto segment = [&](std::size_t k) {
      return StreamDirOf(id) + "/segment-" + std::to_string(names[k]) + ".ts";
    };
    const auto last = mediaSpan(segment(kBurstSegments - 1)), next = mediaSpan(segment(kBurstSegments));
    ASSERT_TRUE(last && next);
    EXPECT_NEAR(next->first, last->second, ClockWatch::kJoinHole)
        << "burst ends at " << last->second << ", paced run starts at " << next->first;
    // ...and joins it without a tag: one stream to players.
    const std::string served = DropJoinTags(ReadFile(playlist), ReadJoins(StreamDirOf(id)));
    EXPECT_EQ(served.find("#EXT-X-DISCONTINUITY"), std::string::npos) << served;
    const auto runs = startedFor(half);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(std::ranges::count(runs[0], "-re"), 0) << ::testing::PrintToString(runs[0]);
    EXPECT_EQ(std::ranges::count(runs[1], "-re"), 1) << ::testing::PrintToString(runs[1]);
    EXPECT_NEAR(seekOf(runs[1]) - seekOf(runs[0]), kBurstSeconds, 0.01);
    manager_->Stop(id, true);
    std::lock_guard lk(startedMu_);
    started_.clear();
  }
}

TEST_F(ManagerFFmpeg, TimestampsRunOnAcrossRunsWhenCopying) { PlaysOnOneClock("copy"); }

TEST_F(ManagerFFmpeg, TimestampsRunOnAcrossRunsWhenTranscoding) { PlaysOnOneClock("transcode"); }

TEST_F(ManagerFFmpeg, EveryEncoderContinuesTheStreamPlayersSee) {
  // A file without sound between two with sound, in both modes: numbers stay
  // put across encoders, and every segment has one stereo AAC track.
  for (const std::string mode : {"copy", "transcode"}) {
    SCOPED_TRACE(mode);
    const std::string shortClip = media_ + "/short.mp4";
    const std::string longClip = media_ + "/long clip.mp4";
    const auto id = AddChannel({shortClip, longClip}, mode);
    ASSERT_TRUE(manager_->Start(id).has_value());
    const std::string playlist = StreamDirOf(id) + "/index.m3u8";
    SequenceWatch watch;
    std::string fresh;
    std::vector<std::string> played;
    std::set<std::string> probed;
    ASSERT_TRUE(WaitFor([&] {
      const Runtime r = manager_->Snapshot(id);
      if (!r.Current.empty() && (played.empty() || played.back() != r.Current)) played.push_back(r.Current);
      const std::string text = ReadFile(playlist);
      if (fresh.empty()) fresh = text;
      watch.Observe(text);
      // Probe segments while they are listed (they are removed later).
      for (const auto& uri : watch.Listed())
        if (probed.insert(uri).second) {
          const auto streams = streamsOf(StreamDirOf(id) + "/" + uri);
          if (streams.empty()) continue;  // just removed
          EXPECT_EQ(streams, (std::vector<std::string>{"0,h264,video", "1,aac,audio,2"})) << uri;
        }
      return played.size() >= 5;
    }, 90s)) << ::testing::PrintToString(Events(id));
    EXPECT_TRUE(watch.Faults().empty()) << ::testing::PrintToString(watch.Faults());
    EXPECT_GE(watch.Seen(), 6u);
    EXPECT_GE(probed.size(), 6u);
    EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"}}));
    // A fresh playlist opens without a discontinuity.
    EXPECT_EQ(fresh.find("#EXT-X-DISCONTINUITY"), std::string::npos) << fresh;
    manager_->Stop(id, true);
  }
}

TEST_F(ManagerFFmpeg, CopiedKeyFramesTooFarApartForTheTargetAreCutByTranscoding) {
  // Copied, the file's 10 s between key frames would make 10-s segments in
  // a playlist whose target is 4 s; its video is encoded instead, with a
  // key frame every 4 s, and the target never changes.
  const std::string sparse = media_ + "/sparse keys.mp4";
  const auto id = clockChannel({sparse}, "loop", "copy").ID;
  ASSERT_TRUE(manager_->Start(id).has_value());
  const std::string playlist = StreamDirOf(id) + "/index.m3u8";
  std::set<std::string> targets;
  double longest = 0;
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadFile(playlist);
    for (const auto& line : std::views::split(text, '\n')) {
      const std::string_view l(line.begin(), line.end());
      if (l.starts_with("#EXT-X-TARGETDURATION:")) targets.insert(std::string(l.substr(22)));
      if (l.starts_with("#EXTINF:")) longest = std::max(longest, std::stod(std::string(l.substr(8))));
    }
    return ListedSegments(text).size() >= 4;
  }, 30s)) << ReadFile(playlist) << ::testing::PrintToString(Events(id));
  EXPECT_EQ(targets, (std::set<std::string>{"4"}));
  EXPECT_LE(longest, 4.01);
  EXPECT_EQ(EventsOf(id, "transcode"),
            (std::vector<EventRow>{{"transcode", "Se transcodifica " + sparse +
                                                     ": fotogramas clave cada 10 s, los segmentos no serían de 4 s"}}));
  for (const auto& args : startedFor(sparse)) EXPECT_EQ(std::ranges::count(args, "libx264"), 1);
  manager_->Stop(id, true);
}

TEST_F(ManagerFFmpeg, CopyModeTranscodesVideoItCannotPassOn) {
  const std::string hevc = media_ + "/hevc.mkv";
  const auto id = AddChannel({hevc}, "copy");
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).PID > 0; }, 10s));
  const int first = manager_->Snapshot(id).PID;
  std::set<std::string> probed;
  const std::string playlist = StreamDirOf(id) + "/index.m3u8";
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& uri : ListedSegments(ReadFile(playlist)))
      if (probed.insert(uri).second) {
        const auto streams = streamsOf(StreamDirOf(id) + "/" + uri);
        if (!streams.empty()) {
          EXPECT_EQ(streams, (std::vector<std::string>{"0,h264,video", "1,aac,audio,2"})) << uri;
        }
      }
    auto r = manager_->Snapshot(id);
    return r.PID > 0 && r.PID != first && probed.size() >= 2;
  }, 30s)) << ::testing::PrintToString(Events(id));
  // Said once per run, with the reason, however often the file plays.
  EXPECT_EQ(EventsOf(id, "transcode"),
            (std::vector<EventRow>{{"transcode", "Se transcodifica " + hevc + ": vídeo hevc, no se puede copiar a H.264"}}));
  EXPECT_TRUE(EventsOf(id, "ffmpeg_error").empty());
  // Matroska tells no video rate: the file's, less its MP3's, caps the
  // H.264; the MP3 is encoded.
  const auto hevcStreams = ProbeStreams({}, hevc);
  ASSERT_TRUE(hevcStreams.has_value());
  const std::int64_t rate = hevcStreams->videoBitRate;
  EXPECT_GT(rate, 0);
  const auto runs = startedFor(hevc);
  EXPECT_GE(runs.size(), 2u);
  for (const auto& args : runs) {
    const std::vector<std::string> cap = {"-maxrate", std::to_string(rate), "-bufsize", std::to_string(2 * rate),
                                          "-c:a", "aac"};
    EXPECT_NE(std::search(args.begin(), args.end(), cap.begin(), cap.end()), args.end())
        << ::testing::PrintToString(args);
  }
}

// The checksums of the audio packets of `file` (a transport stream's ADTS
// headers removed first, so that copied packets compare equal to their
// source's).
std::set<std::string> audioPacketSums(const std::string& file, bool adts) {
  std::vector<std::string> argv = {kEncoderPath, "-hide_banner", "-v", "error", "-i", file, "-map", "0:a:0", "-c", "copy"};
  if (adts) argv.insert(argv.end(), {"-bsf:a", "aac_adtstoasc"});
  argv.insert(argv.end(), {"-f", "framemd5", "-"});
  const auto r = RunProcess(argv);
  std::set<std::string> sums;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, checksum[, side data]
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {}
    const auto first = field.find_first_not_of(' ');
    if (first != std::string::npos) sums.insert(field.substr(first));
  }
  return sums;
}

// The sample rate of the first audio stream of `file`; 0 when unreadable.
int sampleRateOf(const std::string& file) {
  const auto r = RunProcess({kProbePath, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_rate",
                             "-of", "csv=p=0", file});
  try {
    return std::stoi(r.out);
  } catch (...) {
    return 0;
  }
}

TEST_F(ManagerFFmpeg, CopyModeCopiesAacSoundAndEncodesOtherSound) {
  const std::string aac = media_ + "/stereo aac.mp4";
  const std::string mp3 = media_ + "/stereo mp3.mkv";
  const auto sourceSums = audioPacketSums(aac, false);
  ASSERT_GT(sourceSums.size(), 200u);
  const auto id = AddChannel({aac, mp3}, "copy");
  ASSERT_TRUE(manager_->Start(id).has_value());

  // Follow the channel until the first file plays again (a second
  // discontinuity is listed); keep every segment of the first two files.
  const std::string dir = StreamDirOf(id);
  const fs::path kept = tmp_ / "kept";
  fs::create_directories(kept);
  std::string playlist;
  std::map<int, int> segmentsByRate;  // sample rate -> segments seen
  std::set<std::string> checked;
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ReadFile(dir + "/index.m3u8");
    for (const auto& uri : ListedSegments(text)) {
      if (checked.count(uri)) continue;
      const std::string segment = dir + "/" + uri;
      const int rate = sampleRateOf(segment);
      if (rate == 0) continue;  // just removed
      std::error_code ec;
      fs::copy_file(segment, kept / uri, ec);
      if (ec) continue;
      checked.insert(uri);
      EXPECT_EQ(streamsOf(segment), (std::vector<std::string>{"0,h264,video", "1,aac,audio,2"})) << uri;
      ++segmentsByRate[rate];
      // The AAC file's sound arrives packet for packet as it was stored.
      if (rate == 44100) {
        const auto sums = audioPacketSums((kept / uri).string(), true);
        EXPECT_FALSE(sums.empty()) << uri;
        const auto foreign = std::count_if(sums.begin(), sums.end(), [&](auto& sum) { return !sourceSums.count(sum); });
        EXPECT_EQ(foreign, 0) << uri << ": audio packets not in the source, of " << sums.size();
      }
    }
    playlist = text;
    std::size_t discontinuities = 0;
    for (size_t at = 0; (at = text.find("#EXT-X-DISCONTINUITY\n", at)) != std::string::npos; ++at) ++discontinuities;
    return discontinuities >= 2;
  }, 60s)) << playlist << ::testing::PrintToString(Events(id));
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"}}));
  manager_->Stop(id, true);
  // The AAC file's segments at its own 44.1 kHz, the MP3's encoded at 48.
  EXPECT_GE(segmentsByRate[44100], 2);
  EXPECT_GE(segmentsByRate[48000], 1);

  // What the engine asked: copy the AAC, encode the MP3 (copied video both).
  const auto aacRuns = startedFor(aac);
  const auto mp3Runs = startedFor(mp3);
  ASSERT_GE(aacRuns.size(), 2u);
  ASSERT_EQ(mp3Runs.size(), 1u);
  const auto has = [](const std::vector<std::string>& args, std::vector<std::string> part) {
    return std::search(args.begin(), args.end(), part.begin(), part.end()) != args.end();
  };
  for (const auto& args : aacRuns) {
    EXPECT_TRUE(has(args, {"-c:v", "copy", "-c:a", "copy", "-progress"})) << ::testing::PrintToString(args);
    EXPECT_EQ(args.back(), StreamPath(dir, "index.m3u8"));
  }
  EXPECT_TRUE(has(mp3Runs[0], {"-c:v", "copy", "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "48000"}))
      << ::testing::PrintToString(mp3Runs[0]);

  // The first two files, end to end, as a player would get them: every
  // frame decodes without an error, across the file change, and all 10 s of
  // both come out (5 s of 44.1 kHz sound, 5 s of 48 kHz, give or take the
  // codecs' start-up frames).
  std::string vod;
  {
    std::istringstream in(playlist);
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
      if (line == "#EXT-X-DISCONTINUITY" && ++seen == 2) break;
      vod += line + "\n";
    }
    vod += "#EXT-X-ENDLIST\n";
  }
  WriteFile(kept / "first-two.m3u8", vod);
  for (const auto& uri : ListedSegments(vod)) ASSERT_TRUE(fs::exists(kept / uri)) << uri << " missed\n" << vod;
  const auto frames = RunProcess({kProbePath, "-v", "error", "-show_entries", "frame=media_type,nb_samples", "-of",
                                  "csv=p=0", (kept / "first-two.m3u8").string()});
  EXPECT_EQ(frames.exitCode, 0);
  EXPECT_EQ(frames.err, "") << vod;
  int videoFrames = 0;
  long samples = 0;
  std::istringstream in(frames.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("video")) ++videoFrames;
    else if (line.starts_with("audio,")) samples += std::stol(line.substr(6));
  }
  EXPECT_NEAR(videoFrames, 250, 1) << vod;
  EXPECT_NEAR(samples, 5 * 48000 + 5 * 44100, 0.15 * 48000) << vod;
}

TEST_F(ManagerFFmpeg, ChannelLoopsAcrossFilesIntoOneRollingPlaylist) {
  const std::string longClip = media_ + "/long clip.mp4";
  const std::string shortClip = media_ + "/short.mp4";
  const auto id = AddChannel({longClip, shortClip});
  ASSERT_TRUE(manager_->Start(id).has_value());

  // Follow the channel through three file changes.
  std::vector<std::string> played;
  std::set<int> pids;
  std::set<long long> segmentsSeen;
  bool live = false;
  const std::string playlist = StreamDirOf(id) + "/index.m3u8";
  ASSERT_TRUE(WaitFor([&] {
    const Runtime r = manager_->Snapshot(id);
    if (!r.Current.empty() && (played.empty() || played.back() != r.Current)) played.push_back(r.Current);
    if (r.PID > 0) pids.insert(r.PID);
    live |= r.State == ChannelState::Live;
    for (long long n : segmentNumbers(ReadFile(playlist))) segmentsSeen.insert(n);
    return played.size() >= 4 && live;
  }, 60s)) << ::testing::PrintToString(Events(id));

  EXPECT_EQ(played, (std::vector<std::string>{longClip, shortClip, longClip, shortClip}));
  EXPECT_GE(pids.size(), 4u);  // one process per entry
  EXPECT_TRUE(live);
  // Nothing failed on the way: no restarts, no errors.
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"}}));
  EXPECT_EQ(manager_->Snapshot(id).Restarts, 0);

  // One rolling playlist: every process after the first appended with
  // larger sequence numbers, and no end marker. The two files have the same
  // size, frame rate and codec parameters, and their sound is encoded alike
  // (the mono AAC) or generated: players get the runs joined without a
  // discontinuity.
  const std::string text = DropJoinTags(ReadFile(playlist), ReadJoins(StreamDirOf(id)));
  const auto numbers = segmentNumbers(text);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << text;
  EXPECT_GE(numbers.size(), 4u) << text;
  EXPECT_GE(segmentsSeen.size(), 4u);
  EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY"), std::string::npos) << text;
  EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos);

  manager_->Stop(id, true);
  const Runtime r = manager_->Snapshot(id);
  EXPECT_EQ(r.State, ChannelState::Offline);
  EXPECT_EQ(r.PID, 0);
  EXPECT_TRUE(ownedPIDs(StreamDirOf(id), kEncoderPath).empty());
  EXPECT_FALSE(fs::exists(playlist));
  bool segmentKept = false;
  for (const auto& e : fs::directory_iterator(StreamDirOf(id))) segmentKept |= e.path().extension() == ".ts";
  EXPECT_FALSE(segmentKept);
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
}

TEST_F(ManagerFFmpeg, LeftoverEncoderOfAnEarlierRunIsFoundAndKilledByStop) {
  const std::string longClip = media_ + "/long clip.mp4";
  const auto id = AddChannel({longClip});
  const std::string dir = StreamDirOf(id);
  fs::create_directories(dir);
  // An encoder started directly with the channel's output path, as a service
  // that died without cleaning up would have left it.
  sys::SpawnOptions o;
  o.newProcessGroup = true;
  auto leftover = sys::ChildProcess::Spawn(kEncoderPath, ffArgs(longClip, "copy", dir), std::move(o));
  ASSERT_TRUE(leftover.has_value());
  const int pid = (*leftover)->Pid();
  ASSERT_TRUE(WaitFor([&] { return ownedPIDs(dir) == std::vector<int>{pid}; }, 20s));

  EXPECT_EQ(manager_->Start(id).error().message,
            "procesos propietarios existentes: [" + std::to_string(pid) + "]; detener primero");
  manager_->Stop(id, false);
  EXPECT_EQ((*leftover)->Wait().error().message, "signal: killed");

  ASSERT_TRUE(manager_->Start(id).has_value());
  EXPECT_TRUE(WaitState(id, ChannelState::Live, 20s)) << ::testing::PrintToString(Events(id));
  manager_->Stop(id, true);
  EXPECT_TRUE(ownedPIDs(dir).empty());
}

TEST_F(ManagerFFmpeg, TranscodeModePlaysToTheEnd) {
  const std::string shortClip = media_ + "/short.mp4";
  const auto id = AddChannel({shortClip}, "transcode");
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).PID > 0; }, 10s));
  const int first = manager_->Snapshot(id).PID;
  // The file ends and the one-entry playlist starts over in a new process.
  ASSERT_TRUE(WaitFor([&] { auto r = manager_->Snapshot(id); return r.PID > 0 && r.PID != first; }, 20s))
      << ::testing::PrintToString(Events(id));
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"}}));
  EXPECT_FALSE(segmentNumbers(ReadFile(StreamDirOf(id) + "/index.m3u8")).empty());
}

// The seek an encoder was given ("-ss"), 0 without one.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(ManagerFFmpeg, ClockChannelResumesWhereItsTimelineStands) {
  const std::string half = media_ + "/half minute.mp4";
  const std::string wide = media_ + "/wide.mp4";
  const Channel c = clockChannel({half, wide});
  if (HasFailure()) return;
  const auto id = c.ID;
  // As if the channel had been on the air for 12 s when the service died.
  const double anchor = unixNow() - 12;
  ASSERT_TRUE(store_->SetAnchor(id, anchor).has_value());

  // Each paced start is checked against the timeline at the moment it
  // began.
  const auto paced = [&] {
    auto runs = startedFor(half);
    std::erase_if(runs, [](const auto& args) { return std::ranges::count(args, "-re") == 0; });
    return runs;
  };
  auto expectResumed = [&](std::size_t starts, const char* what) {
    std::vector<std::vector<std::string>> runs;
    ASSERT_TRUE(WaitFor([&] { return (runs = paced()).size() >= starts; }, 20s)) << what;
    const double due = unixNow() - anchor;
    EXPECT_NEAR(seekOf(runs[starts - 1]), due, 2.0) << what;
    std::printf("clock channel, %s: began %.2f s off its timeline\n", what, seekOf(runs[starts - 1]) - due);
  };

  ASSERT_TRUE(manager_->Start(id).has_value());
  expectResumed(1, "start");
  // The start filled its new playlist at once: an unpaced burst of the
  // seconds before the timeline's position (from a key frame of the copied
  // picture), its paced run going on exactly where the burst's last
  // segment ends.
  {
    const auto runs = startedFor(half);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(std::ranges::count(runs[0], "-re"), 0) << ::testing::PrintToString(runs[0]);
    const double burstFrom = seekOf(runs[0]), pacedFrom = seekOf(runs[1]);
    EXPECT_NEAR(burstFrom, seekOf(runs[1]) - kBurstSeconds, 2.0);
    EXPECT_GE(pacedFrom - burstFrom, kBurstSeconds - 1e-6);
    std::printf("clock channel, start: burst from %.3f s, paced from %.3f s\n", burstFrom, pacedFrom);
  }
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 20s)) << ::testing::PrintToString(Events(id));
  EXPECT_EQ(store_->Anchor(id), anchor);

  // A crashed encoder: its retry goes on where the media it listed ends
  // (a key frame: its segments are cut there), neither again from an
  // earlier key frame nor skipping ahead to the timeline's position.
  std::this_thread::sleep_for(3s);
  const int pid = manager_->Snapshot(id).PID;
  ASSERT_GT(pid, 0);
  const double killedFrom = seekOf(paced().back());
  ::kill(pid, SIGKILL);
  {
    std::vector<std::vector<std::string>> runs;
    ASSERT_TRUE(WaitFor([&] { return (runs = paced()).size() >= 2; }, 20s));
    const double resumed = seekOf(runs[1]), due = unixNow() - anchor;
    EXPECT_GT(resumed, killedFrom);
    EXPECT_LE(resumed, due);
    EXPECT_NEAR(resumed, due, 10.0);
    std::printf("clock channel, after the encoder was killed: went on from %.3f s, %.2f s behind its timeline\n",
                resumed, due - resumed);
  }

  // A service that died: the next one resumes the same timeline.
  std::this_thread::sleep_for(2s);
  manager_.reset();
  manager_ = std::make_unique<Manager>(
      *store_, media_,
      EngineOptions{.encoderPath = kEncoderPath, .factory = recordingFactory(), .hostLoad = [] { return 0.0; }});
  ASSERT_TRUE(manager_->Start(id).has_value());
  expectResumed(3, "after a restart of the service");
  EXPECT_EQ(store_->Anchor(id), anchor);

  // The seek is real: the entry ends when the timeline says, then the next
  // one begins from its start.
  const double halfEnds = anchor + c.Videos[0].Duration;
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).Current == wide; }, 30s))
      << ::testing::PrintToString(Events(id));
  EXPECT_NEAR(unixNow(), halfEnds, 3.0);
  std::printf("clock channel: the entry ended %.2f s off its timeline\n", unixNow() - halfEnds);
  auto wideRuns = startedFor(wide);
  ASSERT_FALSE(wideRuns.empty());
  EXPECT_EQ(seekOf(wideRuns.front()), 0);
  EXPECT_EQ(EventsOf(id, "ffmpeg_error").size(), 1u);
  manager_->Stop(id, true);
}

TEST_F(ManagerFFmpeg, ProbeMeasuresRealFiles) {
  auto d = Probe({}, media_ + "/long clip.mp4");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_NEAR(*d, 7.0, 0.2);
  auto shortD = Probe({}, media_ + "/short.mp4");
  ASSERT_TRUE(shortD.has_value());
  EXPECT_NEAR(*shortD, 3.0, 0.2);

  WriteFile(media_ + "/notes.mkv", "this is not a video");
  auto bad = Probe({}, media_ + "/notes.mkv");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("exit status 1: ")) << bad.error().message;
  EXPECT_NE(bad.error().message.find("Invalid data found when processing input"), std::string::npos);
}


// The encoder's own check runs on the real FFmpeg; an encoder that fails on
// everything (replaced by a program that exits 1, as a broken upgrade would)
// blames no file, and once it is mended the channel plays on by itself.
TEST_F(ManagerFFmpeg, ABrokenEncoderBlamesNoFileAndTheChannelResumesWhenMended) {
  EncoderCheck check(kEncoderPath);
  const auto real = check.Look({});
  EXPECT_FALSE(real.problem.has_value()) << *real.problem;

  const std::string encoder = (tmp_ / "bin" / "ffmpeg").string();
  fs::create_directories(tmp_ / "bin");
  fs::copy_file(kEncoderPath, encoder);
  manager_ = std::make_unique<Manager>(*store_, media_,
                                       EngineOptions{.encoderPath = encoder,
                                                     .hostLoad = [] { return 0.0; },
                                                     .hostBackoff = 200ms,
                                                     .encoderCheckReuse = 200ms});
  ChangeSettings([](Settings& s) {
    s.FileFailures = 1;
    s.MaxRestarts = 1;
  });
  const std::string a = media_ + "/long clip.mp4", b = media_ + "/wide.mp4";
  const auto id = AddChannel({a, b}, "copy");
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 20s))
      << ::testing::PrintToString(Events(id));
  fs::rename(encoder, encoder + ".real");
  WriteFile(encoder, "#!/bin/sh\necho 'error while loading shared libraries: libavcodec.so.59' >&2\nexit 1\n");
  fs::permissions(encoder, fs::perms::owner_all);
  ASSERT_TRUE(WaitFor([&] { return !EventsOf(0, "encoder_broken").empty(); }, 30s)) << ::testing::PrintToString(Events(id));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Restarting);
  EXPECT_TRUE(manager_->Snapshot(id).LastError.starts_with("codificador averiado: exit status 1")) << manager_->Snapshot(id).LastError;
  fs::remove(encoder);
  fs::rename(encoder + ".real", encoder);
  const auto mended = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).State == ChannelState::Live; }, 20s))
      << ::testing::PrintToString(Events(id));
  std::printf("broken encoder: on air again %.1f s after it was mended\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - mended).count());
  EXPECT_TRUE(EventsOf(id, "bad_file").empty());
  EXPECT_EQ(VideoState(id, a), std::make_pair(0, false));
  EXPECT_EQ(VideoState(id, b), std::make_pair(0, false));
  EXPECT_EQ(EventsOf(0, "encoder_ok").size(), 1u);
  manager_.reset();
}

// A file with a hundred subtitle tracks describes itself in more than the
// 8 KiB a log keeps: its MPEG-4 Part 2 video is seen, and a copy channel
// transcodes it to the H.264 the line-up promises.
TEST_F(ManagerFFmpeg, ManyStreamsAreReadWholeAndUncopyableVideoIsTranscoded) {
  const std::string subs = media_ + "/subs.srt";
  WriteFile(subs, "1\n00:00:00,000 --> 00:00:04,000\nhola\n");
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=4", "-i", subs,
                                   "-map", "0:v"};
  for (int i = 0; i < 100; ++i) args.insert(args.end(), {"-map", "1:0"});
  const std::string many = media_ + "/many tracks.mkv";
  args.insert(args.end(), {"-c:v", "mpeg4", "-c:s", "srt", many});
  make(args);
  const auto streams = ProbeStreams({}, many);
  ASSERT_TRUE(streams.has_value()) << streams.error().message;
  EXPECT_EQ(streams->videoCodec, "mpeg4");

  const auto id = AddChannel({many}, "copy");
  ASSERT_TRUE(manager_->Start(id).has_value());
  const std::string playlist = StreamDirOf(id) + "/index.m3u8";
  std::set<std::string> listed;
  ASSERT_TRUE(WaitFor([&] { return !(listed = ListedSegments(ReadFile(playlist))).empty(); }, 20s))
      << ::testing::PrintToString(Events(id));
  EXPECT_EQ(streamsOf(StreamDirOf(id) + "/" + *listed.begin()),
            (std::vector<std::string>{"0,h264,video", "1,aac,audio,2"}));
  EXPECT_EQ(EventsOf(id, "transcode"),
            (std::vector<EventRow>{{"transcode", "Se transcodifica " + many + ": vídeo mpeg4, no se puede copiar a H.264"}}));
}

// Started (or woken) in the last second of an entry, a clock channel begins
// the next one instead of an attempt that would end at once and count as a
// failure of a healthy file.
TEST_F(ManagerFFmpeg, AClockStartInAnEntrysLastSecondBeginsTheNextWithoutAFailure) {
  const std::string half = media_ + "/half minute.mp4", wide = media_ + "/wide.mp4";
  const Channel c = clockChannel({half, wide});
  if (HasFailure()) return;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(store_->SetAnchor(c.ID, unixNow() - (c.Videos[0].Duration - 0.6)).has_value());
    {
      std::lock_guard lk(startedMu_);
      started_.clear();
    }
    ASSERT_TRUE(manager_->Start(c.ID).has_value());
    ASSERT_TRUE(WaitState(c.ID, ChannelState::Live, 20s)) << ::testing::PrintToString(Events(c.ID));
    {
      // The first encoder played the next entry from its start.
      std::lock_guard lk(startedMu_);
      ASSERT_FALSE(started_.empty());
      const auto& first = started_.front();
      const auto input = std::find(first.begin(), first.end(), "-i");
      ASSERT_NE(input, first.end());
      EXPECT_EQ(input[1], wide);
      EXPECT_EQ(std::find(first.begin(), first.end(), "-ss"), first.end());
    }
    manager_->Stop(c.ID, true);
  }
  EXPECT_TRUE(EventsOf(c.ID, "ffmpeg_error").empty()) << ::testing::PrintToString(Events(c.ID));
  EXPECT_EQ(VideoState(c.ID, half), std::make_pair(0, false));
}

}  // namespace
}  // namespace tivel::testing
