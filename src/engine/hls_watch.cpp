/*
 * Follows an HLS run by the files it leaves in its directory. Building an HlsWatch records the
 * playlist and the segments already there; each Check then compares the directory with that record
 * and reports a changed playlist, a new segment and a bitrate. It must therefore be built before
 * the run writes, or the run's first segments would pass for older ones. The free functions read
 * the encoder's progress lines and delete segments or a whole stream's files.
 */
#include "engine/hls_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "engine/probe.hpp"
#include "engine/stream_dir.hpp"
#include "sys/proc.hpp"
#include "sys/fs.hpp"

namespace tivel {

namespace {

struct FileInfo {
  TimePoint mtime;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  // The inode tells apart a file replaced by a rename even when its size and time are the same.
  auto Stamp() const { return std::tuple(mtime, size, inode); }
};

std::optional<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{TimePoint(std::chrono::duration_cast<Clock::duration>(since)), static_cast<std::int64_t>(st.st_size),
                  static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// "out_time_us=2500000" gives 2.5, while a value that is not wholly a number, such as "N/A", gives
// 0; nullopt means a line with another key or none.
std::optional<double> ParseProgressLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || line.substr(0, eq) != "out_time_us") return std::nullopt;
  const std::string_view value = line.substr(eq + 1);
  double us = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  // An infinite, undefined or absurdly far time is no position in the
  // output; taken as one, it would outrun every later time and blind the
  // stall watchdog (and carry the guide's times past what a clock holds).
  // A run's times go at most a clock span (its offset) past its file's end.
  constexpr double kFurthest = (kMaxMediaSeconds + kClockWrapSeconds) * 1e6;
  if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(us) || us > kFurthest) us = 0;
  return us / 1e6;
}

std::set<std::string> ListedSegments(std::string_view playlist) {
  std::set<std::string> names;
  for (auto& entry : ParsePlaylist(playlist).entries) names.insert(std::move(entry.uri));
  return names;
}

HlsWatch::HlsWatch(std::string dir) : dir_(std::move(dir)), playlist_(sys::JoinPath(dir_, kPlaylistName)) {
  if (auto info = statFile(playlist_)) {
    playlistStamp_ = info->Stamp();
    playlistText_ = sys::ReadAll(playlist_).value_or("");
  }
  for (auto& name : sys::ListSorted(dir_))
    if (IsSegmentName(name)) before_.insert(std::move(name));
  tally_ = RunTally(before_);
}

HlsWatch::Observation HlsWatch::Check(std::chrono::seconds interval, TimePoint wallNow) {
  Observation o;
  auto info = statFile(playlist_);
  // Only a rewritten playlist is read and its directory listed: between
  // segments a check costs one stat.
  if (!info || (playlistStamp_ && info->Stamp() == *playlistStamp_)) return o;
  // Stamped as it was before the read: a rewrite in between differs from this stamp, so the next
  // call reads again.
  playlistStamp_ = info->Stamp();
  if (auto text = sys::ReadAll(playlist_); text && !text->empty() && *text != playlistText_) {
    o.playlistChanged = true;
    playlistText_ = std::move(*text);
    tally_.Observe(playlistText_);
  }

  std::int64_t total = 0;
  std::vector<FileInfo> recent;
  for (const auto& name : sys::ListSorted(dir_)) {
    if (!IsSegmentName(name)) continue;
    auto seg = statFile(sys::JoinPath(dir_, name));
    if (!seg) continue;
    recent.push_back(*seg);
    // Segments from before the run stay out of the total but remain in `recent` for the fallback
    // below.
    if (before_.contains(name)) continue;
    total += seg->size;
    // An empty file is not put in seen_, so it is still reported as new once it has bytes.
    if (seg->size > 0 && seen_.insert(name).second) o.newSegment = true;
  }
  const double secs = static_cast<double>(interval.count() > 0 ? interval.count() : 1);
  // 2,000,000 more bytes with an interval of 4 s make 4000 kbit/s.
  if (total > previousTotal_) o.bitrateKbps = 8.0 * static_cast<double>(total - previousTotal_) / secs / 1000.0;
  // Deleted segments can cancel out the growth; the sizes of files modified within the interval
  // then stand in for it.
  if (o.bitrateKbps == 0) {
    for (const auto& seg : recent)
      if (seg.mtime > wallNow - interval) o.bitrateKbps += static_cast<double>(seg.size) * 8.0 / secs / 1000.0;
  }
  previousTotal_ = total;
  return o;
}

void PruneSegments(const std::string& dir, TimePoint wallNow, std::chrono::seconds stale,
                   std::chrono::seconds unlisted) {
  const auto playlist = sys::ReadAll(sys::JoinPath(dir, kPlaylistName));
  const std::set<std::string> listed = playlist ? ListedSegments(*playlist) : std::set<std::string>{};
  for (const auto& name : sys::ListSorted(dir)) {
    if (!IsSegmentFile(name)) continue;
    const std::string path = sys::JoinPath(dir, name);
    auto info = statFile(path);
    if (!info) continue;
    const bool old = info->mtime < wallNow - stale;
    // Without a readable playlist nothing counts as unlisted and only the `stale` age deletes. The
    // `unlisted` age spares a segment written but not yet listed.
    const bool left = playlist && IsSegmentName(name) && !listed.contains(name) && info->mtime < wallNow - unlisted;
    if (old || left) ::unlink(path.c_str());
  }
}

void RemoveStreamFiles(const std::string& dir) {
  // The playlist first: a reader that finds it gone stops asking for segments.
  for (const char* name : {kPlaylistName, kPlaylistTempName}) ::unlink(sys::JoinPath(dir, name).c_str());
  // Matching by prefix also takes files whose names extend these two.
  for (const auto& name : sys::ListSorted(dir))
    if (IsSegmentFile(name) || name.starts_with(kJoinsFile) || name.starts_with(kRunsFile)) ::unlink(sys::JoinPath(dir, name).c_str());
}

}  // namespace tivel
