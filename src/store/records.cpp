/*
 * Turns the channel records into the JSON objects of the API. A channel is written from the inside
 * out: its videos and its runtime each become an object of their own and are then placed in the
 * channel's, with the worker state written as text.
 */
#include "store/records.hpp"

#include <ostream>

namespace tivel {

std::string_view StateText(ChannelState state) {
  // There is no default case, so compilers can warn when a new state lacks its text; the return
  // after the switch serves values outside the enum.
  switch (state) {
    case ChannelState::Unset: return "";
    case ChannelState::Standby: return "STANDBY";
    case ChannelState::Live: return "LIVE";
    case ChannelState::Restarting: return "RESTARTING";
    case ChannelState::Stalled: return "STALLED";
    case ChannelState::BadFile: return "BAD FILE";
    case ChannelState::Offline: return "OFFLINE";
    case ChannelState::Sleeping: return "SLEEPING";
  }
  return "";
}

// The quotes keep Unset visible, as "" instead of nothing.
std::ostream& operator<<(std::ostream& out, ChannelState state) { return out << '"' << StateText(state) << '"'; }

json::Value ToJson(const Video& v) {
  json::Value o = json::Value::object();
  o["id"] = v.ID;
  o["path"] = v.Path;
  o["duration"] = v.Duration;
  o["position"] = v.Position;
  o["failures"] = v.Failures;
  o["bad"] = v.Bad;
  return o;
}

json::Value ToJson(const Runtime& r) {
  json::Value o = json::Value::object();
  o["state"] = std::string(StateText(r.State));
  o["pid"] = r.PID;
  o["current"] = r.Current;
  o["progress"] = r.Progress;
  o["bitrate"] = r.Bitrate;
  // Local time, unlike the UTC times of the activity log.
  o["started"] = Rfc3339Local(r.Started);
  o["restarts"] = r.Restarts;
  o["last_error"] = r.LastError;
  o["duplicates"] = r.Duplicates;
  return o;
}

json::Value ToJson(const Channel& c) {
  json::Value o = json::Value::object();
  o["id"] = c.ID;
  o["name"] = c.Name;
  o["category"] = c.Category;
  o["poster"] = c.Poster;
  o["mode"] = c.Mode;
  o["desired"] = c.Desired;
  o["playout"] = c.Playout;
  json::Value videos = json::Value::array();
  for (const auto& v : c.Videos) videos.push_back(ToJson(v));
  o["videos"] = std::move(videos);
  o["duration"] = c.Duration;
  o["runtime"] = ToJson(c.Runtime);
  return o;
}

}  // namespace tivel
