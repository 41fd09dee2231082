#include "engine/playlist_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

PlaylistCache::Stamp PlaylistCache::stampOf(const struct stat& st) {
  return Stamp{.present = true,
               .dev = st.st_dev,
               .ino = st.st_ino,
               .size = st.st_size,
               .mtimeSec = st.st_mtim.tv_sec,
               .mtimeNsec = st.st_mtim.tv_nsec};
}

std::optional<PlaylistCache::Page> PlaylistCache::Get(std::int64_t id, const std::string& dir) {
  const std::string path = sys::JoinPath(dir, kPlaylistName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Drop(id);
    return std::nullopt;
  }
  Stamp joins;
  if (struct stat js {}; ::stat(sys::JoinPath(dir, kJoinsFile).c_str(), &js) == 0) joins = stampOf(js);
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(id); it != entries_.end() && it->second.playlist == stampOf(st) &&
                                     it->second.joins == joins) {
      it->second.used = ++tick_;
      return it->second.page;
    }
  }
  // Changed (or never read): the file opened is the one described, even if
  // the encoder renames a newer one into place meanwhile; a joins file
  // replaced after its stamp was taken only costs one more render.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Drop(id);
    return std::nullopt;
  }
  auto written = readFD(fd.Get());
  if (!written) {
    Drop(id);
    return std::nullopt;
  }
  Entry entry{.playlist = stampOf(st),
              .joins = joins,
              .page = {std::make_shared<const std::string>(ServedPlaylist(*written, ReadJoins(dir))), st.st_mtim.tv_sec}};
  const Page page = entry.page;
  std::lock_guard lk(mu_);
  ++renders_;
  keepLocked(id, std::move(entry));
  return page;
}

void PlaylistCache::keepLocked(std::int64_t id, Entry entry) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    bytes_ -= it->second.page.text->size();
    entries_.erase(it);
  }
  const std::size_t size = entry.page.text->size();
  if (size > limits_.bytes || limits_.entries == 0) return;
  while (!entries_.empty() && (entries_.size() + 1 > limits_.entries || bytes_ + size > limits_.bytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    bytes_ -= oldest->second.page.text->size();
    entries_.erase(oldest);
  }
  entry.used = ++tick_;
  bytes_ += size;
  entries_.emplace(id, std::move(entry));
}

void PlaylistCache::Drop(std::int64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    bytes_ -= it->second.page.text->size();
    entries_.erase(it);
  }
}

std::size_t PlaylistCache::Entries() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::size_t PlaylistCache::Bytes() {
  std::lock_guard lk(mu_);
  return bytes_;
}

std::uint64_t PlaylistCache::Renders() {
  std::lock_guard lk(mu_);
  return renders_;
}

}  // namespace tivel
