#include "engine/playlist_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/stream_dir.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kFirst = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:4,\nsegment-5.ts\n"
                               "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nsegment-6.ts\n";
// The same length as kFirst: only the file's identity tells them apart.
constexpr const char* kSecond = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:4,\nsegment-5.ts\n"
                                "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nsegment-7.ts\n";
constexpr const char* kSecondJoined = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:4,\nsegment-5.ts\n"
                                      "#EXTINF:4,\nsegment-7.ts\n";

// The encoder's way: a new file renamed into place.
void replace(const fs::path& file, const std::string& text) {
  WriteFile(file.string() + ".tmp", text);
  fs::rename(file.string() + ".tmp", file);
}

TEST(PlaylistCache, RendersOncePerChangeOfThePlaylistOrTheRecordOfRunsAndOtherwiseReadsNothing) {
  TempDir data;
  const fs::path dir = StreamDir(data.path().string(), 1);
  const fs::path playlist = dir / kPlaylistName;
  const fs::path runs = dir / kRunsFile;
  // A record of runs in which the run starting at `first` joins the one
  // before.
  const auto joining = [](int first) {
    return "{\"first\":" + std::to_string(first) + ",\"clock_start\":1.4,\"joined\":true}\n";
  };
  PlaylistCache cache(data.path().string());
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string served;
    bool renders;
  };
  const Step kSteps[] = {
      {"first request", [&] { replace(playlist, kFirst); }, kFirst, true},
      {"nothing changed", [] {}, kFirst, false},
      {"a new playlist of the same size", [&] { replace(playlist, kSecond); }, kSecond, true},
      {"the same bytes rewritten a nanosecond later",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(playlist.c_str(), &st), 0);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
         ASSERT_EQ(::utimensat(AT_FDCWD, playlist.c_str(), times, 0), 0);
       },
       kSecond, true},
      // Joins name media sequence numbers: the second entry is number 6.
      {"a run not listed yet joins", [&] { replace(runs, joining(7)); }, kSecond, true},
      {"the listed second run joins", [&] { replace(runs, joining(6)); }, kSecondJoined, true},
      {"nothing changed again", [] {}, kSecondJoined, false},
      {"the record gone", [&] { fs::remove(runs); }, kSecond, true},
  };
  for (const auto& step : kSteps) {
    step.change();
    const auto before = cache.Renders();
    // Many requests between changes: at most one render.
    for (int i = 0; i < 3; ++i) {
      const auto page = cache.Get(1);
      ASSERT_TRUE(page) << step.name;
      EXPECT_EQ(*page->text, step.served) << step.name;
      struct stat st {};
      ASSERT_EQ(::stat(playlist.c_str(), &st), 0);
      EXPECT_EQ(page->modified, st.st_mtim.tv_sec) << step.name;
    }
    EXPECT_EQ(cache.Renders() - before, step.renders ? 1u : 0u) << step.name;
  }
  EXPECT_EQ(cache.Entries(), 1u);
  EXPECT_EQ(cache.Bytes(), std::string(kSecond).size());

  // A stopped channel's playlist is removed: nothing served, nothing kept.
  fs::remove(playlist);
  EXPECT_FALSE(cache.Get(1));
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
  // A directory in its place is no playlist either.
  fs::create_directory(playlist);
  EXPECT_FALSE(cache.Get(1));
}

TEST(PlaylistCache, KeepsWithinItsLimitsDroppingTheLeastRecentlyServed) {
  TempDir data;
  auto channel = [&](int id, std::size_t size) {
    std::string text = "#EXTM3U\n";
    text.resize(size, '#');
    WriteFile(fs::path(StreamDir(data.path().string(), id)) / kPlaylistName, text);
  };
  struct Case {
    const char* name;
    PlaylistCache::Limits limits;
    std::vector<std::size_t> sizes;  // channel i + 1 has a playlist of this size
    std::vector<int> served;         // in this order
    std::vector<int> kept;           // what is still in memory afterwards
  };
  const Case kCases[] = {
      {"by number", {.entries = 2, .bytes = 1 << 20}, {100, 100, 100}, {1, 2, 1, 3}, {1, 3}},
      {"by bytes", {.entries = 10, .bytes = 250}, {100, 100, 100}, {1, 2, 3, 2}, {2, 3}},
      {"one too large for all of it", {.entries = 10, .bytes = 250}, {100, 300}, {1, 2}, {1}},
      {"none at all", {.entries = 0, .bytes = 250}, {100}, {1}, {}},
  };
  for (const auto& c : kCases) {
    PlaylistCache cache(data.path().string(), c.limits);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) channel(static_cast<int>(i) + 1, c.sizes[i]);
    for (int id : c.served) {
      const auto page = cache.Get(id);
      ASSERT_TRUE(page) << c.name;
      EXPECT_EQ(page->text->size(), c.sizes[id - 1]) << c.name;  // served whether kept or not
    }
    EXPECT_EQ(cache.Entries(), c.kept.size()) << c.name;
    std::size_t bytes = 0;
    for (int id : c.kept) bytes += c.sizes[id - 1];
    EXPECT_EQ(cache.Bytes(), bytes) << c.name;
    // What is kept answers without a render; what was dropped renders again.
    for (std::size_t id = 1; id <= c.sizes.size(); ++id) {
      const bool kept = std::ranges::find(c.kept, static_cast<int>(id)) != c.kept.end();
      const auto before = cache.Renders();
      ASSERT_TRUE(cache.Get(static_cast<std::int64_t>(id))) << c.name;
      EXPECT_EQ(cache.Renders() - before, kept ? 0u : 1u) << c.name << ": channel " << id;
      if (!kept) break;  // that render has changed what is kept
    }
  }
  // A channel dropped by hand renders again.
  PlaylistCache cache(data.path().string());
  channel(9, 50);
  ASSERT_TRUE(cache.Get(9));
  cache.Drop(9);
  EXPECT_EQ(cache.Entries(), 0u);
  ASSERT_TRUE(cache.Get(9));
  EXPECT_EQ(cache.Renders(), 2u);
}

// Readers on several threads while the encoder replaces its playlist: each
// gets a whole version, never one older than the one it got before.
TEST(PlaylistCache, ReadersSeeWholeVersionsInOrderWhileTheEncoderReplacesThem) {
  TempDir data;
  const fs::path dir = StreamDir(data.path().string(), 1);
  auto version = [](int n) {
    char line[128];
    std::snprintf(line, sizeof line, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:%06d\n#EXTINF:4,\nsegment-%06d.ts\n", n, n);
    return std::string(line);
  };
  replace(dir / kPlaylistName, version(0));
  PlaylistCache cache(data.path().string());
  constexpr int kVersions = 300;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      int last = -1;
      while (!done.load()) {
        const auto page = cache.Get(1);
        if (!page) {
          ++faults;
          continue;
        }
        int n = -1;
        if (std::sscanf(page->text->c_str(), "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:%d", &n) != 1 || *page->text != version(n) ||
            n < last)
          ++faults;
        last = n;
      }
    });
  for (int n = 1; n <= kVersions; ++n) replace(dir / kPlaylistName, version(n));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(*cache.Get(1)->text, version(kVersions));
}

}  // namespace
}  // namespace tivel
