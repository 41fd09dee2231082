#pragma once
// The records through which the rest of the system sees channels, their
// playlists and their live state; also their JSON shapes in the API.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/time.hpp"

namespace tivel {

// The longest a media file is believed to play: a week. For a file with
// broken timestamps the prober can report absurd durations (4294967295 s,
// the largest 32-bit count); taken as they are, they would carry the
// guide's times past what a clock holds. Anything longer is no duration.
inline constexpr double kMaxMediaSeconds = 7 * 24 * 3600.0;

struct Video {
  std::int64_t ID = 0;
  std::string Path;      // absolute, symbolic-link-free
  double Duration = 0;   // seconds, 0 when not measured; never above kMaxMediaSeconds as read
  int Position = 0;      // 0-based place in the playlist
  int Failures = 0;
  bool Bad = false;
  // The file is not there at the moment (a disk not mounted, a file moved
  // away): skipped like a bad entry, but not a failure of the file.
  bool Missing = false;
  // Why the entry is marked bad or missing, in Spanish; empty otherwise.
  std::string Reason;
};

// What is known of one media file, kept once by path whatever the channels
// that play it: what its sidecars and names say, and what identifies the
// version of the file and sidecars it was read from.
struct MediaInfo {
  std::string Path;        // absolute, symbolic-link-free
  std::int64_t Size = 0;   // bytes when read
  double Mtime = 0;        // modification time when read, Unix seconds
  double Duration = 0;     // seconds as probed; 0 when not measured
  std::string Sidecars;    // what identifies the sidecars read (paths, sizes, times); empty when none
  std::string Show;        // the show of an episode, or the film's title
  int Season = -1;         // -1 when not an episode
  int Episode = -1;        // first episode of the file; -1 when not an episode
  int EpisodeLast = -1;    // last episode of a multi-episode file; equal to Episode for one
  std::string Title;       // the episode's own title; empty when unknown
  int Year = 0;            // 0 when unknown
  std::string Plot;
  std::vector<std::string> Genres;
  std::string Rating;      // content rating as written ("TV-14", "+7")
  std::string Artwork;     // absolute path of the image that shows it; empty when none
};

// The live state of a channel's worker. Text only in JSON ("STANDBY",
// "LIVE", …); Unset is the state of a record no worker has touched (a
// channel as read from the database, an import preview) and writes as "".
enum class ChannelState { Unset, Standby, Live, Restarting, Stalled, BadFile, Offline, Sleeping };

// The state's JSON text: "", "STANDBY", "LIVE", "RESTARTING", "STALLED",
// "BAD FILE", "OFFLINE" or "SLEEPING" (an on-demand channel started but
// unwatched: it holds no encoder until someone asks for its stream).
std::string_view StateText(ChannelState state);
// Writes StateText (test failure messages).
std::ostream& operator<<(std::ostream& out, ChannelState state);

struct Runtime {
  ChannelState State = ChannelState::Unset;
  int PID = 0;
  std::string Current;
  double Progress = 0;
  double Bitrate = 0;
  TimePoint Started{};
  int Restarts = 0;
  std::string LastError;
  int Duplicates = 0;
  // The worker gave up on the channel ("STALLED", "BAD FILE") but it is
  // still wanted: when it will be tried again by itself. Zero otherwise.
  TimePoint RetryAt{};
};

struct Channel {
  std::int64_t ID = 0;
  std::string Name;
  std::string Category;
  std::string Poster;
  std::string Mode = "copy";
  bool Desired = false;
  // "loop" plays the playlist from its first entry at every start; "clock"
  // follows a timeline anchored to the wall clock; "on_demand" follows it
  // too, but runs its encoder only while someone watches.
  std::string Playout = "loop";
  std::vector<Video> Videos;
  double Duration = 0;  // sum of the playlist's durations, computed on read
  tivel::Runtime Runtime;
  // The number clients show ("5", "5.1"): unique; empty in a record to be
  // saved means "the next free whole number" for a new channel and "keep
  // it" for an existing one.
  std::string Number;
  // Folders whose videos make the playlist, followed by rescans; empty for
  // an explicit list of files.
  std::vector<std::string> Sources;
  // How a folder channel orders its files: "natural", "shuffle" or "newest".
  std::string Order = "natural";
  // The picture a transcoded file is made into: "source" keeps each file's
  // own size and rate; "720p" and "1080p" fit every file into one frame
  // and rate, so the channel looks and sounds the same from file to file.
  std::string Profile = "source";
  // Preferred sound languages (ISO 639-2 codes, lower case), best first;
  // empty: the server's, then the file's default track.
  std::vector<std::string> Languages;
  // "none", or the language (ISO 639-2) whose subtitles are burned into the
  // picture of a transcoded file.
  std::string Subtitles = "none";
  // Bring every file's sound to the server's loudness target.
  bool Loudness = false;
  // Lay the channel's poster on a corner of the transcoded picture.
  bool Logo = false;
};

// What a channel makes of its files' picture and sound (Channel's fields of
// the same names), read on its own by the worker at every file.
struct OutputChoice {
  std::string Profile = "source";
  std::vector<std::string> Languages;
  std::string Subtitles = "none";
  bool Loudness = false;
  bool Logo = false;
  std::string Poster;
  // The poster's image file in the data directory; empty without a poster
  // or when its file is not there.
  std::string PosterFile;
};

// Whether `profile` is one a channel can have: "source", "720p", "1080p".
bool IsProfile(std::string_view profile);
// The most preferred sound languages a channel (or the server) may list.
inline constexpr std::size_t kMaxLanguages = 8;
// Whether `code` is written as an ISO 639-2 code: three lower-case letters.
bool IsLanguageCode(std::string_view code);

// Whether `number` is a channel number: a whole number from 1 to 99999
// without leading zeros, optionally followed by "." and one to three digits
// without a leading zero ("5", "12", "5.1", "5.0", "5.10"), so each number
// has one text.
bool IsChannelNumber(std::string_view number);
// Orders channel numbers as clients do: by the whole part, then by the part
// after the dot as a number ("5" < "5.1" < "5.2" < "5.10" < "6"). Strings
// that are not numbers sort after all numbers, among themselves as text.
bool NumberLess(std::string_view a, std::string_view b);
// Whether `order` is one a channel can have.
bool IsPlayOrder(std::string_view order);

json::Value ToJson(const Video& v);
json::Value ToJson(const MediaInfo& m);
json::Value ToJson(const Runtime& r);
// `videos` is always written as a list ([] when empty).
json::Value ToJson(const Channel& c);

}  // namespace tivel
