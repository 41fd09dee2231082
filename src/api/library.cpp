// The media library: one-level listing, expansion of a selection into
// videos, and one channel per selected folder.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/ff_args.hpp"
#include "engine/profile.hpp"
#include "engine/manager.hpp"
#include "engine/probe.hpp"
#include "api/api.hpp"
#include "api/server.hpp"
#include "library/expand.hpp"
#include "library/media_info.hpp"
#include "library/names.hpp"
#include "library/natural.hpp"
#include "library/sidecar.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "tmdb/tmdb.hpp"

namespace tivel::http {

namespace {

constexpr auto kExpandLimit = std::chrono::seconds(15);
constexpr std::size_t kMaxStreamPaths = 50;
constexpr std::size_t kMaxBulkFolders = 100;

// A JSON list of strings; null leaves the list as it is (never created).
json::Field stringList(std::string_view key, std::vector<std::string>& out) {
  return json::Field{key, [key, &out](const nlohmann::json& v) -> Result<> {
                       if (!v.is_array()) {
                         return Fail("json: cannot unmarshal into field " + std::string(key) + " of type []string");
                       }
                       out.clear();
                       for (const auto& item : v) {
                         if (item.is_null()) {
                           out.emplace_back();
                           continue;
                         }
                         if (!item.is_string()) {
                           return Fail("json: cannot unmarshal " + std::string(item.type_name()) + " into field " +
                                       std::string(key) + " of type string");
                         }
                         out.push_back(item.get<std::string>());
                       }
                       return {};
                     }};
}

void files(Server& s, const Request& req, Response& res) {
  auto listing = ListDirectory(s.config.MediaRoot, req.Query("path").value_or(""));
  if (!listing) {
    fail(res, 400, listing.error().message);
    return;
  }
  json::Value entries = json::Value::array();
  for (const auto& e : listing->entries) {
    json::Value o = json::Value::object();
    o["name"] = e.name;
    o["path"] = e.path;
    o["directory"] = e.directory;
    o["size"] = e.size;
    entries.push_back(std::move(o));
  }
  json::Value out = json::Value::object();
  out["path"] = listing->path;
  out["root"] = s.config.MediaRoot;
  out["entries"] = std::move(entries);
  jsonOut(res, out);
}

void expandFiles(Server& s, const Request& req, Response& res) {
  std::vector<std::string> paths;
  if (!decode(res, req, {stringList("paths", paths)})) return;
  const WalkContext ctx{req.Stop(), std::chrono::steady_clock::now() + kExpandLimit};
  auto videos = ExpandVideos(ctx, s.config.MediaRoot, paths);
  if (!videos) {
    fail(res, 400, videos.error().message);
    return;
  }
  json::Value list = json::Value::array();
  for (const auto& v : *videos) list.push_back(ToJson(v));
  json::Value out = json::Value::object();
  out["videos"] = std::move(list);
  jsonOut(res, out);
}

// The last "/"-separated element of a resolved path.
std::string lastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0 && path.size() == 1) return "/";
  return path.substr(slash + 1);
}

// What copying each file into a copy-mode channel would meet: the reason
// the engine will transcode it instead (see CopyObstacle) and the reason it
// will encode its sound instead of copying it (see AudioObstacle), each ""
// when that part copies well, when there is no sound, or when the file
// cannot be read (the engine then reports why); and the sound track a
// channel of the given languages plays ("" without sound). The engine's
// probe memory serves them all.
void streams(Server& s, const Request& req, Response& res) {
  std::vector<std::string> paths;
  std::vector<std::string> languages;  // the channel's preferred sound languages
  if (!decode(res, req, {stringList("paths", paths), stringList("languages", languages)})) return;
  if (paths.size() > kMaxStreamPaths) {
    fail(res, 400, "Máximo 50 rutas");
    return;
  }
  // A channel without languages of its own plays the server's.
  languages = PreferredLanguages(OutputChoice{.Languages = languages}, s.store.GetSettings());
  json::Value items = json::Value::array();
  for (const auto& path : paths) {
    json::Value o = json::Value::object();
    o["path"] = path;
    auto resolved = SafePath(s.config.MediaRoot, path);
    const auto found = resolved ? s.manager.StreamsOf(req.Stop(), *resolved) : std::nullopt;
    const int track = found ? ChooseAudioTrack(found->audio, languages) : 0;
    o["copy_obstacle"] = found ? CopyObstacle(*found).value_or("") : std::string();
    o["audio_note"] = found ? AudioObstacle(WithAudioTrack(*found, track)).value_or("") : std::string();
    o["audio_track"] = found ? DescribeAudioTrack(*found, track) : std::string();
    items.push_back(std::move(o));
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  jsonOut(res, out);
}

// What a bulk creation makes of the selected folders.
struct BulkOptions {
  std::string category;
  bool follow = false;  // each channel made follows its folder
  bool byShow = false;  // a channel per show rather than per folder
};

// The show folders a selected folder stands for: a season folder its show's;
// a folder with season folders or videos of its own itself; any other its
// subfolders (a "Series" folder holds the shows).
std::vector<std::string> showFolders(const std::string& folder) {
  namespace fs = std::filesystem;
  if (SeasonOfFolder(lastElement(folder)) >= 0) return {fs::path(folder).parent_path().string()};
  std::vector<std::string> subfolders;
  bool own = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    if (e.is_directory(ec)) {
      if (SeasonOfFolder(name) >= 0) own = true;
      subfolders.push_back(e.path().string());
    } else if (isMedia(name)) {
      own = true;
    }
  }
  if (own || subfolders.empty()) return {folder};
  std::sort(subfolders.begin(), subfolders.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
  return subfolders;
}

// A show's name: its tvshow.nfo's title, else its folder's cleaned name.
std::string showName(const Server& s, const std::string& folder) {
  if (auto nfo = ReadSidecar(s.config.MediaRoot, folder + "/tvshow.nfo");
      nfo && nfo->kind == Sidecar::Kind::Show && !nfo->entries.front().title.empty())
    return nfo->entries.front().title;
  const std::string clean = CleanName(lastElement(folder));
  return clean.empty() ? lastElement(folder) : clean;
}

// What the editor shows of each entry: its label (EntryLabel of the stored
// record, or of the names when there is none) and its known duration.
void mediaLabels(Server& s, const Request& req, Response& res) {
  std::vector<std::string> paths;
  if (!decode(res, req, {stringList("paths", paths)})) return;
  if (paths.size() > 10000) {
    fail(res, 400, "Máximo 10000 rutas");
    return;
  }
  auto known = s.store.MediaOf(paths);
  if (!known) return fail(res, known.error());
  json::Value items = json::Value::array();
  for (const auto& path : paths) {
    json::Value o = json::Value::object();
    o["path"] = path;
    auto it = known->find(path);
    // A file no rescan has described yet (an explicit list's) is read now,
    // sidecars included, when it lies inside the media root.
    MediaInfo m;
    if (it != known->end()) {
      m = it->second;
    } else if (auto safe = SafePath(s.config.MediaRoot, path); safe && *safe == path) {
      m = ReadMediaInfo(s.config.MediaRoot, path).info;
    } else {
      m = ParseMediaName(path);
    }
    o["label"] = EntryLabel(m);
    o["duration"] = m.Duration;
    items.push_back(std::move(o));
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  jsonOut(res, out);
}

// The folder's own image (FolderArtwork) copied among the stored posters,
// as a poster from TMDB is, so that the channel made from the folder shows
// it: "/posters/<name>", or empty when the folder has none that is a JPEG
// of at most 5 MiB inside the media root.
std::string folderPoster(Server& s, const std::string& folder) {
  constexpr std::size_t kMaxPoster = 5 << 20;
  const std::string art = FolderArtwork(folder);
  if (art.empty()) return {};
  auto fd = sys::OpenBeneath(s.config.MediaRoot, art);
  if (!fd) return {};
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= kMaxPoster) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kMaxPoster || !bytes.starts_with("\xFF\xD8\xFF")) return {};
  const std::string name = tmdb::PosterFileName("folder:" + art);
  if (!sys::WriteFileAtomic(s.store.Data() + "/posters/" + name, bytes, 0600)) return {};
  return "/posters/" + name;
}

// Builds the channel of one folder, its files probed; the error text on
// failure. A channel that follows its folder leaves out a file the prober
// cannot read, as its rescans would, and names it with the reason in
// `skipped`; one made once from a list refuses the folder. Takes no lock:
// the probes may take long.
Result<Channel> bulkFolder(Server& s, const Request& req, const std::string& folder, const BulkOptions& options,
                           std::vector<std::string>& skipped, const std::string& name = {}) {
  auto resolved = SafePath(s.config.MediaRoot, folder);
  if (!resolved) return std::unexpected(resolved.error());
  auto videos = ExpandVideos(WalkContext{req.Stop()}, s.config.MediaRoot, {*resolved});
  if (!videos) return std::unexpected(videos.error());
  Channel c;
  c.Name = name.empty() ? lastElement(*resolved) : name;
  c.Category = options.category;
  c.Mode = "copy";
  c.Poster = folderPoster(s, *resolved);
  if (options.follow) c.Sources = {*resolved};
  for (auto& v : *videos) {
    auto duration = ProbeMedia(s, req.Stop(), v.Path);
    if (!duration) {
      if (!options.follow) return Fail(v.Path + ": " + duration.error().message);
      skipped.push_back(v.Path + ": " + duration.error().message);
      continue;
    }
    v.Duration = *duration;
    c.Videos.push_back(std::move(v));
  }
  return c;
}

void bulk(Server& s, const Request& req, Response& res) {
  std::vector<std::string> folders;
  BulkOptions options;
  std::string per = "folder";
  if (!decode(res, req,
              {stringList("folders", folders), {"category", &options.category}, {"follow", &options.follow},
               {"per", &per}}))
    return;
  if (folders.size() > kMaxBulkFolders) {
    fail(res, 400, "Máximo 100 carpetas");
    return;
  }
  if (per != "folder" && per != "show") {
    fail(res, 400, "per debe ser \"folder\" o \"show\"");
    return;
  }
  options.byShow = per == "show";
  json::Value results = json::Value::array();
  auto one = [&](const std::string& folder, const std::string& name) {
    json::Value o = json::Value::object();
    o["folder"] = folder;
    // Every file is probed before the server's lock is taken, and the lock
    // is held for the save alone: a stop or a save of another channel
    // waits for one transaction, not for thousands of probes. A new
    // channel has nothing that could have changed meanwhile.
    std::vector<std::string> skipped;
    auto built = bulkFolder(s, req, folder, options, skipped, name);
    Result<> saved = built ? Result<>{} : Result<>{std::unexpected(built.error())};
    if (built) {
      std::lock_guard lock(s.mut);
      saved = s.store.SaveChannel(*built);
    }
    if (saved) {
      o["id"] = built->ID;
      // Its files' descriptions are read by the rescan thread.
      if (options.follow) RescanSoon(s, built->ID);
      if (!skipped.empty()) {
        json::Value list = json::Value::array();
        for (const auto& why : skipped) list.push_back(why);
        o["skipped"] = std::move(list);
      }
    } else {
      o["error"] = saved.error().message;
    }
    results.push_back(std::move(o));
  };
  std::set<std::string> shows;  // a show selected by two of its seasons is made once
  for (const auto& folder : folders) {
    if (!options.byShow) {
      one(folder, {});
      continue;
    }
    auto resolved = SafePath(s.config.MediaRoot, folder);
    if (!resolved) {
      json::Value o = json::Value::object();
      o["folder"] = folder;
      o["error"] = resolved.error().message;
      results.push_back(std::move(o));
      continue;
    }
    for (const auto& show : showFolders(*resolved)) {
      if (shows.insert(show).second) one(show, showName(s, show));
    }
  }
  s.store.Event(0, EventKind::Bulk, "Creación masiva completada");
  jsonOut(res, results);
}

}  // namespace

void RegisterLibraryRoutes(Server& s, Routes& routes) {
  routes.api.Handle("GET /api/files", [&s](const Request& req, Response& res) { files(s, req, res); });
  routes.api.Handle("POST /api/files/expand", [&s](const Request& req, Response& res) { expandFiles(s, req, res); });
  routes.api.Handle("POST /api/files/streams", [&s](const Request& req, Response& res) { streams(s, req, res); });
  routes.api.Handle("POST /api/bulk", [&s](const Request& req, Response& res) { bulk(s, req, res); });
  routes.api.Handle("POST /api/files/media", [&s](const Request& req, Response& res) { mediaLabels(s, req, res); });
}

}  // namespace tivel::http
