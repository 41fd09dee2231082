#include "engine/joins.hpp"

#include <unistd.h>

#include <charconv>
#include <vector>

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
  const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, next};
}

Result<> recordJoin(const std::string& dir, bool joined) {
  const auto playlist = sys::ReadAll(sys::JoinPath(dir, kPlaylistName));
  if (!playlist) return Fail("no se puede leer la lista de " + dir);
  const auto listed = LastRun(*playlist);
  if (listed.empty()) return Fail("la lista no tiene segmentos");
  // Numbers below the playlist's first entry are gone for good.
  const std::uint64_t first = ParsePlaylist(*playlist).firstSequenceTag.value_or(listed.front().sequence);
  const std::uint64_t next = listed.back().sequence + 1;
  auto joins = ReadJoins(dir);
  if (!joined && !joins.contains(next)) return {};  // nothing to take back
  std::string out;
  for (const auto n : joins)
    if (n >= first && n != next) out += std::to_string(n) + "\n";
  if (joined) out += std::to_string(next) + "\n";
  return sys::WriteFileAtomic(sys::JoinPath(dir, kJoinsFile), out, 0644);
}

}  // namespace

Result<> RecordJoin(const std::string& dir, bool joined) {
  auto recorded = recordJoin(dir, joined);
  // A number this run may not keep could still be there: better every tag
  // back than one missing before a change.
  if (!recorded && !joined) ::unlink(sys::JoinPath(dir, kJoinsFile).c_str());
  return recorded;
}

std::set<std::uint64_t> ReadJoins(const std::string& dir) {
  std::set<std::uint64_t> joins;
  const auto text = sys::ReadAll(sys::JoinPath(dir, kJoinsFile));
  if (!text) return joins;
  for (std::size_t at = 0; at < text->size();) {
    const auto [line, next] = lineAt(*text, at);
    if (auto n = number(line); n && std::to_string(*n).size() == line.size()) joins.insert(*n);
    at = next;
  }
  return joins;
}

std::string DropJoinTags(std::string_view playlist, const std::set<std::uint64_t>& joins) {
  std::string out(playlist);
  if (joins.empty()) return out;
  const Playlist list = ParsePlaylist(playlist);
  // Back to front, so that the offsets of what is still to go hold.
  for (auto entry = list.entries.rbegin(); entry != list.entries.rend(); ++entry)
    if (joins.contains(entry->sequence))
      for (auto tag = entry->breaks.rbegin(); tag != entry->breaks.rend(); ++tag) out.erase(tag->offset, tag->size);
  return out;
}

}  // namespace tivel
