#pragma once
// A channel's stream directory, <data>/streams/<id>: what lives there, under
// which names, and how its playlist reads. The encoder writes the playlist
// and the segments, the worker the joins file; the HTTP routes, the
// continuous stream, the ownership scan and the clock read them. Every one
// of them takes the names and the reading from here, so that the layout
// changes in one place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivel {

// The folder of the data directory that holds every channel's stream
// directory.
inline constexpr const char* kStreamsName = "streams";
// The stream directory of a channel: <dataDir>/streams/<id>.
std::string StreamDir(const std::string& dataDir, std::int64_t channelId);

// The path of `name` in the stream directory `dir` exactly as the encoder is
// told it: `dir` and `name` joined by one "/" and lexically normal (no
// doubled separators, no "." elements), so that the ownership scan
// recognises its own encoders by comparing command lines byte for byte.
std::string StreamPath(const std::string& dir, std::string_view name);

// The encoder's live media playlist.
inline constexpr const char* kPlaylistName = "index.m3u8";
// Where the encoder writes a new playlist before renaming it into place
// (-hls_flags temp_file), so that no reader sees half of one.
inline constexpr const char* kPlaylistTempName = "index.m3u8.tmp";
// The record of the encoder's runs (runs.hpp).
inline constexpr const char* kRunsFile = "runs";
// What earlier versions wrote instead: the runs joined without a
// discontinuity, one decimal media sequence number per line. Read when
// there is no record of runs (a playlist left by such a version).
inline constexpr const char* kJoinsFile = "joins";

// The encoder names segment number N kSegmentPrefix + N + kSegmentSuffix;
// kSegmentPattern is that rule as the encoder is told it
// (-hls_segment_filename). An unfinished segment carries a further ".tmp".
inline constexpr const char* kSegmentPrefix = "segment-";
inline constexpr const char* kSegmentSuffix = ".ts";
inline constexpr const char* kSegmentPattern = "segment-%d.ts";

// A finished segment file of ours: "segment-<digits>.ts", any number of
// digits, at least one.
bool IsSegmentName(std::string_view name);
// The number of a finished segment file of ours; nullopt for any other name,
// and for one whose digits do not fit in 64 bits (no encoder numbers so high).
std::optional<std::uint64_t> SegmentNumber(std::string_view name);
// A segment file of any kind, finished or still being written: any name that
// starts with kSegmentPrefix. What cleaning a stream directory removes.
bool IsSegmentFile(std::string_view name);

// One line of a playlist's text: where it starts and how many bytes it takes
// with its line end, so that a rewriter can cut it out and leave every other
// byte as it was.
struct PlaylistLine {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool finished = true;  // it ends with a line feed (only the last may not)
  bool operator==(const PlaylistLine&) const = default;
};

// One media entry of a playlist, in the words of its lines.
struct PlaylistEntry {
  std::string uri;  // its line, without the line end
  // Its media sequence number: the playlist's mediaSequence plus the number
  // of entries before it.
  std::uint64_t sequence = 0;
  // SegmentNumber(uri): set only for a segment of ours.
  std::optional<std::uint64_t> number;
  // Its #EXTINF duration in seconds (the last one since the entry before);
  // 0 without one, and for one that is not a finite number of at least 0.
  double duration = 0;
  // An "#EXT-X-DISCONTINUITY" line (exactly that tag) stands between the
  // entry before and this one.
  bool discontinuity = false;
  // Every line between the entry before and this one that starts with
  // "#EXT-X-DISCONTINUITY": the tag itself, and any tag whose name merely
  // begins so (#EXT-X-DISCONTINUITY-SEQUENCE). The engine takes each of
  // them as the start of a new run, and the joins cut them out.
  std::vector<PlaylistLine> breaks;
  // Its line ends with a line feed. Only the last entry may be unfinished:
  // the text was cut (a file read while being written, or only its head).
  bool finished = true;
  bool operator==(const PlaylistEntry&) const = default;
};

// What the stream directory's readers take from a media playlist.
struct Playlist {
  // The media sequence number of the first entry: the last
  // #EXT-X-MEDIA-SEQUENCE line before it (the header's). 0 without one, or
  // when its value does not start with a number.
  std::uint64_t mediaSequence = 0;
  // The value of the first #EXT-X-MEDIA-SEQUENCE line, wherever it stands;
  // nullopt without one, or when its value does not start with a number.
  std::optional<std::uint64_t> firstSequenceTag;
  // The first #EXT-X-TARGETDURATION line's value in seconds, spaces and
  // carriage returns after it ignored; nullopt without one, or when that
  // value is not a number above 0.
  std::optional<double> targetDuration;
  // The entries in the order listed: every line that is neither empty nor
  // starts with "#".
  std::vector<PlaylistEntry> entries;
  // The lines after the last entry (or in a text without entries) that start
  // with "#EXT-X-DISCONTINUITY": the tags before a segment not listed yet.
  std::vector<PlaylistLine> trailingBreaks;
  bool operator==(const Playlist&) const = default;
};

// Reads an HLS media playlist. Lines end with a line feed, each with or
// without one carriage return before it; a last line without a line feed is
// read as well and marked unfinished. Sequence numbers and durations are read
// from the start of their values ("#EXTINF:4.000000," lasts 4 s). Tags other
// than those above are skipped. Never fails: a text that is no playlist
// reads as one without entries. Any thread.
Playlist ParsePlaylist(std::string_view text);

}  // namespace tivel
