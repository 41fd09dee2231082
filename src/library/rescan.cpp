#include "library/rescan.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>

#include "library/media_info.hpp"
#include "library/natural.hpp"

namespace tivel {

bool InsideFolders(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    std::string prefix = f;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/'))
      return true;
    if (prefix == "/") return true;
  }
  return false;
}

std::string RescanMessage(int added, int removed) {
  std::string out;
  if (added > 0) out += std::to_string(added) + (added == 1 ? " archivo nuevo" : " archivos nuevos");
  if (removed > 0) {
    if (!out.empty()) out += ", ";
    out += std::to_string(removed) + (removed == 1 ? " retirado" : " retirados");
  }
  return out.empty() ? "sin cambios" : out;
}

Result<RescanPlan> PlanRescan(Store& store, const WalkContext& ctx, const std::string& mediaRoot, const Channel& c,
                              const ProbeFn& probe, std::uint64_t seed) {
  RescanPlan plan;
  plan.before = c.Videos;
  if (c.Sources.empty()) {
    plan.videos = c.Videos;
    return plan;
  }
  auto found = ExpandVideos(ctx, mediaRoot, c.Sources);
  if (!found) return std::unexpected(found.error());

  std::vector<std::string> paths;
  paths.reserve(found->size());
  for (const auto& v : *found) paths.push_back(v.Path);
  // Folders with no video at all while the channel holds some of theirs
  // are far more often a disk not mounted than a library emptied: the
  // playlist is kept.
  if (paths.empty()) {
    for (const auto& v : c.Videos) {
      if (InsideFolders(v.Path, c.Sources)) return Fail(ErrorKind::Unavailable, "las carpetas no tienen videos; se conserva la lista");
    }
  }
  auto known = store.MediaOf(paths);
  if (!known) return std::unexpected(known.error());

  // The entries there already, by path, in playlist order: a path listed
  // n times keeps n entries.
  std::unordered_map<std::string, std::vector<const Video*>> current;
  for (const auto& v : c.Videos) current[v.Path].push_back(&v);

  struct Item {
    std::string path;
    double mtime = 0;
    std::vector<Video> entries;
  };
  std::vector<Item> items;
  items.reserve(paths.size());
  for (const auto& path : paths) {
    if (ctx.stop.stop_requested()) return Fail("context canceled");
    const std::string stamp = MediaStamp(path);
    MediaInfo info;
    const bool recorded = known->contains(path);
    if (auto it = known->find(path); it != known->end() && it->second.Sidecars == stamp) {
      info = it->second;
    } else {
      MediaRead read = ReadMediaInfo(mediaRoot, path);
      for (auto& p : read.problems) plan.problems.push_back(std::move(p));
      info = std::move(read.info);
      // The duration is kept while the file itself is the same one.
      if (it != known->end() && it->second.Size == info.Size && it->second.Mtime == info.Mtime)
        info.Duration = it->second.Duration;
    }
    if (info.Duration <= 0) {
      // An entry there already, of a file never recorded (listed before it
      // was followed), keeps its measured duration; a recorded file that
      // changed is measured again.
      if (auto it = current.find(path); !recorded && it != current.end() && it->second.front()->Duration > 0) {
        info.Duration = it->second.front()->Duration;
      } else {
        auto seconds = probe(path);
        if (!seconds) {
          plan.problems.push_back(path + ": " + seconds.error().message);
          continue;
        }
        info.Duration = *seconds;
      }
      plan.media.push_back(info);
    } else if (auto it = known->find(path); it == known->end() || it->second.Sidecars != info.Sidecars) {
      plan.media.push_back(info);
    }
    Item item;
    item.path = path;
    item.mtime = info.Mtime;
    if (auto it = current.find(path); it != current.end()) {
      for (const Video* v : it->second) {
        Video kept = *v;
        kept.Duration = info.Duration;
        item.entries.push_back(std::move(kept));
      }
    } else {
      Video fresh;
      fresh.Path = path;
      fresh.Duration = info.Duration;
      item.entries.push_back(std::move(fresh));
      ++plan.added;
    }
    items.push_back(std::move(item));
  }

  if (c.Order == "newest") {
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.mtime > b.mtime; });
  } else if (c.Order == "shuffle") {
    std::mt19937_64 random(seed);
    std::shuffle(items.begin(), items.end(), random);
  }
  for (auto& item : items) {
    for (auto& v : item.entries) plan.videos.push_back(std::move(v));
  }
  // Entries outside the folders stay as they were, after the folders' files.
  for (const auto& v : c.Videos) {
    if (!InsideFolders(v.Path, c.Sources)) plan.videos.push_back(v);
  }
  // What left: entries inside the folders whose file was not found.
  {
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : c.Videos) {
      if (InsideFolders(v.Path, c.Sources) && !std::binary_search(sorted.begin(), sorted.end(), v.Path)) ++plan.removed;
    }
  }
  if (plan.videos.size() != c.Videos.size()) {
    plan.changed = true;
  } else {
    for (std::size_t i = 0; i < plan.videos.size(); ++i) {
      if (plan.videos[i].Path != c.Videos[i].Path || plan.videos[i].Duration != c.Videos[i].Duration) {
        plan.changed = true;
        break;
      }
    }
  }
  return plan;
}

}  // namespace tivel
