#pragma once
// Each channel's playlist as players get it, kept in memory between changes.
//
// Players ask for the playlist every few seconds, many of them at once;
// the encoder rewrites it once per segment. Reading the playlist and the
// record of runs (runs.hpp) and rendering them (ServedPlaylist) once per change of either
// file, instead of once per request, leaves each request a stat of each
// file and a look-up. A file's identity is its device, inode, size and
// modification time to the nanosecond: the encoder replaces its playlist by
// renaming a new one into place, the worker its record of runs likewise. The
// stats go through the streams folder held open, so that each walks two
// names instead of the whole data directory's path.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <atomic>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tivel {

class PlaylistCache {
 public:
  // What the cache may hold at once: the least recently served playlists
  // go first. A playlist larger than `bytes` alone is served, not kept.
  struct Limits {
    std::size_t entries = 1024;
    std::size_t bytes = 8u << 20;
  };

  // The playlist of one channel as served: the rendered text, shared by
  // every answer that sends it, and the encoder's playlist file's
  // modification time (what answers give as Last-Modified).
  struct Page {
    std::shared_ptr<const std::string> text;
    std::time_t modified = 0;
  };

  // The playlists of the channels of the data directory `dataDir`.
  explicit PlaylistCache(std::string dataDir) : PlaylistCache(std::move(dataDir), Limits{}) {}
  PlaylistCache(std::string dataDir, Limits limits);
  ~PlaylistCache();
  PlaylistCache(const PlaylistCache&) = delete;
  PlaylistCache& operator=(const PlaylistCache&) = delete;

  // The playlist of channel `id`'s stream directory (StreamDir) as served:
  // rendered again when its playlist or record of runs changed since it was
  // last, else the copy in memory. nullopt when `dir` holds no playlist
  // (a stopped channel; the channel's copy is then dropped). Any thread;
  // the lock is never held while a file is read, and requests for
  // unchanged playlists share it (the network threads answer them).
  std::optional<Page> Get(std::int64_t id);
  // Forgets channel `id`'s copy (the channel stopped or was deleted).
  void Drop(std::int64_t id);

  // What is held now (tests, figures).
  std::size_t Entries();
  std::size_t Bytes();
  // Renders since the cache was made: how often a change was read (tests).
  std::uint64_t Renders();

 private:
  // A file as stat sees it; `present` false when there is none.
  struct Stamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Entry(Stamp p, Stamp j, Page pg) : playlist(p), joins(j), page(std::move(pg)) {}
    const Stamp playlist;
    const Stamp joins;
    const Page page;
    // When it was last served (tick_), for the eviction; set under a
    // shared lock.
    std::atomic<std::uint64_t> used{0};
  };
  static Stamp stampOf(const struct stat& st);
  // <data>/streams held open, or -1 while it is not there.
  int streamsFD();
  // Keeps what was rendered for `id` and evicts the least recently used
  // past the limits. Caller holds mu_ exclusively.
  void keepLocked(std::int64_t id, Stamp playlist, Stamp joins, const Page& page);
  void dropLocked(std::int64_t id);

  const std::string dataDir_;
  const Limits limits_;
  // <data>/streams, opened (O_PATH) once it exists; -1 until then. Never
  // closed before the cache goes, so a stat racing its opening is safe.
  std::atomic<int> streams_{-1};
  // Exclusive to change entries_ and the totals; shared to serve.
  std::shared_mutex mu_;
  std::unordered_map<std::int64_t, Entry> entries_;
  std::size_t bytes_ = 0;
  std::atomic<std::uint64_t> tick_{0};
  std::uint64_t renders_ = 0;
};

}  // namespace tivel
