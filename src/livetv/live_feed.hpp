#pragma once
// Continuous MPEG-TS from a channel's HLS output: the segments the encoder
// lists in index.m3u8, sent one after another as they appear, without a
// second encoder. One watcher thread, started with the first reader, follows
// the playlists of the channels that have readers (a stat every poll, a read
// when the file changed) and wakes the readers waiting at the live edge.
//
// Each file a channel plays starts its encoder's clock anew, so a feed
// rewrites every new segment once onto one continuous timeline (TsTimeline)
// into an unnamed file beside the segments (in memory where the file system
// has no unnamed files or no room), kept while the segment is listed; all
// its readers send that same copy with sendfile. The copies take about the
// playlist's window again on disk while a channel has readers.
//
// Memory per reader: one open descriptor and a few hundred bytes of state
// here and in the listener (no media is buffered in the process; the
// kernel's socket send buffer, at most net.ipv4.tcp_wmem's maximum, holds
// what the client has not read yet). A reader whose segment has left the
// playlist's window (about 32 s of media) is dropped, even in the middle of
// sending that segment, so that it holds no copy the feed has let go of.
//
// The copies never take the last of the disk: one goes to disk only while
// the disk keeps at least kDiskFloor free after it (see CopyFitsOnDisk),
// else to memory within kCopyMemoryBudget for all feeds together; a
// segment that fits neither is skipped (its readers jump a few seconds) and
// the channel's activity log says so once per episode.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/response.hpp"
#include "util/thread_pool.hpp"

namespace tivel::http {

// A segment listed by an HLS media playlist: the number the encoder puts in
// its name (SegmentNumber), the name, and whether an #EXT-X-DISCONTINUITY
// tag comes before it, since the segment of ours before (the first segment
// of a new encoder run).
struct ListedSegment {
  std::uint64_t number = 0;
  std::string name;
  bool discontinuity = false;
  bool operator==(const ListedSegment&) const = default;
};
// The playlist's segments of ours in the order listed (ParsePlaylist); other
// entries are skipped.
std::vector<ListedSegment> ListedSegmentNumbers(std::string_view playlist);

// Where a reader starts: this many segments before the live edge (the last
// listed segment included), as HLS players do, so that playback starts at
// once and with a little buffer.
inline constexpr std::size_t kLiveStartSegments = 3;

// Whether a copy of `size` bytes may go to a file system of `total` bytes
// with `available` bytes free: afterwards the larger of 5 % of the disk and
// 256 MiB must still be free, so that encoders, the database and logins
// never find the disk full because of readers.
bool CopyFitsOnDisk(std::uint64_t total, std::uint64_t available, std::uint64_t size);
// Bytes of copies held in memory (where the disk had no room) for all
// feeds together; past it a segment is skipped instead.
inline constexpr std::uint64_t kCopyMemoryBudget = 128ull << 20;

class LiveFeeds {
 public:
  struct Hooks {
    // Whether a channel's worker runs. A feed of a channel that does not
    // run ends its readers whatever files are left in its directory (a
    // worker that gave up leaves its playlist behind); a running one with
    // no playlist yet is starting.
    std::function<bool(std::int64_t)> running;
    // Told at every poll which channels have readers: they are being
    // watched (an on-demand channel stays awake for them). Empty: nothing.
    std::function<void(std::int64_t)> watched;
    // Whether the continuous streams are published at all; asked once per
    // poll while feeds have readers. Empty: always.
    std::function<bool()> published;
    // Records a line in channel `id`'s activity log (copies skipped or
    // moved to memory for want of disk). Empty: nothing is recorded.
    std::function<void(std::int64_t id, const std::string& message)> note;
    // Starts the watcher thread (tests inject one that fails); empty:
    // std::thread.
    ThreadStarter startThread;
    // Told, once per episode, why the watcher could not be started.
    std::function<void(const std::string& why)> fault;
  };
  // Feeds of the channels under <dataDir>/streams. `poll` is the watcher's
  // period.
  LiveFeeds(std::string dataDir, Hooks hooks, std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  // Ends every open stream cleanly (its readers get the end of the body at
  // their next piece) and stops the watcher.
  ~LiveFeeds();
  // Ends every open stream now, as when the service stops. Any thread.
  void EndAll();
  LiveFeeds(const LiveFeeds&) = delete;
  LiveFeeds& operator=(const LiveFeeds&) = delete;

  // A body that streams channel `id` from near its live edge until the
  // channel stops; null while the watcher cannot be started (the host
  // refuses a thread: tried again after a growing wait), and the caller
  // answers 503. Any thread.
  std::unique_ptr<BodySource> Open(std::int64_t id);
  struct Feed;

 private:
  // Starts the watcher unless it runs; false when the host refuses it now
  // or refused it a moment ago. Caller holds mu_.
  bool ensureWatcher();
  void watch(std::stop_token stop);
  // Brings `feed` up to date with its playlist; `published` false ends it.
  void refresh(Feed& feed, bool published = true);

  const std::string data_;
  const Hooks hooks_;
  const std::chrono::milliseconds poll_;
  mutable std::mutex mu_;  // guards feeds_, watcher_, backoff_; taken before a feed's lock
  std::map<std::int64_t, std::weak_ptr<Feed>> feeds_;
  std::condition_variable_any cv_;
  std::stop_source stop_;
  StartBackoff backoff_;
  std::thread watcher_;  // last: it stops first
};

}  // namespace tivel::http
