// What a channel's picture and sound choices cost the encoder: CPU seconds
// per media second of one 1080p30 file played as fast as the encoder goes,
// measured side by side in one run with the engine's own arguments: a
// transcode at the file's own size, one into the 720p profile, a copy, a
// copy whose sound gets a gain (and so is encoded), and the loudness
// measure. Usage: bench_profile [seconds of media, default 20]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ff_args.hpp"
#include "engine/loudness.hpp"
#include "engine/probe.hpp"
#include "engine/profile.hpp"
#include "sys/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tivel;

double childCpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds the program took for `args`.
double run(const std::string& program, const std::vector<std::string>& args) {
  const double before = childCpu();
  auto child = sys::ChildProcess::Spawn(program, args, {});
  if (!child || !(*child)->Wait()) {
    std::fprintf(stderr, "%s failed\n", program.c_str());
    std::exit(1);
  }
  return childCpu() - before;
}

// The engine's arguments for `file` on a channel of `mode` and `choice`,
// without the real-time pacing, so the run takes what it costs and no more.
std::vector<std::string> argsFor(const std::string& file, std::string mode, const OutputChoice& choice,
                                 std::optional<double> lufs, const fs::path& out) {
  auto streams = ProbeStreams({}, file);
  if (!streams) {
    std::fprintf(stderr, "%s\n", streams.error().message.c_str());
    std::exit(1);
  }
  EncodePlan plan;
  (void)ShapePlan(plan, mode, file, *streams, choice, {}, lufs, kDefaultLoudnessTarget);
  fs::remove_all(out);
  fs::create_directories(out);
  auto args = ffArgs(file, mode, out.string(), plan);
  std::erase(args, std::string("-re"));
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path dir = fs::temp_directory_path() / ("tivel-bench-profile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "hd.mp4").string();
  run(kEncoderPath, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                     "-f", "lavfi", "-i", "sine=frequency=440", "-t", std::to_string(seconds), "-c:v", "libx264",
                     "-preset", "veryfast", "-b:v", "6M", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", file});
  OutputChoice source, hd720, even;
  hd720.Profile = "720p";
  even.Loudness = true;
  auto lufs = MeasureLoudness({}, file, 0);
  const double measure = run(kEncoderPath, {"-hide_banner", "-nostdin", "-loglevel", "info", "-i", file, "-map", "0:a:0",
                                            "-vn", "-af", "ebur128=framelog=verbose", "-f", "null", "-"});
  struct Row {
    const char* what;
    double cpu;
  };
  const Row rows[] = {
      {"transcode, file's own 1080p30", run(kEncoderPath, argsFor(file, "transcode", source, std::nullopt, dir / "a"))},
      {"transcode into the 720p profile", run(kEncoderPath, argsFor(file, "transcode", hd720, std::nullopt, dir / "b"))},
      {"copy, sound copied", run(kEncoderPath, argsFor(file, "copy", source, std::nullopt, dir / "c"))},
      {"copy with a gain (sound encoded)", run(kEncoderPath, argsFor(file, "copy", even, lufs.value_or(-15), dir / "d"))},
      {"loudness measure", measure},
  };
  std::printf("| %d s of 1080p30 H.264 + stereo AAC | CPU-s per media s | × the own-size transcode |\n|---|---|---|\n",
              seconds);
  for (const auto& r : rows)
    std::printf("| %s | %.3f | %.2f× |\n", r.what, r.cpu / seconds, r.cpu / rows[0].cpu);
  fs::remove_all(dir);
}
