#pragma once
// File-system primitives every concern needs: paths, directories, complete
// writes, atomic file replacement and secure random bytes. Errors carry the
// system's text after the operation and path ("mkdir /a/b: Permission denied").
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tivel::sys {

// Joins a directory and a name with exactly one "/" between them.
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates `dir` and its missing parents (mkdir -p); the ones it creates get
// `mode`, existing directories are left as they are. Fails with ENOTDIR's text
// when a component exists and is not a directory. Safe against a concurrent
// creator of the same directory.
Result<> MakeDirs(const std::string& dir, mode_t mode = 0700);

// Writes all of `bytes` to `fd`, retrying after EINTR and short writes.
// `what` names the operation in the error ("write /path").
Result<> WriteAll(int fd, std::string_view bytes, std::string_view what);

// Replaces `path` with `bytes`: written to a temporary file beside it (mode
// `mode`), flushed to disk, then renamed over `path`. A reader sees the old
// content or the new one, never a part; on failure the temporary file is
// removed and `path` is untouched.
Result<> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// `n` bytes from the kernel's secure random source (getrandom).
Result<std::string> RandomBytes(std::size_t n);
// 32 bytes from the kernel's random source as 64 lower-case hex characters
// (session tokens, device ids); throws std::runtime_error when the source
// fails.
std::string NewToken();

}  // namespace tivel::sys
