#include "engine/joins.hpp"

#include <unistd.h>

#include <charconv>
#include <vector>

#include "engine/stream_clock.hpp"
#include "sys/fs.hpp"
#include "sys/proc.hpp"

namespace tivel {

namespace {

constexpr std::string_view kSequence = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kDiscontinuity = "#EXT-X-DISCONTINUITY";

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
  const auto playlist = sys::ReadAll(sys::JoinPath(dir, "index.m3u8"));
  if (!playlist) return Fail("no se puede leer la lista de " + dir);
  const auto listed = LastRun(*playlist);
  if (listed.empty()) return Fail("la lista no tiene segmentos");
  // Numbers below the playlist's first entry are gone for good.
  std::uint64_t first = listed.front().sequence;
  for (std::size_t at = 0; at < playlist->size();) {
    const auto [line, next] = lineAt(*playlist, at);
    if (line.starts_with(kSequence)) {
      first = number(line.substr(kSequence.size())).value_or(first);
      break;
    }
    at = next;
  }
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
  std::uint64_t sequence = 0;
  std::size_t listed = 0;
  // The tag lines (offset, length in `out`) since the last entry: those of
  // a joined entry are cut out, back to front.
  std::vector<std::pair<std::size_t, std::size_t>> tags;
  std::size_t removed = 0;  // bytes cut from `out` so far
  for (std::size_t at = 0; at < playlist.size();) {
    const auto [line, next] = lineAt(playlist, at);
    if (line.starts_with(kSequence) && listed == 0) {
      sequence = number(line.substr(kSequence.size())).value_or(0);
    } else if (line.starts_with(kDiscontinuity)) {
      tags.emplace_back(at - removed, next - at);
    } else if (!line.empty() && line.front() != '#') {
      if (joins.contains(sequence + listed))
        for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
          out.erase(it->first, it->second);
          removed += it->second;
        }
      tags.clear();
      ++listed;
    }
    at = next;
  }
  return out;
}

}  // namespace tivel
