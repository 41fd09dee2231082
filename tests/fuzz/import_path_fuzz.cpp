// The import's path resolution on any path, over a fixed media tree with
// names that differ only in letter case, a non-ASCII folder, a directory
// and a subtitle that look like videos or not, and a link that leads out.
// Properties: a resolved path is a regular video file inside the root,
// already free of links; a path that names such a file as written comes
// back unchanged; any other success only repaired the letter case of the
// path as written (after "." and ".." are taken away), picking a name that
// exists as written over others of the same letters and no name where
// several are alike.
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/importer.hpp"
#include "fuzz_support.hpp"
#include "library/natural.hpp"

using tivel::fuzz::Quoted;
namespace fs = std::filesystem;

namespace {

struct Tree {
  std::string media;     // the root as configured
  std::string resolved;  // realpath of the root
  std::vector<std::string> files;  // every usable file

  Tree() {
    const fs::path base = fs::path(tivel::fuzz::ScratchDir()) / "import-path";
    const fs::path m = base / "media";
    for (const char* f : {"movies/a.mp4", "movies/b.mp4", "series/Show/ep1.mkv", "Películas/ÉPICA.mkv", "dup/a.mkv",
                          "DUP/a.mkv", "sub.srt"}) {
      fs::create_directories((m / f).parent_path());
      tivel::fuzz::WriteFileOrDie((m / f).string(), "v");
    }
    fs::create_directories(m / "dir.mkv");
    fs::create_directories(base / "outside");
    tivel::fuzz::WriteFileOrDie((base / "outside/x.mkv").string(), "v");
    fs::create_directory_symlink(base / "outside", m / "link");
    // Given in its resolved spelling, so that the root's own spellings
    // (the safe_path target's concern) do not blur the properties.
    resolved = realpathOf(m.string());
    if (resolved.empty()) std::abort();
    media = resolved;
    for (const auto& e : fs::recursive_directory_iterator(media)) {
      if (usable(e.path().string())) files.push_back(e.path().string());
    }
  }

  static std::string realpathOf(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
  }

  // Whether `p` is a regular video file strictly inside the root.
  bool usable(const std::string& p) const {
    struct stat st{};
    return p.starts_with(resolved + "/") && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && tivel::isVideo(p);
  }
};

FUZZ_ORACLE std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : fs::path(path)) out.push_back(e.string());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tree tree;
  FuzzedDataProvider in(data, size);
  // Relative to the root, absolute under it, or as the bytes say.
  const int form = in.ConsumeIntegralInRange(0, 2);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  if (rest.find('\0') != std::string::npos) return 0;  // no path holds one
  const std::string path = form == 0   ? rest.substr(std::min(rest.find_first_not_of('/'), rest.size()))
                           : form == 1 ? tree.media + "/" + rest
                                       : rest;
  const std::string what = Quoted(path);

  const auto got = tivel::resolveImportedPath(tree.media, path);
  const std::string absolute = path.starts_with('/') ? path : tree.media + "/" + path;
  const std::string asWritten = Tree::realpathOf(absolute);
  if (tree.usable(asWritten)) {
    FUZZ_CHECK(got.has_value(), what + " refused: " + got.error().message);
    FUZZ_CHECK(*got == asWritten, what + " -> " + Quoted(*got));
  }
  if (!got) return 0;

  FUZZ_CHECK(tree.usable(*got), what + " -> " + Quoted(*got));
  FUZZ_CHECK(Tree::realpathOf(*got) == *got, what + " -> " + Quoted(*got));
  if (*got != asWritten) {
    // Only letter case was repaired: the lexically cleaned request, placed
    // under the resolved root, folds to the same text.
    std::string cleaned = fs::path(absolute).lexically_normal().string();
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    FUZZ_CHECK(cleaned.starts_with(tree.media + "/") && tivel::FoldCase(cleaned) == tivel::FoldCase(*got),
               what + " -> " + Quoted(*got));
    // And it was the one way to repair it: among the files of the same
    // letters, element by element, a name that exists as written wins.
    std::vector<std::vector<std::string>> candidates;
    for (const auto& file : tree.files) {
      if (tivel::FoldCase(file) == tivel::FoldCase(*got)) candidates.push_back(elements(file));
    }
    const auto wanted = elements(cleaned);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const bool exact = std::any_of(candidates.begin(), candidates.end(),
                                     [&](const auto& c) { return i < c.size() && c[i] == wanted[i]; });
      if (exact) std::erase_if(candidates, [&](const auto& c) { return i >= c.size() || c[i] != wanted[i]; });
    }
    FUZZ_CHECK(candidates.size() == 1 && candidates.front() == elements(*got),
               what + " -> " + Quoted(*got) + " among " + std::to_string(candidates.size()) + " of the same letters");
  }
  return 0;
}
