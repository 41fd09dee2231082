#include "http/live_feed.hpp"

#include <fcntl.h>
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

// One channel's playlist as its readers see it.
struct LiveFeeds::Feed {
  std::int64_t id = 0;
  std::string dir;
  std::mutex mu;  // guards everything below
  std::vector<ListedSegment> listed;
  bool ended = false;  // the channel stopped (listed is then empty): readers end
  // The playlist file as last read: modification time, size, inode.
  std::optional<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> stamp;
  // Readers waiting at the live edge, by reader.
  std::map<const void*, std::function<void()>> waiting;
};

namespace {

using Kind = BodySource::Piece::Kind;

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
    // An empty segment file has nothing to send: on to the next.
    while (!segment_ || at_ >= size_)
      if (auto next = open(wake); next.kind != Kind::Data) return next;
    // The rest of the segment, a piece at a time: read, rewritten onto the
    // reader's timeline, sent.
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at_, kLivePiece)), '\0');
    const ssize_t n = ::pread(segment_.Get(), bytes.data(), bytes.size(), static_cast<off_t>(at_));
    if (n <= 0) return {Kind::Abort};  // a segment is complete once listed: it cannot be shorter
    bytes.resize(static_cast<std::size_t>(n));
    at_ += static_cast<std::uint64_t>(n);
    timeline_.Rewrite(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
    return {.kind = Kind::Data, .bytes = std::move(bytes)};
  }

 private:
  // Opens the next segment to send: Data when there is one, else what the
  // reader does instead.
  Piece open(std::function<void()>& wake) {
    segment_.Reset();
    std::string name;
    bool discontinuity = false;
    {
      std::lock_guard lock(feed_->mu);
      const auto& listed = feed_->listed;
      const ListedSegment* next = nullptr;
      if (!sent_) {
        if (!listed.empty()) next = &listed[listed.size() - std::min(listed.size(), kLiveStartSegments)];
      } else {
        for (const auto& entry : listed)
          if (entry.number > *sent_) {
            next = &entry;
            break;
          }
        // The segment after ours has left the playlist while ours has too:
        // the client reads slower than the channel plays.
        if (next && next->number != *sent_ + 1 && !listed.empty() && listed.front().number > *sent_)
          return {Kind::Abort};
      }
      if (!next) {
        if (feed_->ended) return {Kind::End};
        feed_->waiting[this] = std::move(wake);
        return {Kind::Wait};
      }
      sent_ = next->number;
      name = next->name;
      discontinuity = next->discontinuity;
    }
    sys::UniqueFd fd(::open(sys::JoinPath(feed_->dir, name).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // Removed before we got to it: the encoder deletes segments only well
    // after they left the playlist, so the client is too slow.
    if (!fd || ::fstat(fd.Get(), &st) != 0) return {Kind::Abort};
    segment_ = std::move(fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
    at_ = 0;
    Counters().CountSegmentServed();
    timeline_.BeginSegment(discontinuity);
    // A stream's first timestamp may lie past the first piece (audio comes
    // after a large key frame): read ahead for it, a piece at a time.
    std::string scratch;
    for (std::uint64_t ahead = 0; ahead < size_ && timeline_.WantsLookAhead();) {
      scratch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - ahead, kLivePiece)));
      const ssize_t n = ::pread(segment_.Get(), scratch.data(), scratch.size(), static_cast<off_t>(ahead));
      if (n <= 0) break;
      timeline_.LookAhead(std::span(reinterpret_cast<const unsigned char*>(scratch.data()), static_cast<std::size_t>(n)));
      ahead += static_cast<std::uint64_t>(n);
    }
    return {Kind::Data};
  }

  std::shared_ptr<LiveFeeds::Feed> feed_;
  std::optional<std::uint64_t> sent_;  // the sequence number of the last segment opened
  sys::UniqueFd segment_;              // that segment, while it is being sent
  std::uint64_t size_ = 0, at_ = 0;
  TsTimeline timeline_;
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
        feed->listed.clear();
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
  struct stat st {};
  std::optional<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> stamp;
  if (::stat(path.c_str(), &st) == 0)
    stamp = std::tuple(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino));
  std::vector<ListedSegment> listed;
  bool changed = false, ended = false;
  if (stamp) {
    {
      std::lock_guard fl(feed.mu);
      if (feed.stamp == stamp && !feed.ended) return;
    }
    auto text = sys::ReadAll(path);
    if (!text) return;  // replaced between stat and read: next poll
    listed = ListedSegmentNumbers(*text);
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
      feed.listed = std::move(listed);
      feed.ended = false;
    } else if (ended && !feed.ended) {
      // Readers end at once: what is still listed may be gone already.
      feed.ended = true;
      feed.stamp.reset();
      feed.listed.clear();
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
