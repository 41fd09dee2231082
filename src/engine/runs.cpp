/*
 * Keeps the runs of a stream directory as one JSON object per line, and rewrites the whole list at
 * every change. StartRun adds a record whose end is open, and EndRun later completes or removes
 * that last record, so the two must be called in turn. Both go through ReadRuns and take segment
 * numbers from the playlist as it stands at the call. No state is held in memory between calls.
 */
#include "engine/runs.hpp"

#include <cmath>

#include "engine/stream_dir.hpp"
#include "sys/fs.hpp"
#include "sys/proc.hpp"
#include "util/json.hpp"

namespace tivel {

namespace {

// A record keeps the runs a playlist of kListedSegments entries can still
// list, and a few more.
constexpr std::size_t kKept = 4 * kListedSegments;

// Unset optionals are left out instead of written as null, and parse gives them back as unset. The
// dump is compact and escapes line feeds inside strings, so one record stays one line.
std::string line(const RunRecord& r) {
  nlohmann::json j = {{"clock_start", r.clockStart}, {"audio_rate", r.audioRate}, {"joined", r.joined},
                      {"file", r.file},             {"from", r.from}};
  if (r.first) j["first"] = *r.first;
  if (r.last) j["last"] = *r.last;
  if (r.clockEnd) j["clock_end"] = *r.clockEnd;
  // Names that are not UTF-8 are written with replacement characters: a
  // record is for reading back, never a path to open.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Only clock_start is required. Any other field that is missing or of the wrong type falls back to
// its default, and the run still counts.
std::optional<RunRecord> parse(std::string_view text) {
  auto doc = json::ParseStrict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  RunRecord r;
  const auto number = [&](const char* key) -> std::optional<double> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  };
  const auto sequence = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = doc->find(key);
    // A negative or fractional number is refused here, so it can't turn into a wrong sequence
    // number.
    if (it == doc->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto start = number("clock_start");
  if (!start) return std::nullopt;
  r.clockStart = *start;
  r.first = sequence("first");
  r.last = sequence("last");
  r.clockEnd = number("clock_end");
  r.audioRate = static_cast<int>(number("audio_rate").value_or(0));
  r.from = number("from").value_or(0);
  if (auto it = doc->find("joined"); it != doc->end() && it->is_boolean()) r.joined = it->get<bool>();
  if (auto it = doc->find("file"); it != doc->end() && it->is_string()) r.file = it->get<std::string>();
  return r;
}

// The entries of the playlist text (if any) whose lines are whole.
std::vector<PlaylistEntry> finished(const std::optional<std::string>& playlist) {
  std::vector<PlaylistEntry> entries;
  if (!playlist) return entries;
  // The loop's hold on the entries keeps the temporary Playlist alive until it ends, so moving out
  // of them is fine.
  for (auto& e : ParsePlaylist(*playlist).entries)
    if (e.finished) entries.push_back(std::move(e));
  return entries;
}

Result<> write(const std::string& dir, const std::vector<RunRecord>& runs) {
  std::string out;
  for (const auto& r : runs) out += line(r);
  return sys::WriteFileAtomic(sys::JoinPath(dir, kRunsFile), out, 0644);
}

}  // namespace

std::vector<RunRecord> ReadRuns(const std::string& dir) {
  std::vector<RunRecord> runs;
  const auto text = sys::ReadAll(sys::JoinPath(dir, kRunsFile));
  if (!text) return runs;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a line feed, nl is npos and substr takes all that is left, so a last line without
    // one is still read.
    if (auto r = parse(rest.substr(0, nl))) runs.push_back(std::move(*r));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return runs;
}

Result<> StartRun(const std::string& dir, bool continues, RunRecord run) {
  std::vector<RunRecord> runs;
  run.first.reset();
  run.last.reset();
  run.clockEnd.reset();
  if (continues) {
    const auto playlist = sys::ReadAll(sys::JoinPath(dir, kPlaylistName));
    const auto listed = finished(playlist);
    if (listed.empty()) {
      run.joined = false;
    } else {
      // With entries 40 to 45 listed, the new run gets 46. A recorded run 30 to 39 is then
      // dropped, while one of 38 to 41 stays because 41 is still listed.
      run.first = listed.back().sequence + 1;
      // Runs whose every segment has left the playlist are of no use.
      const std::uint64_t oldest = listed.front().sequence;
      // (One that never ended, its service killed, keeps what it listed.)
      for (auto& r : ReadRuns(dir))
        if (r.first && *r.first < *run.first && r.last.value_or(*r.first) >= oldest) runs.push_back(std::move(r));
    }
  } else {
    run.joined = false;
  }
  // Leaves room for the new record: the newest kKept - 1 stay, and the push below brings the count
  // to kKept at most.
  if (runs.size() >= kKept) runs.erase(runs.begin(), runs.end() - (kKept - 1));
  runs.push_back(std::move(run));
  return write(dir, runs);
}

Result<> EndRun(const std::string& dir, const RunListing& listing, std::optional<double> clockEnd) {
  auto runs = ReadRuns(dir);
  // A record that already has its last number is left untouched, so ending a run twice changes
  // nothing.
  if (runs.empty() || runs.back().last) return {};
  if (listing.segments == 0) {
    runs.pop_back();
    return write(dir, runs);
  }
  RunRecord& run = runs.back();
  const auto playlist = sys::ReadAll(sys::JoinPath(dir, kPlaylistName));
  const auto listed = finished(playlist);
  if (!listed.empty()) {
    run.last = listed.back().sequence;
    // A run that began a fresh playlist learns its first number here: last 7 with 3 segments gives
    // 5. The test keeps the unsigned subtraction from wrapping below 0.
    if (!run.first && *run.last + 1 >= listing.segments) run.first = *run.last + 1 - listing.segments;
  }
  // Set even when the playlist listed nothing and last stays unset.
  run.clockEnd = clockEnd;
  return write(dir, runs);
}

}  // namespace tivel
