// Confinement to the media root: SafePath, the expansion of a selection into
// videos and the one-level listing, over a fixed tree with links that lead
// inside, outside, to the root's parent, in a loop and nowhere. Properties:
// nothing returned ever lies outside the root (checked with realpath), a
// returned path is already resolved, a plain relative path whose target is
// inside is never refused, and an expansion is a sorted list of distinct
// regular video files numbered by position.
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "library/expand.hpp"
#include "library/natural.hpp"
#include "store/config.hpp"

using tivel::fuzz::Quoted;
namespace fs = std::filesystem;

namespace {

struct Tree {
  std::string media;     // the root as configured
  std::string resolved;  // realpath of the root
  std::vector<std::string> roots;  // spellings of the same root

  Tree() {
    const fs::path base = tivel::fuzz::ScratchDir();
    const fs::path m = base / "media";
    for (const char* dir : {"a/b", "a/.hidden", "Ñ", "empty"}) fs::create_directories(m / dir);
    fs::create_directories(base / "outside/dir");
    fs::create_directories(base / "media-evil");
    for (const char* file : {"a/b/ep 1.mp4", "a/b/ep10.mkv", "a/b/EP2.MKV", "a/.hidden/x.mp4", "a/sub.srt",
                             "Ñ/ÉPICA.mkv", "file.mp4"})
      tivel::fuzz::WriteFileOrDie((m / file).string(), "v");
    tivel::fuzz::WriteFileOrDie((base / "outside/secret.mp4").string(), "v");
    tivel::fuzz::WriteFileOrDie((base / "media-evil/x.mp4").string(), "v");
    fs::create_directory_symlink("a", m / "in");
    fs::create_directory_symlink("../outside", m / "out");
    fs::create_directory_symlink(base / "outside", m / "abs_out");
    fs::create_directory_symlink("../media-evil", m / "evil");
    fs::create_symlink("loop", m / "loop");
    fs::create_directory_symlink("..", m / "up");
    fs::create_directory_symlink("../..", m / "a/back");
    fs::create_directory_symlink("..", m / "a/cycle");
    fs::create_symlink("nowhere", m / "dangling");
    fs::create_symlink("../outside/secret.mp4", m / "a/b/leak.mp4");
    fs::create_symlink("ep10.mkv", m / "a/b/same.mkv");
    fs::create_directory_symlink("media", base / "rootlink");
    media = m.string();
    resolved = realpathOf(media);
    roots = {media, media + "/", (base / "rootlink").string(), (base / "media/a/..").string()};
  }

  static std::string realpathOf(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
  }

  bool inside(const std::string& p) const {
    return p == resolved || (p.size() > resolved.size() && p.starts_with(resolved) && p[resolved.size()] == '/');
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

bool hasDotDot(std::string_view p) {
  while (!p.empty()) {
    const auto slash = p.find('/');
    if (p.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return false;
}

void checkSafePath(const std::string& root, const std::string& path) {
  const Tree& t = tree();
  const std::string what = Quoted(root) + " " + Quoted(path);
  auto r = tivel::SafePath(root, path);
  if (r) {
    FUZZ_CHECK(t.inside(*r), what + " gave " + Quoted(*r));
    FUZZ_CHECK(Tree::realpathOf(*r) == *r, what + " gave " + Quoted(*r));
    return;
  }
  // A relative path without ".." names what realpath finds below the root.
  if (path.empty() || path.front() == '/' || hasDotDot(path) || path.find('\0') != std::string::npos) return;
  const std::string target = Tree::realpathOf(t.resolved + "/" + path);
  if (!target.empty() && t.inside(target)) {
    FUZZ_CHECK(false, what + " refused with " + Quoted(r.error().message) + " though it is " + Quoted(target));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Tree& t = tree();
  FuzzedDataProvider in(data, size);
  const std::string& root = t.roots[in.ConsumeIntegralInRange<std::size_t>(0, t.roots.size() - 1)];
  std::vector<std::string> paths(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& p : paths) {
    p = in.ConsumeRandomLengthString(48);
    if (in.ConsumeBool()) p = t.media + "/" + p;
    checkSafePath(root, p);
  }

  const tivel::ExpandLimits limits{.maxVisits = 300, .maxDepth = 8, .maxVideos = 50};
  auto videos = tivel::ExpandVideos({}, root, paths, limits);
  if (videos) {
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < videos->size(); ++i) {
      const auto& v = (*videos)[i];
      const std::string what = Quoted(v.Path);
      FUZZ_CHECK(t.inside(v.Path) && Tree::realpathOf(v.Path) == v.Path, what);
      FUZZ_CHECK(tivel::isVideo(v.Path), what);
      struct stat st{};
      FUZZ_CHECK(::stat(v.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode), what);
      FUZZ_CHECK(distinct.insert(v.Path).second, what);
      FUZZ_CHECK(v.Position == static_cast<int>(i), what);
      if (i > 0) FUZZ_CHECK(!tivel::naturalLess(v.Path, (*videos)[i - 1].Path), what);
    }
  }

  auto listing = tivel::ListDirectory(root, paths[0]);
  if (listing) {
    FUZZ_CHECK(t.inside(listing->path), Quoted(listing->path));
    for (const auto& e : listing->entries) {
      FUZZ_CHECK(t.inside(e.path) && Tree::realpathOf(e.path) == e.path, Quoted(e.path));
      FUZZ_CHECK(!e.name.empty() && e.name.front() != '.' && e.name.find('/') == std::string::npos, Quoted(e.name));
    }
  }
  return 0;
}
