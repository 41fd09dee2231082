#include "engine/playlist_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "engine/joins.hpp"
#include "engine/served_playlist.hpp"
#include "engine/stream_dir.hpp"
#include "sys/fs.hpp"
#include "sys/unique_fd.hpp"

namespace tivel {

namespace {

// The whole of the open file `fd`; nullopt on a read error.
std::optional<std::string> readFD(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

PlaylistCache::PlaylistCache(std::string dataDir, Limits limits) : dataDir_(std::move(dataDir)), limits_(limits) {}

PlaylistCache::~PlaylistCache() {
  if (const int fd = streams_.load(); fd >= 0) ::close(fd);
}

PlaylistCache::Stamp PlaylistCache::stampOf(const struct stat& st) {
  return Stamp{.present = true,
               .dev = st.st_dev,
               .ino = st.st_ino,
               .size = st.st_size,
               .mtimeSec = st.st_mtim.tv_sec,
               .mtimeNsec = st.st_mtim.tv_nsec};
}

int PlaylistCache::streamsFD() {
  int streams = streams_.load(std::memory_order_acquire);
  if (streams >= 0) return streams;
  // The manager makes the streams folder with the first channel's start.
  const int fd = ::open(sys::JoinPath(dataDir_, kStreamsName).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (streams_.compare_exchange_strong(streams, fd, std::memory_order_acq_rel)) return fd;
  ::close(fd);  // another thread's is kept
  return streams;
}

std::optional<PlaylistCache::Page> PlaylistCache::Get(std::int64_t id) {
  // Both files through the streams folder, or both by their whole paths
  // when the playlist is not found there (a folder made again since it was
  // opened).
  const int streams = streamsFD();
  const std::string relative = std::to_string(id) + "/";
  struct stat st {};
  std::string dir;
  if (streams < 0 || ::fstatat(streams, (relative + kPlaylistName).c_str(), &st, 0) != 0) {
    dir = StreamDir(dataDir_, id);
    if (::stat(sys::JoinPath(dir, kPlaylistName).c_str(), &st) != 0) {
      Drop(id);
      return std::nullopt;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    Drop(id);
    return std::nullopt;
  }
  Stamp joins;
  struct stat js {};
  if (dir.empty() ? ::fstatat(streams, (relative + kRunsFile).c_str(), &js, 0) == 0
                  : ::stat(sys::JoinPath(dir, kRunsFile).c_str(), &js) == 0)
    joins = stampOf(js);
  {
    std::shared_lock lk(mu_);
    if (auto it = entries_.find(id);
        it != entries_.end() && it->second.playlist == stampOf(st) && it->second.joins == joins) {
      it->second.used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return it->second.page;
    }
  }
  // Changed (or never read): the file opened is the one described, even if
  // the encoder renames a newer one into place meanwhile; a record of runs
  // replaced after its stamp was taken only costs one more render.
  if (dir.empty()) dir = StreamDir(dataDir_, id);
  sys::UniqueFd fd(::open(sys::JoinPath(dir, kPlaylistName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Drop(id);
    return std::nullopt;
  }
  auto written = readFD(fd.Get());
  if (!written) {
    Drop(id);
    return std::nullopt;
  }
  const Page page{std::make_shared<const std::string>(ServedPlaylist(*written, ReadJoins(dir))), st.st_mtim.tv_sec};
  std::unique_lock lk(mu_);
  ++renders_;
  keepLocked(id, stampOf(st), joins, page);
  return page;
}

void PlaylistCache::keepLocked(std::int64_t id, Stamp playlist, Stamp joins, const Page& page) {
  dropLocked(id);
  const std::size_t size = page.text->size();
  if (size > limits_.bytes || limits_.entries == 0) return;
  while (!entries_.empty() && (entries_.size() + 1 > limits_.entries || bytes_ + size > limits_.bytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.used.load(std::memory_order_relaxed) < oldest->second.used.load(std::memory_order_relaxed))
        oldest = it;
    bytes_ -= oldest->second.page.text->size();
    entries_.erase(oldest);
  }
  auto [it, added] = entries_.try_emplace(id, playlist, joins, page);
  it->second.used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  bytes_ += size;
}

void PlaylistCache::dropLocked(std::int64_t id) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    bytes_ -= it->second.page.text->size();
    entries_.erase(it);
  }
}

void PlaylistCache::Drop(std::int64_t id) {
  {
    // Players may go on asking for a stopped channel's playlist.
    std::shared_lock lk(mu_);
    if (!entries_.contains(id)) return;
  }
  std::unique_lock lk(mu_);
  dropLocked(id);
}

std::size_t PlaylistCache::Entries() {
  std::shared_lock lk(mu_);
  return entries_.size();
}

std::size_t PlaylistCache::Bytes() {
  std::shared_lock lk(mu_);
  return bytes_;
}

std::uint64_t PlaylistCache::Renders() {
  std::shared_lock lk(mu_);
  return renders_;
}

}  // namespace tivel
