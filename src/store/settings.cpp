/*
 * Turns the settings record into JSON and back, and keeps its values within bounds. Decoding
 * writes through a table of key and member pointer pairs, while encoding lists the same keys by
 * hand. Decoding checks no ranges, so a decoded record still has to pass through either the clamp,
 * which repairs numbers silently, or the validation, which refuses the record with a message. Both
 * use the same numeric limits, and they must stay equal.
 */
#include "store/settings.hpp"

#include <algorithm>
#include <filesystem>

#include "store/records.hpp"
#include "util/networks.hpp"

namespace tivel {

namespace {

// Pairs each JSON key with a pointer into `s`, so the list may be used only while `s` is alive.
// ToJson must carry the same keys: one present on a single side would be written and not read
// back, or the reverse.
std::vector<json::Field> SettingsFields(Settings& s) {
  return {
      {"check_interval", &s.CheckInterval},
      {"stall_seconds", &s.StallSeconds},
      {"max_restarts", &s.MaxRestarts},
      {"file_failures", &s.FileFailures},
      {"skip_bad", &s.SkipBad},
      {"autostart", &s.Autostart},
      {"log_days", &s.LogDays},
      {"m3u_enabled", &s.M3UEnabled},
      {"m3u_name", &s.M3UName},
      {"tmdb_key", &s.TMDBKey},
      {"backup_enabled", &s.BackupEnabled},
      {"backup_hour", &s.BackupHour},
      {"backup_interval_days", &s.BackupInterval},
      {"backup_keep", &s.BackupKeep},
      {"backup_path", &s.BackupPath},
      {"tuner_count", &s.TunerCount},
      {"idle_stop_seconds", &s.IdleStopSeconds},
      {"retry_seconds", &s.RetrySeconds},
      {"rescan_minutes", &s.RescanMinutes},
      {"trusted_proxies", &s.TrustedProxies},
      {"audio_languages", &s.AudioLanguages},
      {"loudness_target", &s.LoudnessTarget},
  };
}

}  // namespace

// The path is normalised as text, without touching the disk: "/srv/./tivel" gives
// "/srv/tivel/backups".
Settings DefaultSettings(const std::string& dataDir) {
  Settings s;
  s.BackupPath = (std::filesystem::path(dataDir) / "backups").lexically_normal().string();
  return s;
}

json::Value ToJson(const Settings& s) {
  json::Value v = json::Value::object();
  v["check_interval"] = s.CheckInterval;
  v["stall_seconds"] = s.StallSeconds;
  v["max_restarts"] = s.MaxRestarts;
  v["file_failures"] = s.FileFailures;
  v["skip_bad"] = s.SkipBad;
  v["autostart"] = s.Autostart;
  v["log_days"] = s.LogDays;
  v["m3u_enabled"] = s.M3UEnabled;
  v["m3u_name"] = s.M3UName;
  v["tmdb_key"] = s.TMDBKey;
  v["backup_enabled"] = s.BackupEnabled;
  v["backup_hour"] = s.BackupHour;
  v["backup_interval_days"] = s.BackupInterval;
  v["backup_keep"] = s.BackupKeep;
  v["backup_path"] = s.BackupPath;
  v["tuner_count"] = s.TunerCount;
  v["idle_stop_seconds"] = s.IdleStopSeconds;
  v["retry_seconds"] = s.RetrySeconds;
  v["rescan_minutes"] = s.RescanMinutes;
  v["trusted_proxies"] = s.TrustedProxies;
  v["audio_languages"] = s.AudioLanguages;
  v["loudness_target"] = s.LoudnessTarget;
  return v;
}

// Strict mode binds all fields in one call and passes on its error. Lenient mode fails only when
// `value` is no object. Neither checks ranges.
Result<> DecodeSettings(const nlohmann::json& value, Settings& s, bool refuseUnknown) {
  auto fields = SettingsFields(s);
  if (refuseUnknown) return json::Bind(value, fields, true);
  // The stored row: a value that fails to decode keeps its default and the
  // other keys still apply.
  if (!value.is_object()) return Fail("json: settings row is not an object");
  // One call per field confines a failure to that field. Unknown keys must be tolerated here,
  // because each call knows a single key and the rest of the row is unknown to it.
  for (const auto& f : fields) (void)json::Bind(value, {f}, false);
  return {};
}

bool ValidM3UName(const std::string& name) {
  const std::string_view suffix = ".m3u";
  if (name.find('/') != std::string::npos) return false;
  // The length is compared first because the subtraction is unsigned: for a name of 3 bytes, 3 - 4
  // would wrap round to a huge offset.
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  return name.find_first_of("\r\n\" ") == std::string::npos;
}

void ClampSettings(Settings& s) {
  s.CheckInterval = std::clamp(s.CheckInterval, 2, 300);
  // Needs CheckInterval already clamped. At its limit of 300 the lower bound is 600, equal to the
  // upper one; a larger interval would put the bounds in the wrong order, which std::clamp does
  // not allow. A stored pair of 400 and 20 becomes 300 and 600.
  s.StallSeconds = std::clamp(s.StallSeconds, 2 * s.CheckInterval, 600);
  s.MaxRestarts = std::clamp(s.MaxRestarts, 1, 20);
  s.FileFailures = std::clamp(s.FileFailures, 1, 10);
  s.LogDays = std::clamp(s.LogDays, 1, 90);
  s.BackupHour = std::clamp(s.BackupHour, 0, 23);
  s.BackupKeep = std::clamp(s.BackupKeep, 1, 100);
  s.BackupInterval = std::clamp(s.BackupInterval, 1, 365);
  s.TunerCount = std::clamp(s.TunerCount, 0, kMaxTunerCount);
  s.IdleStopSeconds = std::clamp(s.IdleStopSeconds, kMinIdleStop, kMaxIdleStop);
  s.RetrySeconds = std::clamp(s.RetrySeconds, 0, kMaxRetrySeconds);
  s.RescanMinutes = std::clamp(s.RescanMinutes, kMinRescanMinutes, kMaxRescanMinutes);
  s.LoudnessTarget = std::clamp(s.LoudnessTarget, kMinLoudnessTarget, kMaxLoudnessTarget);
}

// Stops at the first failing check. The numeric ranges repeat those of ClampSettings; if they were
// wider here, a saved value would come back changed from the next read.
Result<> ValidateSettings(const Settings& s) {
  const auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  if (!in(s.CheckInterval, 2, 300) || s.StallSeconds < 2 * s.CheckInterval || s.StallSeconds > 600 ||
      !in(s.MaxRestarts, 1, 20) || !in(s.FileFailures, 1, 10) || !in(s.LogDays, 1, 90) ||
      !in(s.BackupHour, 0, 23) || !in(s.BackupKeep, 1, 100) || !in(s.BackupInterval, 1, 365) ||
      !in(s.TunerCount, 0, kMaxTunerCount) || !in(s.IdleStopSeconds, kMinIdleStop, kMaxIdleStop) ||
      !in(s.RetrySeconds, 0, kMaxRetrySeconds) ||
      !in(s.RescanMinutes, kMinRescanMinutes, kMaxRescanMinutes) ||
      !in(s.LoudnessTarget, kMinLoudnessTarget, kMaxLoudnessTarget))
    return Fail("valores de configuración fuera de rango");
  if (!ValidM3UName(s.M3UName)) return Fail("nombre M3U inválido");
  // The empty test comes first, since front() on an empty string is undefined.
  if (s.BackupPath.empty() || s.BackupPath.front() != '/') return Fail("ruta de backup debe ser absoluta");
  if (!ParseNetworks(s.TrustedProxies)) return Fail("proxies de confianza inválidos");
  if (!AudioLanguageList(s.AudioLanguages))
    return Fail("idiomas de audio inválidos: use códigos ISO 639-2 separados por comas, p. ej. spa, eng");
  return {};
}

// Collects characters into `code` and closes it at each comma, space or tab. For "SPA, eng" the
// comma closes "spa", the space finds nothing to close, and the end closes "eng". Empty text gives
// an empty list, not nullopt.
std::optional<std::vector<std::string>> AudioLanguageList(std::string_view text) {
  std::vector<std::string> out;
  std::string code;
  const auto flush = [&] {
    if (code.empty()) return true;
    // The count is tested before adding, so the list holds at most kMaxLanguages codes; repeated
    // codes count too.
    if (!IsLanguageCode(code) || out.size() >= kMaxLanguages) return false;
    out.push_back(code);
    code.clear();
    return true;
  };
  for (char ch : text) {
    if (ch == ',' || ch == ' ' || ch == '\t') {
      if (!flush()) return std::nullopt;
    } else {
      code.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch);
    }
  }
  // The last code has no separator after it, so it is closed here.
  if (!flush()) return std::nullopt;
  return out;
}

}  // namespace tivel
