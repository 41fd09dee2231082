#pragma once
// Runs that join the previous one without a discontinuity.
//
// Every file a channel plays is a new encoder run, and the encoder marks the
// first segment it appends to a playlist with #EXT-X-DISCONTINUITY. Players
// reset their decoders there, and VLC 3 also drains everything it holds and
// rebuffers, a freeze of seconds at every file change. Where a run goes on
// in the shape of the one before (StreamShape: the same sound rate; what
// changes in the video players follow by themselves) on the same clock,
// players are not told: the worker records such a run as joined in the
// stream directory's record of runs (runs.hpp) before the encoder starts,
// and every reader of the playlist (the HTTP route, the continuous stream)
// drops the tag before its first segment.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "engine/stream_dir.hpp"

namespace tivel {

// The first sequence numbers of the runs recorded in `dir` as joined
// (runs.hpp); without a record of runs, those of an earlier version's
// joins file (kJoinsFile; lines that are not numbers are skipped).
std::set<std::uint64_t> ReadJoins(const std::string& dir);

// `playlist` without the discontinuity tags that stand before a segment
// whose sequence number is in `joins`; every other byte as it was.
std::string DropJoinTags(std::string_view playlist, const std::set<std::uint64_t>& joins);

}  // namespace tivel
