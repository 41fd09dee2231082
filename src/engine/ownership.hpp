#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/ff_args.hpp"

namespace tivel {

// The encoder processes writing into the stream directory `dir`, whoever
// started them: processes whose executable is `encoderPath` (also after the
// file was replaced, " (deleted)") and whose command line has
// StreamPath(dir, kPlaylistName) as one whole argument. Ids come in the
// order of the process table listed as text. Never fails: what cannot be
// read is not owned. Holds no lock; any thread. `procRoot` is for tests.
std::vector<int> ownedPIDs(const std::string& dir, const std::string& encoderPath = kEncoderPath,
                           const std::string& procRoot = "/proc");

// Every encoder writing into some channel's stream directory under
// `dataDir`: channel id → process ids, by the same test as ownedPIDs.
std::map<std::int64_t, std::vector<int>> encodersByChannel(const std::string& dataDir,
                                                           const std::string& encoderPath = kEncoderPath,
                                                           const std::string& procRoot = "/proc");

// Process ids as the user sees them in messages: "[42 57]", "[]" when empty.
std::string FormatPIDs(const std::vector<int>& pids);

}  // namespace tivel
