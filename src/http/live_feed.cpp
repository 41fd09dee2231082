#include "http/live_feed.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "engine/hls_watch.hpp"
#include "http/ts_timeline.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "sys/proc.hpp"
#include "sys/unique_fd.hpp"
#include "util/counters.hpp"

namespace tivel::http {

std::vector<ListedSegment> ListedSegmentNumbers(std::string_view playlist) {
  std::vector<ListedSegment> out;
  bool discontinuity = false;
  std::size_t at = 0;
  while (at < playlist.size()) {
    auto end = playlist.find('\n', at);
    if (end == std::string_view::npos) end = playlist.size();
    std::string_view line = playlist.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "#EXT-X-DISCONTINUITY") discontinuity = true;
    if (!IsSegmentName(line)) continue;
    constexpr std::size_t kPrefix = std::string_view("segment-").size(), kSuffix = std::string_view(".ts").size();
    const std::string_view digits = line.substr(kPrefix, line.size() - kPrefix - kSuffix);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    out.push_back({n, std::string(line), discontinuity});
    discontinuity = false;
  }
  return out;
}

// A listed segment rewritten onto the feed's timeline, in an unnamed file
// that readers send from.
struct ReadySegment {
  std::uint64_t number = 0;
  std::shared_ptr<const sys::UniqueFd> copy;
  std::uint64_t size = 0;
};

// One channel's playlist as its readers see it.
struct LiveFeeds::Feed {
  std::int64_t id = 0;
  std::string dir;
  std::mutex mu;  // guards the members up to `waiting`
  // The listed segments that are ready to send, in order.
  std::vector<ReadySegment> ready;
  bool ended = false;  // the channel stopped (ready is then empty): readers end
  // The playlist file as last read: modification time, size, inode.
  std::optional<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> stamp;
  // Readers waiting at the live edge, by reader.
  std::map<const void*, std::function<void()>> waiting;

  // The rewriting, one segment after the other, by whoever refreshes.
  std::mutex rewriteMu;  // guards the members below; taken before `mu`
  TsTimeline timeline;
  std::optional<std::uint64_t> lastRewritten;
  bool missed = false;                  // the last one could not be rewritten
  std::vector<ReadySegment> rewritten;  // still listed at the last refresh
};

namespace {

using Kind = BodySource::Piece::Kind;

// The bytes read and rewritten at a time: whole transport packets.
constexpr std::size_t kLivePiece = 174 * kTsPacket;

// An unnamed file of `size` bytes for a rewritten segment: beside the
// segments (it vanishes with its last descriptor, whatever happens to the
// process), else in memory where the file system cannot hold unnamed files
// or has no room for it. Its space is taken at once, so writing it cannot
// fail half-way for want of room.
sys::UniqueFd UnnamedFile(const std::string& dir, std::uint64_t size) {
  const auto length = static_cast<off_t>(size);
  sys::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd && (size == 0 || ::posix_fallocate(fd.Get(), 0, length) == 0)) return fd;
  fd = sys::UniqueFd(::memfd_create("tivel-live", MFD_CLOEXEC));
  if (fd && size > 0 && ::posix_fallocate(fd.Get(), 0, length) != 0) fd.Reset();
  return fd;
}

// `name` in `dir` rewritten by `timeline` into a new unnamed file; nothing
// when it cannot be read or written.
std::optional<ReadySegment> Rewrite(const std::string& dir, const ListedSegment& segment, bool discontinuity,
                                    TsTimeline& timeline) {
  sys::UniqueFd in(::open(sys::JoinPath(dir, segment.name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.Get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  sys::UniqueFd out = UnnamedFile(dir, size);
  if (!out) return std::nullopt;
  std::string buffer(kLivePiece, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  auto read = [&](std::uint64_t at) -> ssize_t {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, buffer.size()));
    ssize_t n;
    do n = ::pread(in.Get(), bytes, want, static_cast<off_t>(at));
    while (n < 0 && errno == EINTR);
    return n;
  };
  timeline.BeginSegment(discontinuity);
  // A stream's first timestamp may lie well past the first packets (audio
  // after a large key frame): look ahead for it first.
  for (std::uint64_t at = 0; at < size && timeline.WantsLookAhead();) {
    const ssize_t n = read(at);
    if (n <= 0) break;
    timeline.LookAhead({bytes, static_cast<std::size_t>(n)});
    at += static_cast<std::uint64_t>(n);
  }
  for (std::uint64_t at = 0; at < size;) {
    const ssize_t n = read(at);
    // A listed segment is complete: shorter than its size means it is gone.
    if (n <= 0) return std::nullopt;
    timeline.Rewrite({bytes, static_cast<std::size_t>(n)});
    if (!sys::WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), "live copy"))
      return std::nullopt;
    at += static_cast<std::uint64_t>(n);
  }
  return ReadySegment{segment.number, std::make_shared<const sys::UniqueFd>(std::move(out)), size};
}

class LiveSource final : public BodySource {
 public:
  explicit LiveSource(std::shared_ptr<LiveFeeds::Feed> feed) : feed_(std::move(feed)) {
    Counters().LiveReaderOpened();
  }
  ~LiveSource() override {
    std::lock_guard lock(feed_->mu);
    feed_->waiting.erase(this);
    Counters().LiveReaderClosed();
  }

  Piece Next(std::function<void()> wake) override {
    ReadySegment next;
    {
      std::lock_guard lock(feed_->mu);
      const auto& ready = feed_->ready;
      const ReadySegment* found = nullptr;
      if (!sent_) {
        if (!ready.empty()) found = &ready[ready.size() - std::min(ready.size(), kLiveStartSegments)];
      } else {
        for (const auto& entry : ready)
          if (entry.number > *sent_) {
            found = &entry;
            break;
          }
        // The segment after ours has left the playlist while ours has too:
        // the client reads slower than the channel plays.
        if (found && found->number != *sent_ + 1 && ready.front().number > *sent_) return {Kind::Abort};
      }
      if (!found) {
        if (feed_->ended) return {Kind::End};
        feed_->waiting[this] = std::move(wake);
        return {Kind::Wait};
      }
      sent_ = found->number;
      next = *found;
    }
    // Each reader sends through a descriptor of its own.
    sys::UniqueFd fd(::fcntl(next.copy->Get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return {Kind::Abort};
    Counters().CountSegmentServed();
    return {Kind::Data, FileBody{std::move(fd), 0, next.size}};
  }

 private:
  std::shared_ptr<LiveFeeds::Feed> feed_;
  std::optional<std::uint64_t> sent_;  // the sequence number of the last segment handed out
};

}  // namespace

LiveFeeds::LiveFeeds(std::string dataDir, std::function<bool(std::int64_t)> running, std::chrono::milliseconds poll)
    : data_(std::move(dataDir)), running_(std::move(running)), poll_(poll) {
  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

LiveFeeds::~LiveFeeds() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  // Readers still waiting end: nothing will wake them otherwise.
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : feeds_)
      if (auto feed = weak.lock()) {
        std::lock_guard fl(feed->mu);
        feed->ended = true;
        feed->ready.clear();
        for (auto& [who, w] : feed->waiting) wake.push_back(std::move(w));
        feed->waiting.clear();
      }
  }
  for (auto& w : wake) w();
}

std::unique_ptr<BodySource> LiveFeeds::Open(std::int64_t id) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard lock(mu_);
    feed = feeds_[id].lock();
    if (!feed) {
      feed = std::make_shared<Feed>();
      feed->id = id;
      feed->dir = StreamDir(data_, id);
      feeds_[id] = feed;
    }
  }
  // The first reader of a feed sees the playlist as it is now.
  refresh(*feed);
  return std::make_unique<LiveSource>(std::move(feed));
}

void LiveFeeds::refresh(Feed& feed) {
  const std::string path = sys::JoinPath(feed.dir, "index.m3u8");
  std::lock_guard rewriting(feed.rewriteMu);
  struct stat st {};
  std::optional<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> stamp;
  if (::stat(path.c_str(), &st) == 0)
    stamp = std::tuple(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino));
  bool changed = false, ended = false;
  if (stamp) {
    {
      std::lock_guard fl(feed.mu);
      if (feed.stamp == stamp && !feed.ended) return;
    }
    auto text = sys::ReadAll(path);
    if (!text) return;  // replaced between stat and read: next poll
    const auto listed = ListedSegmentNumbers(*text);
    // Rewrite what is new, in order; a first refresh starts where readers
    // start. A segment missed (gone before we got to it) makes the next one
    // start a new run, so the clock still only moves forward.
    std::size_t from = listed.size() - std::min(listed.size(), kLiveStartSegments);
    if (feed.lastRewritten) {
      from = 0;
      while (from < listed.size() && listed[from].number <= *feed.lastRewritten) ++from;
    }
    for (std::size_t i = from; i < listed.size(); ++i) {
      const bool gap = feed.lastRewritten && listed[i].number != *feed.lastRewritten + 1;
      feed.lastRewritten = listed[i].number;
      auto ready = Rewrite(feed.dir, listed[i], listed[i].discontinuity || gap || feed.missed, feed.timeline);
      feed.missed = !ready;
      if (ready) feed.rewritten.push_back(std::move(*ready));
    }
    std::erase_if(feed.rewritten, [&](const ReadySegment& r) {
      return listed.empty() || r.number < listed.front().number;
    });
    changed = true;
  } else {
    // Stopping removes the playlist; a channel starting has none yet.
    ended = !running_(feed.id);
  }
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard fl(feed.mu);
    if (changed) {
      feed.stamp = stamp;
      feed.ready = feed.rewritten;
      feed.ended = false;
    } else if (ended && !feed.ended) {
      // Readers end at once: what is still listed may be gone already. A
      // new start is a new timeline.
      feed.ended = true;
      feed.stamp.reset();
      feed.ready.clear();
      feed.rewritten.clear();
      feed.lastRewritten.reset();
      feed.missed = false;
      feed.timeline = TsTimeline{};
    } else {
      return;
    }
    for (auto& [who, w] : feed.waiting) wake.push_back(std::move(w));
    feed.waiting.clear();
  }
  for (auto& w : wake) w();
}

void LiveFeeds::watch(std::stop_token stop) {
  std::mutex sleepMu;
  for (;;) {
    {
      std::unique_lock lk(sleepMu);
      cv_.wait_for(lk, stop, poll_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::vector<std::shared_ptr<Feed>> live;
    {
      std::lock_guard lock(mu_);
      for (auto it = feeds_.begin(); it != feeds_.end();) {
        if (auto feed = it->second.lock()) {
          live.push_back(std::move(feed));
          ++it;
        } else {
          it = feeds_.erase(it);
        }
      }
    }
    for (auto& feed : live) refresh(*feed);
  }
}

}  // namespace tivel::http
