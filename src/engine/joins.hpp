#pragma once
// Runs that join the previous one without a discontinuity.
//
// Every file a channel plays is a new encoder run, and the encoder marks the
// first segment it appends to a playlist with #EXT-X-DISCONTINUITY. Players
// reset their decoders there, and VLC 3 also drains everything it holds and
// rebuffers, a freeze of seconds at every file change. Where a run goes on
// in the shape of the one before (StreamShape: the same sound rate; what
// changes in the video players follow by themselves) on the same clock,
// players are not told: the worker writes the first
// sequence number of such a run into the stream directory's `joins` file
// before the encoder starts, and every reader of the playlist (the HTTP
// route, the continuous stream) drops the tag before those segments.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "engine/stream_dir.hpp"
#include "util/error.hpp"

namespace tivel {

// Records whether the run starting now joins the playlist in `dir` without
// a discontinuity (its first segment will be numbered one past the
// playlist's last entry): a run that failed before its first segment may
// have recorded the same number. Numbers no longer listed are dropped.
// Fails (and the tag stays) when the playlist lists nothing or the file
// cannot be written.
Result<> RecordJoin(const std::string& dir, bool joined);

// The sequence numbers listed in `dir`'s joins file (kJoinsFile; none when
// it is missing; lines that are not numbers are skipped).
std::set<std::uint64_t> ReadJoins(const std::string& dir);

// `playlist` without the discontinuity tags that stand before a segment
// whose sequence number is in `joins`; every other byte as it was.
std::string DropJoinTags(std::string_view playlist, const std::set<std::uint64_t>& joins);

}  // namespace tivel
