/*
 * Turns a selection of files and folders into a sorted list of videos, and lists a single folder
 * for browsing. Both jobs confine paths with SafePath and read folders through readDir. An
 * expansion feeds its items to one Walk, so the visit count, the set of seen paths and the result
 * span the whole selection; what the walk gathered is then sorted and numbered. An expansion ends
 * at the first error, while a listing passes over entries it cannot resolve or stat.
 */
#include "library/expand.hpp"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <optional>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>

#include "library/natural.hpp"
#include "store/config.hpp"

namespace tivel {

namespace {

constexpr std::size_t kMaxSelection = 10000;
constexpr std::size_t kMaxListing = 10000;

struct RawEntry {
  std::string name;
  unsigned char type;  // d_type: DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN...
};

// Reads the names of a directory (without "." and ".."), sorted byte-wise.
Result<std::vector<RawEntry>> readDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(SysError("open " + dir, errno));
  std::vector<RawEntry> out;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared again after each entry because storing the name may change it.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.push_back(RawEntry{std::string(name), e->d_type});
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  closedir(d);
  if (err != 0) return std::unexpected(SysError("readdirent " + dir, err));
  std::sort(out.begin(), out.end(), [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The state of one expansion. It keeps references to the context, root and limits, so these must
// outlive it.
class Walk {
 public:
  Walk(const WalkContext& ctx, const std::string& root, const ExpandLimits& limits)
      : ctx_(ctx), root_(root), limits_(limits) {}

  // Visits `p` at `depth`. `knownType` is set for a directory entry whose
  // type the directory reported as a plain file or folder: such a name is no
  // symbolic link, so inside an already resolved and confined folder its
  // joined path is already its resolved, confined form, and confining it
  // again would only repeat the parent's work.
  Result<> Visit(const std::string& p, int depth, std::optional<unsigned char> knownType) {
    if (ctx_.stop.stop_requested()) return Fail("context canceled");
    if (std::chrono::steady_clock::now() >= ctx_.deadline) return Fail("context deadline exceeded");
    ++visits_;
    // Both bounds are inclusive: at the defaults the 100000th visit and depth 64 pass, the
    // 100001st visit or depth 65 fails.
    if (visits_ > limits_.maxVisits || depth > limits_.maxDepth) {
      return Fail("selección demasiado grande o profunda; seleccione menos carpetas");
    }

    std::string resolved;
    if (knownType) {
      resolved = p;
    } else {
      auto safe = SafePath(root_, p);
      if (!safe) return Fail(p + ": " + safe.error().message);
      resolved = std::move(*safe);
    }
    // Marked as seen before the folder is read, so a link back to a parent folder resolves to a
    // known path and ends there instead of recursing. A repeat is a success without a result, not
    // an error.
    if (!seen_.insert(resolved).second) return {};

    bool directory = false;
    bool regular = false;
    if (knownType) {
      directory = *knownType == DT_DIR;
      regular = *knownType == DT_REG;
    } else {
      struct stat st {};
      if (::stat(resolved.c_str(), &st) != 0) return std::unexpected(SysError("stat " + resolved, errno));
      directory = S_ISDIR(st.st_mode);
      regular = S_ISREG(st.st_mode);
    }

    if (directory) {
      // readDir closes its handle before returning, so the recursion holds no open directory per
      // level.
      auto entries = readDir(resolved);
      if (!entries) return Fail("no se puede leer " + resolved + ": " + entries.error().message);
      for (const auto& e : *entries) {
        // Applies to names found in a folder; a hidden path that was itself selected is still
        // visited.
        if (e.name.front() == '.') continue;
        std::optional<unsigned char> type;
        // Links and entries of unknown type keep `type` empty, which sends them through SafePath
        // and stat.
        if (e.type == DT_REG || e.type == DT_DIR) type = e.type;
        if (auto r = Visit(joinPath(resolved, e.name), depth + 1, type); !r) return r;
      }
      return {};
    }
    if (!regular || !isMedia(resolved)) return {};
    Video v;
    v.Path = std::move(resolved);
    videos_.push_back(std::move(v));
    // Tested after the insertion, so exactly maxVideos videos pass and one more fails.
    if (videos_.size() > limits_.maxVideos) return Fail("máximo 10000 videos por canal");
    return {};
  }

  // Moves the list out, so call it once, after the last Visit.
  std::vector<Video> TakeVideos() { return std::move(videos_); }

 private:
  const WalkContext& ctx_;
  const std::string& root_;
  const ExpandLimits& limits_;
  int visits_ = 0;
  std::unordered_set<std::string> seen_;
  std::vector<Video> videos_;
};

// Sorts by naturalLess, lower-casing every path once rather than per
// comparison.
void sortNatural(std::vector<Video>& videos) {
  std::vector<std::string> keys;
  keys.reserve(videos.size());
  for (const auto& v : videos) keys.push_back(LowerUnicode(v.Path));
  // Every key shares the resolved root and often more; comparing from the
  // end of that shared prefix gives the same answers, as long as the cut does
  // not fall inside a run of digits.
  std::size_t shared = keys.empty() ? 0 : keys.front().size();
  // Shortens `shared` to what all keys have in common. For "/m/a1.mkv" and "/m/a12.mkv" that is
  // "/m/a1", 5 bytes; the digit loop then steps back to 4, so 1 and 12 are compared as whole
  // numbers.
  for (const auto& k : keys) {
    const auto diff = std::mismatch(keys.front().begin(), keys.front().begin() + static_cast<std::ptrdiff_t>(shared),
                                    k.begin(), k.end());
    shared = static_cast<std::size_t>(diff.first - keys.front().begin());
  }
  while (shared > 0 && keys.front()[shared - 1] >= '0' && keys.front()[shared - 1] <= '9') --shared;
  // Sorts indices rather than videos, so keys[i] keeps belonging to videos[i] during the sort and
  // each video is moved once afterwards.
  std::vector<std::size_t> order(videos.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const int c = NaturalCompareLowered(std::string_view(keys[x]).substr(shared), std::string_view(keys[y]).substr(shared));
    if (c != 0) return c < 0;
    // Paths whose lowered keys compare equal, such as two that differ in case alone, are ordered
    // by their original bytes, so the result does not depend on the input order.
    return videos[x].Path < videos[y].Path;
  });
  std::vector<Video> sorted;
  sorted.reserve(videos.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    sorted.push_back(std::move(videos[order[k]]));
    sorted.back().Position = static_cast<int>(k);
  }
  videos = std::move(sorted);
}

}  // namespace

Result<std::vector<Video>> ExpandVideos(const WalkContext& ctx, const std::string& mediaRoot,
                                        const std::vector<std::string>& paths, const ExpandLimits& limits) {
  if (paths.empty() || paths.size() > kMaxSelection) {
    return Fail("seleccione entre 1 y 10000 archivos o carpetas");
  }
  Walk walk(ctx, mediaRoot, limits);
  for (const auto& p : paths) {
    // Selected items start at depth 0 without a known type, which forces each through SafePath.
    if (auto r = walk.Visit(p, 0, std::nullopt); !r) return std::unexpected(r.error());
  }
  auto videos = walk.TakeVideos();
  sortNatural(videos);
  return videos;
}

Result<Listing> ListDirectory(const std::string& mediaRoot, const std::string& path) {
  auto dir = SafePath(mediaRoot, path);
  if (!dir) return std::unexpected(dir.error());
  auto entries = readDir(*dir);
  if (!entries) return std::unexpected(entries.error());
  Listing out;
  out.path = *dir;
  for (const auto& e : *entries) {
    // Counts kept entries, not names read; a longer folder is cut here without an error.
    if (out.entries.size() >= kMaxListing) break;
    if (e.name.front() == '.') continue;
    auto resolved = SafePath(mediaRoot, joinPath(*dir, e.name));
    if (!resolved) continue;
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) continue;
    const bool directory = S_ISDIR(st.st_mode);
    if (!directory && !isMedia(*resolved)) continue;
    // For a link, the name is the link's own while path, type and size are those of its target.
    out.entries.push_back(DirEntry{e.name, std::move(*resolved), directory, static_cast<std::int64_t>(st.st_size)});
  }
  return out;
}

}  // namespace tivel
