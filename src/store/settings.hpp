#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace tivel {

// The largest tuner count an administrator may set.
inline constexpr int kMaxTunerCount = 999;
// The range of the idle time after which an on-demand channel sleeps: long
// enough for a player's pause between two playlist requests, at most a day.
inline constexpr int kMinIdleStop = 10;
inline constexpr int kMaxIdleStop = 86400;
// The longest first wait before a channel the worker gave up on is tried
// again (the later waits are multiples of it).
inline constexpr int kMaxRetrySeconds = 3600;
// Minutes between scheduled rescans of the channels that follow folders.
inline constexpr int kMinRescanMinutes = 1;
inline constexpr int kMaxRescanMinutes = 1440;

// The EBU R128 broadcast target, in LUFS.
inline constexpr int kDefaultLoudnessTarget = -23;

// Run-time options, stored as one JSON object in the settings row and read
// afresh at every use.
struct Settings {
  int CheckInterval = 10;
  int StallSeconds = 20;
  int MaxRestarts = 3;
  int FileFailures = 2;
  bool SkipBad = true;
  bool Autostart = true;
  int LogDays = 7;
  bool M3UEnabled = true;
  std::string M3UName = "tivel.m3u";
  std::string TMDBKey;
  bool BackupEnabled = false;
  int BackupHour = 3;
  int BackupInterval = 1;
  int BackupKeep = 7;
  std::string BackupPath;
  // The tuner count the network tuner advertises. Media servers take it as
  // the number of streams they may open at once, so it must not hold
  // viewers back: 0 (the default) lets the tuner pick a number well above
  // the channel count (AdvertisedTuners in livetv/tuner.hpp); 1 to 999 is
  // taken as it is.
  int TunerCount = 0;
  // Seconds without any request for its stream after which an on-demand
  // channel stops its encoder and sleeps until the next viewer.
  int IdleStopSeconds = 120;
  // A channel the worker gave up on (its files all bad or missing, its
  // restarts exhausted) stays wanted and is tried again by itself after
  // this many seconds, then 5, 15 and 60 times as long, and from then on
  // at that last interval, until a file plays to its end or the
  // administrator stops it. 0: never; the channel then stops for good, as
  // when it is stopped by hand.
  int RetrySeconds = 60;
  // How often the folders of the channels that follow them are read again
  // (changes the kernel reports are read sooner).
  int RescanMinutes = 15;
  // The addresses and ranges (ParseNetworks in util/networks.hpp) of the
  // reverse proxies in front of the service: only a connection from one of
  // them may name the client it forwards (X-Forwarded-For), which logins
  // are then counted and admitted by. Loopback by default, where the
  // shipped nginx tier runs.
  std::string TrustedProxies = "127.0.0.1, ::1";
  // The sound languages (ISO 639-2 codes separated by commas, best first)
  // a channel that names none of its own prefers; empty: each file's
  // default track.
  std::string AudioLanguages;
  // The integrated loudness (LUFS) a channel that evens its sound brings
  // every file to: the EBU R128 broadcast target by default.
  int LoudnessTarget = kDefaultLoudnessTarget;
};

// The range of the loudness target: from quiet broadcast levels to the
// level of music services.
inline constexpr int kMinLoudnessTarget = -31;
inline constexpr int kMaxLoudnessTarget = -14;

// AudioLanguages as a list: its codes, lower-cased, in order; nullopt when
// one is no ISO 639-2 code.
std::optional<std::vector<std::string>> AudioLanguageList(std::string_view text);

// The default record for a data directory: backup_path is <data>/backups.
Settings DefaultSettings(const std::string& dataDir);
// The record in its wire and stored form, keys in field order.
json::Value ToJson(const Settings& s);
// Decodes `value` over `s`. Key names match without regard to case; with
// `refuseUnknown` a key the record lacks is an error (API requests), else it
// is ignored (the stored row).
Result<> DecodeSettings(const nlohmann::json& value, Settings& s, bool refuseUnknown);
// Brings every number into the range SaveSettings accepts (stall_seconds
// between twice check_interval and 600). A stored record can hold anything
// (a restored archive, a hand-edited database); read values are clamped so
// that, for example, a check interval of 0 cannot make a worker spin.
void ClampSettings(Settings& s);
// The checks of SaveSettings, in order, without writing anything.
Result<> ValidateSettings(const Settings& s);
// The M3U playlist name rule.
bool ValidM3UName(const std::string& name);

}  // namespace tivel
