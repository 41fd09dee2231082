/*
 * Reports which channels' folders changed, using one inotify handle. Watch registers folders and
 * fills two maps that mirror each other, one by watch descriptor and one by channel; Wait looks up
 * the descriptors of incoming events in the first. Forget walks the second and lets drop release a
 * kernel watch once its last channel is gone.
 */
#include "library/folder_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tivel {

namespace {

// IN_CLOSE_WRITE reports a file when its writer closes it, not at each write. IN_ONLYDIR refuses a
// path that is not a folder.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void FolderWatch::drop(int wd, std::int64_t id) {
  auto it = channels_.find(wd);
  if (it == channels_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) {
    (void)::inotify_rm_watch(fd_.Get(), wd);
    channels_.erase(it);
  }
}

void FolderWatch::Forget(std::int64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  for (const int wd : it->second) drop(wd, id);
  watches_.erase(it);
}

bool FolderWatch::Watch(std::int64_t id, const std::vector<std::string>& folders) {
  if (!fd_) return false;
  Forget(id);
  bool all = true;
  auto add = [&](const std::string& dir) {
    // The kernel gives the same descriptor for a folder already watched on this handle, so
    // channels can share one; hence the set of ids.
    const int wd = ::inotify_add_watch(fd_.Get(), dir.c_str(), kEvents);
    if (wd < 0) {
      all = false;
      return;
    }
    channels_[wd].insert(id);
    watches_[id].insert(wd);
  };
  namespace fs = std::filesystem;
  for (const auto& folder : folders) {
    add(folder);
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& e = *it;
      if (e.path().filename().string().starts_with(".")) {
        if (e.is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (e.is_symlink(ec) || !e.is_directory(ec)) continue;
      add(e.path().string());
    }
    if (ec) all = false;
  }
  return all;
}

std::set<std::int64_t> FolderWatch::Wait(std::chrono::milliseconds timeout) {
  std::set<std::int64_t> out;
  if (!fd_) return out;
  pollfd p{fd_.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
  // Aligned because event headers are read in place.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    // The handle does not block, so read fails once the queue is drained.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (auto it = channels_.find(e->wd); it != channels_.end()) out.insert(it->second.begin(), it->second.end());
      // A queue that overflowed lost notifications: every channel looks.
      if (e->mask & IN_Q_OVERFLOW)
        for (const auto& [id, _] : watches_) out.insert(id);
      // Events vary in length: a header, then `len` bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return out;
}

}  // namespace tivel
