/*
 * Tells failures of the host from those of a single file, by asking the file system and by reading
 * error texts. HostProblem returns the first fault it meets, in the order encoder, prober, media
 * folder, so a later one shows only once the earlier ones are gone. Nothing is kept between calls:
 * an answer holds for the moment of asking.
 */
#include "engine/host_check.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tivel {

namespace {

// 0 when `path` is a regular file this process may execute, else the errno
// of why not.
int notExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Comes before access(), which also grants X_OK on a folder that may be searched.
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::string> HostProblem(const std::string& encoderPath, const std::string& probePath,
                                       const std::string& mediaRoot) {
  if (int err = notExecutable(encoderPath)) return "codificador no disponible: " + SysError(encoderPath, err).message;
  if (int err = notExecutable(probePath)) return "analizador no disponible: " + SysError(probePath, err).message;

  const std::string unavailable = "carpeta de medios no disponible: ";
  struct stat st {};
  if (::stat(mediaRoot.c_str(), &st) != 0) return unavailable + SysError(mediaRoot, errno).message;
  if (!S_ISDIR(st.st_mode)) return unavailable + SysError(mediaRoot, ENOTDIR).message;
  DIR* dir = ::opendir(mediaRoot.c_str());
  if (dir == nullptr) return unavailable + SysError(mediaRoot, errno).message;
  bool empty = true;
  // readdir() returns null both at the end and on failure, and only errno tells them apart, so it
  // has to start at 0.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  // Saved before closedir(), which may overwrite errno.
  const int readErr = errno;
  ::closedir(dir);
  if (empty && readErr != 0) return unavailable + SysError(mediaRoot, readErr).message;
  if (empty) return "carpeta de medios vacía (¿disco sin montar?): " + mediaRoot;
  return std::nullopt;
}

bool FileAbsent(const std::string& path) {
  struct stat st {};
  // stat() follows links, so a link whose target is gone counts as absent too.
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsResourceError(const Error& e) {
  // The match is on the end of the text, so a message with anything added after the errno text is
  // no longer recognised.
  for (int err : {EMFILE, ENFILE, ENOMEM, EAGAIN, ENOSPC})
    if (e.message.ends_with(": " + ErrnoText(err))) return true;
  return false;
}

}  // namespace tivel
