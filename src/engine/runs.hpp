#pragma once
// The record of a channel's encoder runs, one file in its stream directory
// (kRunsFile): per run, the segment numbers it listed, where its media
// starts and ends on the stream's clock, its shape, whether it joins the
// run before it without a discontinuity, and what it plays. The worker
// writes it as each run starts (before the encoder does) and as it ends;
// the playlist route and the continuous stream read which runs are joined
// from it (joins.hpp), and the clock where the last run ended.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/stream_clock.hpp"
#include "util/error.hpp"

namespace tivel {

struct RunRecord {
  // Its first and last listed segments' media sequence numbers: the first
  // known at its start when it continues a playlist, else once it listed
  // one; the last once it ended.
  std::optional<std::uint64_t> first, last;
  // Where its first frame is and (measured from its last segment, once it
  // ended) where its media ends on the stream's clock, in seconds.
  double clockStart = 0;
  std::optional<double> clockEnd;
  // Its shape (StreamShape): the sound's sample rate, 0 when unknown.
  int audioRate = 0;
  // Players are not told of its start (no discontinuity tag).
  bool joined = false;
  // The file it plays and the seconds into it where it starts.
  std::string file;
  double from = 0;
  bool operator==(const RunRecord&) const = default;
};

// The runs recorded in `dir`, oldest first; none without a record. Lines
// that are not a run are skipped.
std::vector<RunRecord> ReadRuns(const std::string& dir);

// Records a run that starts now. One that continues the playlist in `dir`
// gets the number after its last entry as its first, and the runs whose
// segments the playlist no longer lists are dropped; a fresh playlist
// (`continues` false) starts a new record. A run that continues must not
// be joined when the playlist lists nothing. Fails when the file cannot be
// written.
Result<> StartRun(const std::string& dir, bool continues, RunRecord run);

// Records that the last run started has ended, having listed `listing`
// (its last segment the playlist's last entry) and with its media ending at
// `clockEnd`. A run that listed nothing leaves no record: the next one
// takes its numbers.
Result<> EndRun(const std::string& dir, const RunListing& listing, std::optional<double> clockEnd);

}  // namespace tivel
