/*
 * Builds the directory's paths, recognises segment names and reads playlists. ParsePlaylist goes
 * through the text once, line by line: tags fill in pending values, and the next entry line takes
 * them over and resets them. Nothing is shared between calls, and bad numbers come out as nullopt
 * or 0 instead of an error.
 */
#include "engine/stream_dir.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>

namespace tivel {

namespace {

constexpr std::string_view kSequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kTargetTag = "#EXT-X-TARGETDURATION:";
constexpr std::string_view kExtinfTag = "#EXTINF:";
constexpr std::string_view kDiscontinuityTag = "#EXT-X-DISCONTINUITY";

// The number `text` starts with; nullopt when it starts with none (or one
// out of range).
template <typename T>
std::optional<T> leadingNumber(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars skips no leading space and takes no plus sign, so " 5" gives nullopt, while
  // "4.000000," gives 4.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// A target duration: the whole value, less the spaces and carriage returns
// after it, is a number above 0.
std::optional<double> targetSeconds(std::string_view value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
  double seconds = 0;
  auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Written as !(seconds > 0) so that NaN, which from_chars can read, is refused too.
  if (ec != std::errc() || rest != value.data() + value.size() || !(seconds > 0)) return std::nullopt;
  return seconds;
}

}  // namespace

std::string StreamDir(const std::string& dataDir, std::int64_t channelId) {
  return (std::filesystem::path(dataDir) / kStreamsName / std::to_string(channelId)).string();
}

std::string StreamPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

bool IsSegmentName(std::string_view name) {
  const std::string_view prefix = kSegmentPrefix, suffix = kSegmentSuffix;
  // The prefix has 8 characters and the suffix 3, so "segment-.ts" with its 11 is refused for lack
  // of a digit. The size test also keeps the subtraction below from wrapping.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  for (char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> SegmentNumber(std::string_view name) {
  if (!IsSegmentName(name)) return std::nullopt;
  const std::size_t prefix = std::string_view(kSegmentPrefix).size(), suffix = std::string_view(kSegmentSuffix).size();
  const std::string_view digits = name.substr(prefix, name.size() - prefix - suffix);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // IsSegmentName has already checked the digits, so what fails here is a number too large for 64
  // bits. Leading zeros are accepted: "segment-007.ts" gives 7.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool IsSegmentFile(std::string_view name) { return name.starts_with(kSegmentPrefix); }

Playlist ParsePlaylist(std::string_view text) {
  Playlist p;
  // What the lines since the last entry said about the next one.
  double duration = 0;
  bool discontinuity = false;
  std::vector<PlaylistLine> breaks;
  bool sequenceSeen = false, targetSeen = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The size counts the line feed and any carriage return, so it must be taken before the line
    // is trimmed. "abc" and a line feed at offset 10 give size 4, and the next line starts at 14.
    const PlaylistLine where{at, (nl == std::string_view::npos ? end : nl + 1) - at, nl != std::string_view::npos};
    std::string_view line = text.substr(at, end - at);
    at += where.size;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() != '#') {
      // The count is read before the entry is added: with a media sequence of 40, the third entry
      // gets 42.
      p.entries.push_back({std::string(line), p.mediaSequence + p.entries.size(), SegmentNumber(line), duration,
                           discontinuity, std::move(breaks), where.finished});
      duration = 0;
      discontinuity = false;
      // A moved-from vector has no promised content, so it is emptied explicitly before the next
      // entry's tags go in.
      breaks = {};
    } else if (line.starts_with(kSequenceTag)) {
      const auto n = leadingNumber<std::uint64_t>(line.substr(kSequenceTag.size()));
      // It belongs before the first entry; a later one renumbers nothing.
      if (p.entries.empty()) p.mediaSequence = n.value_or(0);
      // Marked as seen even when its value can't be read, so a later tag never stands in for a
      // malformed first one. The target duration below follows the same rule.
      if (!sequenceSeen) p.firstSequenceTag = n;
      sequenceSeen = true;
    } else if (line.starts_with(kTargetTag)) {
      if (!targetSeen) p.targetDuration = targetSeconds(line.substr(kTargetTag.size()));
      targetSeen = true;
    } else if (line.starts_with(kExtinfTag)) {
      duration = leadingNumber<double>(line.substr(kExtinfTag.size())).value_or(0);
      // from_chars also reads "inf" and "nan", and either would spoil a sum of durations.
      if (!std::isfinite(duration) || duration < 0) duration = 0;
    } else if (line.starts_with(kDiscontinuityTag)) {
      // A longer tag such as #EXT-X-DISCONTINUITY-SEQUENCE fails this exact comparison, but its
      // line is still added to the breaks.
      discontinuity |= line == kDiscontinuityTag;
      breaks.push_back(where);
    }
  }
  // Breaks still pending here had no entry after them to take them.
  p.trailingBreaks = std::move(breaks);
  return p;
}

}  // namespace tivel
