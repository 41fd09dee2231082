/*
 * Finds the segment numbers at which joined runs begin and cuts the tags standing before those
 * segments out of a playlist's text. The set ReadJoins returns is what DropJoinTags takes; neither
 * writes to the directory.
 */
#include "engine/joins.hpp"

#include <charconv>
#include <vector>

#include "engine/runs.hpp"
#include "engine/stream_clock.hpp"
#include "sys/fs.hpp"
#include "sys/proc.hpp"

namespace tivel {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// One line of `text` from `at`: its content without the line end, and where
// the next one starts.
std::pair<std::string_view, std::size_t> lineAt(std::string_view text, std::size_t at) {
  const std::size_t nl = text.find('\n', at);
  // Lies beyond `at` whenever `at` is inside the text, which is what ends the caller's loop.
  const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, next};
}

}  // namespace

std::set<std::uint64_t> ReadJoins(const std::string& dir) {
  std::set<std::uint64_t> joins;
  const auto runs = ReadRuns(dir);
  // A record of runs settles the answer even when none of them is joined; the joins file is then
  // not read.
  if (!runs.empty()) {
    for (const auto& r : runs)
      if (r.joined && r.first) joins.insert(*r.first);
    return joins;
  }
  const auto text = sys::ReadAll(sys::JoinPath(dir, kJoinsFile));
  if (!text) return joins;
  for (std::size_t at = 0; at < text->size();) {
    const auto [line, next] = lineAt(*text, at);
    // Printing the number back must give the line's length: "12x" reads as 12 (two characters
    // against three) and "007" as 7 (one against three), so both are skipped.
    if (auto n = number(line); n && std::to_string(*n).size() == line.size()) joins.insert(*n);
    at = next;
  }
  return joins;
}

std::string DropJoinTags(std::string_view playlist, const std::set<std::uint64_t>& joins) {
  std::string out(playlist);
  if (joins.empty()) return out;
  // The offsets index `playlist`, and fit `out` because it starts as an exact copy. Of tags at 40
  // and 90, erasing the one at 90 first leaves 40 right.
  const Playlist list = ParsePlaylist(playlist);
  // Back to front, so that the offsets of what is still to go hold.
  for (auto entry = list.entries.rbegin(); entry != list.entries.rend(); ++entry)
    if (joins.contains(entry->sequence))
      for (auto tag = entry->breaks.rbegin(); tag != entry->breaks.rend(); ++tag) out.erase(tag->offset, tag->size);
  return out;
}

}  // namespace tivel
