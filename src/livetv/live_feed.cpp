#include "livetv/live_feed.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>

#include "engine/joins.hpp"
#include "engine/stream_dir.hpp"
#include "livetv/ts_timeline.hpp"
#include "sys/fs.hpp"
#include "sys/proc.hpp"
#include "sys/unique_fd.hpp"
#include "util/counters.hpp"

namespace tivel::http {

std::vector<ListedSegment> ListedSegmentNumbers(std::string_view playlist) {
  std::vector<ListedSegment> out;
  // A tag before an entry that is not ours marks the next segment of ours.
  bool discontinuity = false;
  for (auto& entry : ParsePlaylist(playlist).entries) {
    discontinuity |= entry.discontinuity;
    if (!entry.number) continue;
    out.push_back({*entry.number, std::move(entry.uri), discontinuity});
    discontinuity = false;
  }
  return out;
}

bool CopyFitsOnDisk(std::uint64_t total, std::uint64_t available, std::uint64_t size) {
  constexpr std::uint64_t kFloor = 256ull << 20;
  const std::uint64_t floor = std::max(kFloor, total / 20);
  return available >= size && available - size >= floor;
}

// A listed segment rewritten onto the feed's timeline, in an unnamed file
// that readers send from. `seq` numbers the feed's copies one after the
// other: the encoder's own numbers may step back (a fresh playlist after the
// clock was set back), the feed's never do.
struct ReadySegment {
  std::uint64_t seq = 0;
  std::uint64_t number = 0;  // the encoder's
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
  // The oldest copy still listed: a reader sending an older one is dropped.
  // Written under `mu`, read by readers' connections without it.
  std::atomic<std::uint64_t> oldestSeq{0};

  // The rewriting, one segment after the other, by whoever refreshes.
  std::mutex rewriteMu;  // guards the members below; taken before `mu`
  TsTimeline timeline;
  std::optional<std::uint64_t> lastRewritten;  // the encoder's number
  std::uint64_t nextSeq = 1;
  bool missed = false;                  // the last one could not be rewritten
  std::vector<ReadySegment> rewritten;  // still listed at the last refresh
  // Where the copies went last, to record a change of place once.
  enum class Place { Disk, Memory, Nowhere } place = Place::Disk;
  // When a change of place was last recorded: a disk hovering at its floor
  // must not fill the activity log.
  std::optional<std::chrono::steady_clock::time_point> noted;
};

namespace {

using Kind = BodySource::Piece::Kind;

// The bytes read and rewritten at a time: whole transport packets.
constexpr std::size_t kLivePiece = 174 * kTsPacket;

// Bytes of copies held in memory now, for all feeds.
std::atomic<std::uint64_t> gCopyMemory{0};

// An unnamed copy and where it lives; the memory it takes is given back
// to the budget when the last holder lets go of it.
// An unnamed file of `size` bytes for a rewritten segment: beside the
// segments (it vanishes with its last descriptor, whatever happens to the
// process) while the disk keeps its floor free, else in memory within the
// budget. Its space is taken at once, so writing it cannot fail half-way
// for want of room. Empty when it fits nowhere; `memory` tells where it went.
std::shared_ptr<const sys::UniqueFd> UnnamedFile(const std::string& dir, std::uint64_t size, bool& memory) {
  const auto length = static_cast<off_t>(size);
  memory = false;
  struct statvfs fs {};
  const bool room = ::statvfs(dir.c_str(), &fs) == 0 &&
                    CopyFitsOnDisk(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                                   static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize, size);
  if (room) {
    sys::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd && (size == 0 || ::posix_fallocate(fd.Get(), 0, length) == 0))
      return std::make_shared<const sys::UniqueFd>(std::move(fd));
  }
  // Memory: reserve the bytes first, so that feeds racing for the last of
  // the budget cannot both pass it.
  if (gCopyMemory.fetch_add(size) + size > kCopyMemoryBudget) {
    gCopyMemory.fetch_sub(size);
    return nullptr;
  }
  sys::UniqueFd fd(::memfd_create("tivel-live", MFD_CLOEXEC));
  if (!fd || (size > 0 && ::posix_fallocate(fd.Get(), 0, length) != 0)) {
    gCopyMemory.fetch_sub(size);
    return nullptr;
  }
  memory = true;
  return std::shared_ptr<const sys::UniqueFd>(new sys::UniqueFd(std::move(fd)), [size](const sys::UniqueFd* p) {
    delete p;
    gCopyMemory.fetch_sub(size);
  });
}

// `name` in `dir` rewritten by `timeline` into a new unnamed file; nothing
// when it cannot be read or written.
// `place` tells where the copy went (Nowhere: no room for it).
std::optional<ReadySegment> Rewrite(const std::string& dir, const ListedSegment& segment, bool discontinuity,
                                    TsTimeline& timeline, LiveFeeds::Feed::Place& place) {
  using Place = LiveFeeds::Feed::Place;
  sys::UniqueFd in(::open(sys::JoinPath(dir, segment.name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.Get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool memory = false;
  auto out = UnnamedFile(dir, size, memory);
  if (!out) {
    place = Place::Nowhere;
    return std::nullopt;
  }
  place = memory ? Place::Memory : Place::Disk;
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
    if (!sys::WriteAll(out->Get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), "live copy"))
      return std::nullopt;
    at += static_cast<std::uint64_t>(n);
  }
  return ReadySegment{0, segment.number, std::move(out), size};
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
          if (entry.seq > *sent_) {
            found = &entry;
            break;
          }
        // The copy after ours has left the playlist while ours has too:
        // the client reads slower than the channel plays.
        if (found && found->seq != *sent_ + 1 && ready.front().seq > *sent_) return {Kind::Abort};
      }
      if (!found) {
        if (feed_->ended) return {Kind::End};
        feed_->waiting[this] = std::move(wake);
        return {Kind::Wait};
      }
      sent_ = found->seq;
      next = *found;
    }
    // Each reader sends through a descriptor of its own.
    sys::UniqueFd fd(::fcntl(next.copy->Get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return {Kind::Abort};
    Counters().CountSegmentServed();
    return {Kind::Data, FileBody{std::move(fd), 0, next.size}};
  }

  // The copy being sent has left the playlist: whoever is still reading it
  // is a window behind the channel.
  bool Stale() const override { return sent_ && *sent_ < feed_->oldestSeq.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<LiveFeeds::Feed> feed_;
  std::optional<std::uint64_t> sent_;  // the feed's number of the last copy handed out
};

}  // namespace

LiveFeeds::LiveFeeds(std::string dataDir, Hooks hooks, std::chrono::milliseconds poll)
    : data_(std::move(dataDir)), hooks_(std::move(hooks)), poll_(poll) {}

LiveFeeds::~LiveFeeds() {
  stop_.request_stop();
  std::thread watcher;
  {
    std::lock_guard lock(mu_);
    watcher.swap(watcher_);
  }
  if (watcher.joinable()) watcher.join();
  EndAll();
}

bool LiveFeeds::ensureWatcher() {
  if (watcher_.joinable()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (stop_.stop_requested() || !backoff_.Ready(now)) return false;
  try {
    auto body = [this, stop = stop_.get_token()] { watch(stop); };
    watcher_ = hooks_.startThread ? hooks_.startThread(body) : std::thread(body);
    backoff_.Succeeded();
    return true;
  } catch (const std::system_error& e) {
    if (backoff_.Failed(now) && hooks_.fault)
      hooks_.fault(std::string("no se pudo iniciar el hilo del flujo continuo: ") + e.what());
    return false;
  }
}

namespace {

// Ends `feed`: readers get the end of the body at their next piece, and
// those waiting are handed back their wake-up (called by the caller, after
// the locks). Caller holds feed.mu.
void endFeed(LiveFeeds::Feed& feed, std::vector<std::function<void()>>& wake) {
  feed.ended = true;
  feed.stamp.reset();
  feed.ready.clear();
  for (auto& [who, w] : feed.waiting) wake.push_back(std::move(w));
  feed.waiting.clear();
}

}  // namespace

void LiveFeeds::EndAll() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : feeds_)
      if (auto feed = weak.lock()) {
        std::lock_guard fl(feed->mu);
        endFeed(*feed, wake);
      }
  }
  for (auto& w : wake) w();
}

std::unique_ptr<BodySource> LiveFeeds::Open(std::int64_t id) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard lock(mu_);
    // Without the watcher nobody would wake the reader at the live edge.
    if (!ensureWatcher()) return nullptr;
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

void LiveFeeds::refresh(Feed& feed, bool published) {
  const std::string path = sys::JoinPath(feed.dir, kPlaylistName);
  std::lock_guard rewriting(feed.rewriteMu);
  // A channel that does not run has no stream, whatever its directory
  // still holds (a worker that gave up leaves its playlist behind).
  const bool serving = published && (!hooks_.running || hooks_.running(feed.id));
  struct stat st {};
  std::optional<std::tuple<std::int64_t, std::int64_t, std::uint64_t>> stamp;
  if (serving && ::stat(path.c_str(), &st) == 0)
    stamp = std::tuple(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino));
  bool changed = false;
  const Feed::Place placeBefore = feed.place;
  if (stamp) {
    {
      std::lock_guard fl(feed.mu);
      if (feed.stamp == stamp && !feed.ended) return;
    }
    auto text = sys::ReadAll(path);
    if (!text) return;  // replaced between stat and read: next poll
    // Runs that join the one before go on as one, as in the playlist
    // players get.
    const auto listed = ListedSegmentNumbers(DropJoinTags(*text, ReadJoins(feed.dir)));
    // Rewrite what is new, in order; a first refresh starts where readers
    // start. What follows the last rewritten segment is new; when that one
    // is no longer listed, whatever is numbered above it, or everything
    // when the numbers went back (a fresh playlist after the clock was set
    // back). A segment missed (gone before we got to it) or a jump in the
    // numbers makes the next one start a new run, so the clock still only
    // moves forward.
    std::size_t from = listed.size() - std::min(listed.size(), kLiveStartSegments);
    if (feed.lastRewritten) {
      const auto last = *feed.lastRewritten;
      from = 0;
      auto it = std::find_if(listed.begin(), listed.end(), [&](const ListedSegment& l) { return l.number == last; });
      if (it != listed.end()) {
        from = static_cast<std::size_t>(it - listed.begin()) + 1;
      } else if (!listed.empty() && listed.back().number > last) {
        while (from < listed.size() && listed[from].number <= last) ++from;
      }
    }
    for (std::size_t i = from; i < listed.size(); ++i) {
      const bool gap = feed.lastRewritten && listed[i].number != *feed.lastRewritten + 1;
      feed.lastRewritten = listed[i].number;
      Feed::Place place = feed.place;
      auto ready =
          Rewrite(feed.dir, listed[i], listed[i].discontinuity || gap || feed.missed, feed.timeline, place);
      feed.missed = !ready;
      if (place != Feed::Place::Disk || ready) feed.place = place;
      if (ready) {
        ready->seq = feed.nextSeq++;
        feed.rewritten.push_back(std::move(*ready));
      }
    }
    // Copies of segments no longer listed go (by name: numbers may repeat
    // across a step back).
    std::erase_if(feed.rewritten, [&](const ReadySegment& r) {
      return std::none_of(listed.begin(), listed.end(), [&](const ListedSegment& l) { return l.number == r.number; });
    });
    changed = true;
  } else if (serving) {
    return;  // starting: no playlist yet
  }
  const auto now = std::chrono::steady_clock::now();
  if (feed.place != placeBefore && feed.place != Feed::Place::Disk && hooks_.note &&
      (!feed.noted || now - *feed.noted > std::chrono::minutes(10))) {
    feed.noted = now;
    if (feed.place == Feed::Place::Memory)
      hooks_.note(feed.id, "Disco casi lleno: las copias del flujo continuo pasan a memoria");
    else if (feed.place == Feed::Place::Nowhere)
      hooks_.note(feed.id, "Sin espacio en disco ni en memoria para el flujo continuo: se omiten segmentos");
  }
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard fl(feed.mu);
    if (changed) {
      feed.stamp = stamp;
      feed.ready = feed.rewritten;
      feed.ended = false;
      feed.oldestSeq.store(feed.ready.empty() ? feed.nextSeq : feed.ready.front().seq, std::memory_order_relaxed);
    } else if (!feed.ended) {
      // Readers end at once: what is still listed may be gone already. A
      // new start is a new timeline.
      endFeed(feed, wake);
      feed.rewritten.clear();
      feed.lastRewritten.reset();
      feed.missed = false;
      feed.timeline = TsTimeline{};
      feed.oldestSeq.store(feed.nextSeq, std::memory_order_relaxed);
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
    if (live.empty()) continue;
    const bool published = !hooks_.published || hooks_.published();
    for (auto& feed : live) {
      if (published && hooks_.watched) hooks_.watched(feed->id);
      refresh(*feed, published);
    }
  }
}

}  // namespace tivel::http
