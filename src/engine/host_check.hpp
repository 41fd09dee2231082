#pragma once
// What the host must provide before a channel's encoder can play any file:
// the encoder and the prober as executable files, and a media root that can
// be listed and holds something. When one of them is missing (a package
// purge, a disk not mounted yet, resources used up), no file is to blame:
// the worker waits for the host instead of counting failures against files.
#include <optional>
#include <string>

#include "util/error.hpp"

namespace tivel {

// Why the host cannot play any file now, as the panel shows it, or nullopt
// when it can: "codificador no disponible: <path>: <reason>", "analizador no
// disponible: <path>: <reason>", "carpeta de medios no disponible: <root>:
// <reason>", or "carpeta de medios vacía (¿disco sin montar?): <root>" (an
// unmounted disk leaves its mount point an empty folder). The reason is the
// errno text; a path that is not a regular file, or not a folder, gives
// EACCES, or ENOTDIR. Looks at the file system only; any thread.
std::optional<std::string> HostProblem(const std::string& encoderPath, const std::string& probePath,
                                       const std::string& mediaRoot);

// Whether `e`, the failure to start a process or a thread, comes from the
// host having run out of descriptors, memory, processes or disk (its text
// ends in the errno text of EMFILE, ENFILE, ENOMEM, EAGAIN or ENOSPC).
bool IsResourceError(const Error& e);

// Whether the file at `path` is known not to be there (its name or a
// folder on its way does not exist), as opposed to one that exists but
// cannot be read, which is the file's failure. Any thread.
bool FileAbsent(const std::string& path);

}  // namespace tivel
