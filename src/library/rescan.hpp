#pragma once
// Folder sources: the playlist of a channel that follows folders is read
// again from them. What a rescan finds is planned here, outside any lock:
// the folders walked, new or changed files described (sidecars, names,
// artwork) and probed, the files in the channel's order. The caller writes
// the plan with Store::ReplacePlaylist, which refuses it when the channel
// was edited meanwhile.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library/expand.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace tivel {

// Measures a file's duration in seconds (the media prober, or a fake).
using ProbeFn = std::function<Result<double>(const std::string& path)>;

struct RescanPlan {
  std::vector<Video> before;          // the playlist the plan was made from
  std::vector<Video> videos;          // the new playlist
  std::vector<MediaInfo> media;       // records read again, to store
  int added = 0;                      // files that join
  int removed = 0;                    // entries that leave (their file is gone)
  bool changed = false;               // `videos` differs from `before` in paths, order or durations
  std::vector<std::string> problems;  // files that could not be probed, sidecars refused
};

// Plans the rescan of channel `c` (read with its playlist): its folders
// walked with ExpandVideos; each file whose MediaStamp differs from its
// stored record (or that has none) read again with ReadMediaInfo and probed
// when it has changed or has no duration; a file the prober refuses stays
// out and is named in `problems`. The playlist: the folders' files in the
// channel's order ("natural": natural order of paths; "newest": newest
// modification first; "shuffle": a permutation seeded by `seed`), each one
// already there keeping its entry (failures, bad mark), then the channel's
// entries outside its folders as they were. A channel without folders plans
// no change. Errors: the walk's (a folder gone or unreadable, a limit).
// Takes the store's connection only for its own short reads. Any thread.
Result<RescanPlan> PlanRescan(Store& store, const WalkContext& ctx, const std::string& mediaRoot, const Channel& c,
                              const ProbeFn& probe, std::uint64_t seed);

// The activity log's text of a rescan: "3 archivos nuevos, 1 retirado",
// "1 archivo nuevo", "2 retirados"; "sin cambios" when nothing joined or
// left.
std::string RescanMessage(int added, int removed);

// Whether `path` lies inside one of `folders` (or is one).
bool InsideFolders(const std::string& path, const std::vector<std::string>& folders);

}  // namespace tivel
