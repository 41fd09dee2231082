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
};

json::Value ToJson(const Video& v);
json::Value ToJson(const Runtime& r);
// `videos` is always written as a list ([] when empty).
json::Value ToJson(const Channel& c);

}  // namespace tivel
