/*
 * Turns the channel, playlist, media and runtime records into the JSON objects of the API, and
 * decides which texts count as a channel number, profile, play order or language code. The
 * conversion of a channel calls those of its videos and its runtime, so each nested shape is
 * written in one place. The number check and the number ordering share one parser, so whatever the
 * check accepts is also ordered by value. Nothing here keeps state.
 */
#include "store/records.hpp"

#include <algorithm>
#include <optional>
#include <ostream>

namespace tivel {

std::string_view StateText(ChannelState state) {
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
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new state lacks its text.
  return "";
}

// The quotes keep Unset visible, as "" rather than nothing.
std::ostream& operator<<(std::ostream& out, ChannelState state) { return out << '"' << StateText(state) << '"'; }

json::Value ToJson(const Video& v) {
  json::Value o = json::Value::object();
  o["id"] = v.ID;
  o["path"] = v.Path;
  o["duration"] = v.Duration;
  o["position"] = v.Position;
  o["failures"] = v.Failures;
  o["bad"] = v.Bad;
  o["missing"] = v.Missing;
  o["reason"] = v.Reason;
  return o;
}

// Path, size, modification time, duration, sidecars and artwork stay out of the JSON.
json::Value ToJson(const MediaInfo& m) {
  json::Value o = json::Value::object();
  o["show"] = m.Show;
  o["season"] = m.Season;
  o["episode"] = m.Episode;
  o["episode_last"] = m.EpisodeLast;
  o["title"] = m.Title;
  o["year"] = m.Year;
  o["plot"] = m.Plot;
  json::Value genres = json::Value::array();
  for (const auto& g : m.Genres) genres.push_back(g);
  o["genres"] = std::move(genres);
  o["rating"] = m.Rating;
  return o;
}

namespace {

// With -1 for a missing part, "5" (5, -1) sorts before "5.0" (5, 0).
struct ParsedNumber {
  long major = 0;
  long minor = -1;  // -1: no part after the dot
};

// Splits at the first dot and reads each side as decimal digits: "5.10" gives major 5 and minor
// 10.
std::optional<ParsedNumber> parseNumber(std::string_view s) {
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  // Five digits at most keep the value within 99999 and the sum far from overflow; refusing a
  // leading zero rules out "0" as well as "05".
  if (whole.empty() || whole.size() > 5 || whole[0] == '0') return std::nullopt;
  ParsedNumber n;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    n.major = n.major * 10 + (c - '0');
  }
  if (dot == std::string_view::npos) return n;
  // A second dot stays in this part and fails the digit check below, so "5.1.2" is refused.
  const std::string_view part = s.substr(dot + 1);
  // One text per number: "5.01" would be another text for "5.1".
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  n.minor = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    n.minor = n.minor * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool IsChannelNumber(std::string_view number) { return parseNumber(number).has_value(); }

bool NumberLess(std::string_view a, std::string_view b) {
  const auto x = parseNumber(a);
  const auto y = parseNumber(b);
  if (x && y) {
    if (x->major != y->major) return x->major < y->major;
    return x->minor < y->minor;
  }
  // Exactly one of the two is a number here: `a` comes first only if it is that one.
  if (x || y) return x.has_value();
  return a < b;
}

bool IsProfile(std::string_view profile) { return profile == "source" || profile == "720p" || profile == "1080p"; }

bool IsLanguageCode(std::string_view code) {
  // The size is tested first because all_of is true for an empty text.
  return code.size() == 3 && std::all_of(code.begin(), code.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
}

bool IsPlayOrder(std::string_view order) { return order == "natural" || order == "shuffle" || order == "newest"; }

json::Value ToJson(const Runtime& r) {
  json::Value o = json::Value::object();
  o["state"] = std::string(StateText(r.State));
  o["pid"] = r.PID;
  o["current"] = r.Current;
  o["progress"] = r.Progress;
  o["bitrate"] = r.Bitrate;
  // Written at every call, even for a zero time, unlike `retry_at`.
  o["started"] = Rfc3339Local(r.Started);
  o["restarts"] = r.Restarts;
  o["last_error"] = r.LastError;
  o["duplicates"] = r.Duplicates;
  // Only a channel waiting to be tried again carries it.
  if (r.RetryAt != TimePoint{}) o["retry_at"] = Rfc3339Local(r.RetryAt);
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
  o["number"] = c.Number;
  // Starting from array() makes an empty list come out as [].
  json::Value sources = json::Value::array();
  for (const auto& s : c.Sources) sources.push_back(s);
  o["sources"] = std::move(sources);
  o["order"] = c.Order;
  o["profile"] = c.Profile;
  json::Value languages = json::Value::array();
  for (const auto& l : c.Languages) languages.push_back(l);
  o["languages"] = std::move(languages);
  o["subtitles"] = c.Subtitles;
  o["loudness"] = c.Loudness;
  o["logo"] = c.Logo;
  return o;
}

}  // namespace tivel
