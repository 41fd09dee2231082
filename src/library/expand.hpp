#pragma once
// Walking the media tree: one-level listings for the library browser and the
// bounded, symbolic-link-safe expansion of a selection into videos.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "store/records.hpp"
#include "util/error.hpp"

namespace tivel {

// Cancellation and time limit of one walk. The walk checks it before every
// visited path and fails with "context canceled" once `stop` is requested or
// "context deadline exceeded" once `deadline` has passed.
struct WalkContext {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The bounds of one expansion. The defaults are the service's; tests lower
// them where a tree large enough to reach them would be impractical.
struct ExpandLimits {
  int maxVisits = 100000;        // every visited path counts, skipped or seen ones too
  int maxDepth = 64;             // levels below a selected item
  std::size_t maxVideos = 10000;
};

// Expands `paths` (absolute, or relative to `mediaRoot`) into the videos they
// hold: folders recursively (names beginning with "." skipped), every path
// confined to the media root with symbolic links resolved, each resolved path
// taken once, sorted with naturalLess and numbered by position. The first
// problem ends the walk with the user's message ("ruta fuera de medios" of a
// link leading out, the limits, an unreadable folder). Any thread.
Result<std::vector<Video>> ExpandVideos(const WalkContext& ctx, const std::string& mediaRoot,
                                        const std::vector<std::string>& paths, const ExpandLimits& limits = {});

// One entry of a directory listing.
struct DirEntry {
  std::string name;  // as stored in the directory
  std::string path;  // resolved absolute path
  bool directory = false;
  std::int64_t size = 0;
};

struct Listing {
  std::string path;  // the resolved directory
  std::vector<DirEntry> entries;
};

// Lists one directory under the media root (`path` empty means the root) in
// byte-wise name order, keeping folders and videos whose resolved target lies
// inside the media root, at most 10000 entries. Hidden names, other files and
// entries that lead outside or nowhere are skipped silently. Errors: those of
// SafePath for `path`, or the file system's error when it cannot be read as a
// directory. Any thread.
Result<Listing> ListDirectory(const std::string& mediaRoot, const std::string& path);

}  // namespace tivel
