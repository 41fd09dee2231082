#pragma once
// Continuous MPEG-TS from a channel's HLS output: the segments the encoder
// lists in index.m3u8, sent one after another as they appear, without a
// second encoder. One watcher thread follows the playlists of the channels
// that have readers (a stat every poll, a read when the file changed) and
// wakes the readers waiting at the live edge.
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
// what the client has not read yet). A reader that falls behind the
// playlist's window (about 32 s of media) is dropped.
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

#include "http/api.hpp"

namespace tivel::http {

// A segment listed by an HLS media playlist: the number the encoder puts in
// its name ("segment-<n>.ts"), the name, and whether a discontinuity tag
// comes before it (the first segment of a new encoder run).
struct ListedSegment {
  std::uint64_t number = 0;
  std::string name;
  bool discontinuity = false;
  bool operator==(const ListedSegment&) const = default;
};
// The playlist's segments in order; lines that are not our segment names
// are skipped.
std::vector<ListedSegment> ListedSegmentNumbers(std::string_view playlist);

// Where a reader starts: this many segments before the live edge (the last
// listed segment included), as HLS players do, so that playback starts at
// once and with a little buffer.
inline constexpr std::size_t kLiveStartSegments = 3;

class LiveFeeds {
 public:
  // Feeds of the channels under <dataDir>/streams; `running` tells whether a
  // channel's worker runs (a missing playlist then means "not yet", not
  // "stopped"). `poll` is the watcher's period.
  LiveFeeds(std::string dataDir, std::function<bool(std::int64_t)> running,
            std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  // Stops the watcher; readers still open keep their feed and end at their
  // next wait.
  ~LiveFeeds();
  LiveFeeds(const LiveFeeds&) = delete;
  LiveFeeds& operator=(const LiveFeeds&) = delete;

  // A body that streams channel `id` from near its live edge until the
  // channel stops. Any thread.
  std::unique_ptr<BodySource> Open(std::int64_t id);
  struct Feed;

 private:
  void watch(std::stop_token stop);
  void refresh(Feed& feed);

  const std::string data_;
  const std::function<bool(std::int64_t)> running_;
  const std::chrono::milliseconds poll_;
  mutable std::mutex mu_;  // guards feeds_; taken before a feed's lock
  std::map<std::int64_t, std::weak_ptr<Feed>> feeds_;
  std::condition_variable_any cv_;
  std::jthread watcher_;  // last: it stops first
};

}  // namespace tivel::http
