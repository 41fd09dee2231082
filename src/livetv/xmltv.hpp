#pragma once
// The programme guide in XMLTV: what each running channel will play over
// the next day, projected from its playlist and what it plays now. Pure
// functions over plain records; the route that serves the document lives in
// src/api/livetv.cpp.
#include <chrono>
#include <cstdint>
#include <map>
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
  // What is known of the playlist's files, by path, with Artwork already an
  // absolute URL (or empty); a file absent here is described by its names.
  std::map<std::string, MediaInfo> media;
};

// One guide entry.
struct Programme {
  std::int64_t channel = 0;
  TimePoint start{};
  TimePoint stop{};
  std::string title;     // the show or film
  std::string subTitle;  // the episode's title; may be empty
  std::string category;  // the channel's category, may be empty; written when `genres` is empty
  // The file's duration in whole seconds; 0 when it is unknown and the
  // entry holds a slot of kUnknownSlot instead.
  std::int64_t length = 0;
  std::string desc;                 // the plot; may be empty
  std::vector<std::string> genres;  // written as categories
  std::string date;                 // the year, or empty
  std::string episodeNs;            // xmltv_ns ("0.1." for S01E02), or empty
  std::string episodeOnscreen;      // "S01E02", "S01E02-E03", or empty
  std::string icon;                 // absolute URL of the artwork, or empty
  std::string rating;               // content rating as written, or empty
  int gathered = 1;                 // files this entry stands for (short ones are gathered)
};

// The slot given to a file whose duration is unknown.
inline constexpr std::chrono::minutes kUnknownSlot{30};
// The shortest entry the guide gathers to: files shorter than this are
// gathered with the short ones after them into one entry, so that a
// playlist of clips of a few seconds gives a readable guide of the whole
// day.
inline constexpr std::chrono::seconds kShortestProgramme{60};
// The most entries given per channel: at kShortestProgramme or more each,
// they cover more than a day.
inline constexpr std::size_t kMaxProgrammes = 2000;
// The most files walked per channel to fill the day (one-second clips).
inline constexpr std::size_t kMaxProjectedFiles = 100000;

// The entries of channel `c` from the file playing at `now` until at least
// `now + horizon` (fewer only past kMaxProgrammes or kMaxProjectedFiles):
// the current file from when it began (now − progress), then the playlist
// in order after it, looping, skipping entries marked bad or missing. Each
// entry is described by its media record (or its names): the show or film
// as title, the episode's title, plot, genres, year, episode numbers,
// artwork and rating. Files shorter than kShortestProgramme are gathered
// with the following ones; a gathered entry of several titles is titled
// with the channel's name. The current file is found by its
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
