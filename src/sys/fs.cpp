/*
 * Wraps file system and random number calls so that interrupted or partial calls are carried
 * through and most failures come back as a Result with the system's text. Whole files are replaced
 * through a temporary file and a rename. Media files are opened only below a given root, by the
 * kernel's own confined lookup or, where that call does not exist, by a walk over the components.
 */
#include "sys/fs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "sys/unique_fd.hpp"
#include "util/text.hpp"

namespace tivel::sys {

// Puts exactly one slash at the joint: "/a//" and "b" give "/a/b", while "/" stays the root and
// gives "/b". An empty `dir` counts as the root.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates missing parents first by calling itself on the path without its last component. `mode`
// applies only to directories made here and is subject to the umask; existing ones keep theirs.
Result<> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.find_last_of('/');
  // Ends the recursion: "/a" has its slash at 0 and "a" has none, so neither has a parent to
  // create.
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have created it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir " + dir, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// write may take fewer bytes than offered, so the loop drops what was written and offers the rest.
// After an error, part of the bytes may already be in the file.
Result<> WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError(what, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  // Unique per process and call, so concurrent writers of one path never
  // share a temporary file; the last rename wins whole.
  static std::atomic<unsigned> counter = 0;
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // Lies beside the target, hence normally on the same file system, which rename requires. O_EXCL
  // refuses a leftover file of the same name instead of writing into it.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(SysError("open " + tmp, errno));
  auto fail = [&](Error e) -> Result<> {
    fd.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = WriteAll(fd.Get(), bytes, "write " + tmp); !r) return fail(r.error());
  // Flushed before the rename, so that a crash cannot leave the final name on contents that never
  // reached the disk.
  if (::fsync(fd.Get()) != 0) return fail(SysError("fsync " + tmp, errno));
  // Release gives up ownership first, so the descriptor is not closed a second time when `fd` is
  // destroyed.
  if (::close(fd.Release()) != 0) return fail(SysError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename " + tmp + " " + path, errno));
  return {};
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom can be interrupted or return fewer bytes than asked for, so `got` marks where the
  // next call continues.
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("getrandom", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Throws when no random bytes can be had, as the return type has no room for an error.
std::string NewToken() {
  auto bytes = RandomBytes(32);
  if (!bytes) throw std::runtime_error(bytes.error().message);
  return Hex(*bytes);
}

Result<UniqueFd> OpenBeneath(const std::string& root, const std::string& path) {
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  std::string_view rel = path;
  // The prefix must end at a component boundary: with root "/media", "/media/x" passes and
  // "/media2/x" is refused. Root "/" already ends in the slash, so it has its own test.
  if (r == "/") {
    if (!rel.starts_with('/')) return Fail("ruta fuera de medios");
  } else if (!(rel.starts_with(r) && (rel.size() == r.size() || rel[r.size()] == '/'))) {
    return Fail("ruta fuera de medios");
  }
  rel.remove_prefix(r == "/" ? 0 : r.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // The path is the root itself; it opens as a directory, and `regular` then refuses it.
  if (rel.empty()) rel = ".";
  UniqueFd dir(::open(std::string(r).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(SysError("open " + path, errno));
  const std::string relative(rel);

  // Opened without waiting: a named pipe or a device under the media root
  // would otherwise hold the caller (a channel's worker) for as long as
  // nobody writes to it. Only a regular file is media.
  const auto regular = [&path](UniqueFd fd) -> Result<UniqueFd> {
    struct stat st {};
    // Checks the open descriptor, not the path, so the file cannot be swapped between check and
    // use.
    if (::fstat(fd.Get(), &st) != 0) return std::unexpected(SysError("open " + path, errno));
    if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": no es un archivo normal");
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    // O_NONBLOCK served only the open; readers get an ordinary blocking descriptor.
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return std::unexpected(SysError("open " + path, errno));
    return fd;
  };
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Links are followed as long as they stay below `dir`; the walk further down is stricter and
  // refuses links and "..".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir.Get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return regular(UniqueFd(static_cast<int>(fd)));
  if (errno != ENOSYS) {
    // EXDEV: the walk would have left the tree.
    return std::unexpected(errno == EXDEV ? Error{"ruta fuera de medios"} : SysError("open " + path, errno));
  }
  // Without openat2: one component at a time, none of them a link.
  UniqueFd at = std::move(dir);
  std::string_view rest = rel;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (part == "..") return Fail("ruta fuera de medios");
    if (part.empty() || part == ".") continue;
    // Intermediate components are opened only as places to continue from; the last is opened for
    // reading. Trailing slashes were already dropped from `rest`, so its being empty marks the
    // last one.
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (rest.empty() ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY);
    UniqueFd next(::openat(at.Get(), part.c_str(), flags));
    if (!next) return std::unexpected(SysError("open " + path, errno == ELOOP ? ELOOP : errno));
    at = std::move(next);
  }
  return regular(std::move(at));
}

// The number means something only in a process holding that descriptor, so it must stay open, or
// be inherited under the same number, while the path is used.
std::string HandedPath(int fd) { return "/dev/fd/" + std::to_string(fd); }

}  // namespace tivel::sys
