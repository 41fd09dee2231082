#pragma once
// File-system primitives every concern needs: paths, directories, complete
// writes, atomic file replacement and secure random bytes. Errors carry the
// system's text after the operation and path ("mkdir /a/b: Permission denied").
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/unique_fd.hpp"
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

// Opens the file `path` (absolute, at or below the directory `root`, with
// its links already resolved, as SafePath gives it) for reading, confined
// to `root` at the moment of the open: no step of the walk (a symbolic
// link, "..", a link swapped in while it runs) may leave the tree, and no
// /proc magic link or absolute link is followed. Uses openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS; on a kernel without it, walks
// the path one component at a time with O_NOFOLLOW, so that there every
// symbolic link is refused. The descriptor is close-on-exec. Errors: the
// system's text after "open <path>"; "ruta fuera de medios" for a path
// that is not below `root`.
Result<UniqueFd> OpenBeneath(const std::string& root, const std::string& path);
// The name by which a child process reads the descriptor `fd` handed to it
// (ChildProcess keeps it open at the same number): "/dev/fd/<fd>".
std::string HandedPath(int fd);

// `n` bytes from the kernel's secure random source (getrandom).
Result<std::string> RandomBytes(std::size_t n);
// 32 bytes from the kernel's random source as 64 lower-case hex characters
// (session tokens, device ids); throws std::runtime_error when the source
// fails.
std::string NewToken();

}  // namespace tivel::sys
