#pragma once
// The programme guide in XMLTV: what each running channel will play over
// the next day, projected from its playlist and what it plays now. Pure
// functions over plain records; the route that serves the document lives in
// src/api/livetv.cpp.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"
#include "util/time.hpp"

namespace tivel::http {

// What the guide needs of one channel.
struct GuideChannel {
  std::int64_t id = 0;
  std::string number;         // the number clients show
  std::string name;
  std::string category;
  std::string icon;           // absolute poster URL, empty without a poster
  bool running = false;       // a stopped channel gets no programmes
  std::string current;        // path playing now, empty before the first file
  double progress = 0;        // seconds of `current` already played
  // A clock channel's anchor (Unix seconds): its guide is its timeline.
  // 0 for a channel that plays its playlist in a loop.
  double anchor = 0;
  std::vector<Video> videos;  // the playlist in order
};

// One guide entry.
struct Programme {
  std::int64_t channel = 0;
  TimePoint start{};
  TimePoint stop{};
  std::string title;
  std::string subTitle;  // the folder the file lies in; empty at the root
  std::string category;  // the channel's category, may be empty
  // The file's duration in whole seconds; 0 when it is unknown and the
  // entry holds a slot of kUnknownSlot instead.
  std::int64_t length = 0;
};

// The slot given to a file whose duration is unknown.
inline constexpr std::chrono::minutes kUnknownSlot{30};
// The most entries projected per channel: a playlist of clips of a few
// seconds would otherwise fill the day with tens of thousands.
inline constexpr std::size_t kMaxProgrammes = 2000;

// The entries of channel `c` from the file playing at `now` until at least
// `now + horizon` (fewer only past kMaxProgrammes): the current file from
// when it began (now − progress), then the playlist in order after it,
// looping, skipping entries marked bad. The current file is found by its
// path (the first playable entry with that path); when it is not in the
// playlist (none yet, or it was just marked bad) the projection starts with
// the first playable entry at `now`. Nothing for a stopped channel or a
// playlist whose every entry is bad.
std::vector<Programme> ProjectProgrammes(const GuideChannel& c, TimePoint now, std::chrono::seconds horizon);

// A file name made readable: the folder and extension dropped, "_" and "."
// turned into blanks, runs of blanks made one, ends trimmed. The whole name
// when nothing readable is left.
std::string ReadableTitle(std::string_view path);
// The name of the folder that holds `path` ("" at the root).
std::string FolderName(std::string_view path);
// XMLTV's time form in UTC: "YYYYMMDDhhmmss +0000".
std::string XmltvTime(TimePoint t);
// `text` for XML character data and attribute values: markup characters
// escaped, bytes that are not UTF-8 replaced by U+FFFD, control characters
// that XML forbids dropped.
std::string XmlText(std::string_view text);

// The whole document: the declaration, the DOCTYPE naming xmltv.dtd, one
// <channel> per channel in the order given (id = GuideChannelId, as the
// playlists' tvg-id; display names: the name, then the number) and the
// programmes.
std::string WriteXmltv(const std::vector<GuideChannel>& channels, const std::vector<Programme>& programmes);

}  // namespace tivel::http
