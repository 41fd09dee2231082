// The import reader on any SQLite file. Properties: it ends with a preview
// or an error within its work bound (libFuzzer's -timeout, set in
// import.options, catches a reader that does not), never writes anything,
// and a preview is consistent: counts that add up, every usable video a
// regular video file inside the media root, every other one marked bad,
// finite durations, and channels that are new (copy mode, not desired, no
// poster). The preview's JSON form has a target of its own (import_json),
// where any preview can be built directly.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "backup/importer.hpp"
#include "fuzz_support.hpp"
#include "library/natural.hpp"

using tivel::fuzz::Quoted;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path media;
  std::string resolved;
  fs::path source;

  Fixture() {
    const fs::path base = fs::path(tivel::fuzz::ScratchDir()) / "import";
    media = base / "media";
    for (const char* f : {"movies/a.mp4", "movies/b.mp4", "series/Show/ep1.mkv", "Películas/ÉPICA.mkv", "dup/a.mkv",
                          "DUP/a.mkv", "sub.srt"}) {
      fs::create_directories((media / f).parent_path());
      tivel::fuzz::WriteFileOrDie((media / f).string(), "v");
    }
    fs::create_directories(media / "dir.mkv");
    fs::create_directories(base / "outside");
    tivel::fuzz::WriteFileOrDie((base / "outside/x.mkv").string(), "v");
    fs::create_directory_symlink(base / "outside", media / "link");
    char buf[PATH_MAX];
    if (!::realpath(media.c_str(), buf)) std::abort();
    resolved = buf;
    source = base / "foreign.db";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture f;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  tivel::fuzz::WriteFileOrDie(f.source.string(), bytes);

  // Ten times what a seed needs, so that an endless view (or a sort of
  // one) is refused after milliseconds, not a second.
  tivel::ImportLimits limits;
  limits.maxInstructions = 200'000;
  auto preview = tivel::ReadImport(f.source.string(), f.media.string(), limits);
  // Opened read-only and immutable: not one byte changes, no journal appears.
  FUZZ_CHECK(tivel::fuzz::ReadFileOrEmpty(f.source.string()) == bytes, "the source changed");
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    FUZZ_CHECK(!fs::exists(f.source.string() + suffix), std::string("left ") + suffix);
  if (!preview) return 0;

  const auto& p = *preview;
  int available = 0, missing = 0, startable = 0;
  for (const auto& c : p.Channels) {
    const std::string what = "channel " + std::to_string(c.ID) + " " + Quoted(c.Name);
    FUZZ_CHECK(c.Mode == "copy" && !c.Desired && c.Poster.empty(), what);
    bool any = false;
    for (std::size_t i = 0; i < c.Videos.size(); ++i) {
      const auto& v = c.Videos[i];
      const std::string vwhat = what + " video " + Quoted(v.Path);
      FUZZ_CHECK(v.Position == static_cast<int>(i), vwhat);
      FUZZ_CHECK(std::isfinite(v.Duration) && v.Duration >= 0, vwhat + " duration " + std::to_string(v.Duration));
      if (v.Bad) {
        ++missing;
        continue;
      }
      ++available;
      any = true;
      FUZZ_CHECK(v.Path.starts_with(f.resolved + "/"), vwhat);
      char buf[PATH_MAX];
      FUZZ_CHECK(::realpath(v.Path.c_str(), buf) && v.Path == buf, vwhat);
      struct stat st{};
      FUZZ_CHECK(::stat(v.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && tivel::isVideo(v.Path), vwhat);
    }
    startable += any ? 1 : 0;
  }
  FUZZ_CHECK(available == p.AvailableVideos && missing == p.MissingVideos && startable == p.StartableChannels,
             "counts");
  FUZZ_CHECK(p.AdjustedPaths <= p.AvailableVideos, "adjusted");
  FUZZ_CHECK(!p.Warnings.empty() && p.Warnings.size() <= 101, "warnings");
  return 0;
}
