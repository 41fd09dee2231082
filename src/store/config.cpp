/*
 * Loads and saves the service's JSON settings, and confines media paths to a root directory.
 * Loading runs from the raw file through strict parsing and field binding to a range check, and
 * the first step that fails ends it with its own error. The path check stands apart from both: it
 * takes the root as an argument and asks the file system anew at each call.
 */
#include "store/config.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sys/fs.hpp"
#include "util/json.hpp"

namespace tivel {

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open " + path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      // Kept before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(SysError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// realpath(3) with the file-system error naming the path.
Result<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::unexpected(SysError("lstat " + path, errno));
  return std::string(buf);
}

}  // namespace

Result<Config> LoadConfig(const std::string& dataDir) {
  const std::string path = (std::filesystem::path(dataDir) / "config.json").string();
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto value = json::ParseStrict(*text);
  if (!value) return std::unexpected(value.error());
  Config c;
  auto bound = json::Bind(*value,
                          {{"port", &c.Port},
                           {"media_root", &c.MediaRoot},
                           {"secure_cookies", &c.SecureCookies},
                           {"public_url", &c.PublicURL}},
                          false);
  if (!bound) return std::unexpected(bound.error());
  // Only the form of the media root is checked here; whether it exists shows when SafePath()
  // resolves it.
  if (c.Port < 1 || c.Port > 65535 || c.MediaRoot.empty() || c.MediaRoot.front() != '/')
    return Fail("configuración inválida");
  return c;
}

Result<> SaveConfig(const std::string& dataDir, const Config& config) {
  json::Value v = json::Value::object();
  v["port"] = config.Port;
  v["media_root"] = config.MediaRoot;
  v["secure_cookies"] = config.SecureCookies;
  v["public_url"] = config.PublicURL;
  const std::string text = json::WriteIndented(v, 2);
  const std::string path = (std::filesystem::path(dataDir) / "config.json").string();
  // Replaced whole: a crash mid-write must not leave a configuration the
  // service cannot start with.
  return sys::WriteFileAtomic(path, text, 0600);
}

Result<std::string> SafePath(const std::string& root, const std::string& path) {
  auto resolvedRoot = Resolve(root);
  if (!resolvedRoot) return resolvedRoot;
  std::string joined = path;
  if (path.empty() || path.front() != '/') {
    // Joining cleans textually, so ".." components apply before resolution.
    joined = (std::filesystem::path(*resolvedRoot) / path).lexically_normal().string();
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  }
  // Links are followed before the comparison, so a link under the root that leads elsewhere counts
  // as outside. The target must exist.
  auto resolved = Resolve(joined);
  if (!resolved) return resolved;
  const std::string& r = *resolvedRoot;
  // The slash after the prefix matters: with root /media, /media/a.mp4 is inside, while
  // /media2/a.mp4 shares the prefix but has "2" in that place. A root of "/" holds everything and
  // would fail the slash test.
  const bool inside = *resolved == r || r == "/" ||
                      (resolved->size() > r.size() && resolved->compare(0, r.size(), r) == 0 &&
                       (*resolved)[r.size()] == '/');
  if (!inside) return Fail("ruta fuera de medios");
  return resolved;
}

}  // namespace tivel
