// The settings reader, both ways it runs: the stored row (unknown keys
// ignored, a bad value keeps its default) and an API body (unknown keys and
// bad values refused). Properties: a decoded record written back reads as
// the same record; clamping always yields numbers the validator accepts;
// letter case of keys never matters.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "store/settings.hpp"
#include "util/json.hpp"

using tivel::Settings;
using tivel::fuzz::Quoted;
namespace json = tivel::json;

namespace {

bool same(const Settings& a, const Settings& b) {
  return json::Write(tivel::ToJson(a)) == json::Write(tivel::ToJson(b));
}

std::string upperKeys(const nlohmann::json& v, bool& collided) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string k = it.key();
    for (char& c : k)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (out.contains(k)) collided = true;
    out[k] = it.value();
  }
  return out.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = json::ParseStrict(text);
  if (!value) return 0;
  const std::string what = Quoted(text);

  Settings stored = tivel::DefaultSettings("/data");
  const auto storedOk = tivel::DecodeSettings(*value, stored, false);
  FUZZ_CHECK(storedOk.has_value() == value->is_object(), what);

  Settings api = tivel::DefaultSettings("/data");
  const auto apiOk = tivel::DecodeSettings(*value, api, true);
  // What an API body sets, the stored row sets the same way.
  if (apiOk) FUZZ_CHECK(same(api, stored), what);

  // Written back and read again: the same record, on both paths.
  const std::string written = json::Write(tivel::ToJson(stored));
  auto reread = json::ParseStrict(written);
  FUZZ_CHECK(reread.has_value(), what + " -> " + Quoted(written));
  Settings again = tivel::DefaultSettings("/elsewhere");
  FUZZ_CHECK(tivel::DecodeSettings(*reread, again, true).has_value(), what + " -> " + Quoted(written));
  FUZZ_CHECK(same(again, stored), what + " -> " + Quoted(written));

  // Clamped numbers always pass the range checks.
  Settings clamped = stored;
  tivel::ClampSettings(clamped);
  clamped.M3UName = "tivel.m3u";
  clamped.BackupPath = "/data/backups";
  const auto valid = tivel::ValidateSettings(clamped);
  FUZZ_CHECK(valid.has_value(), what + ": " + (valid ? "" : valid.error().message));
  if (tivel::ValidateSettings(stored)) {
    Settings c2 = stored;
    tivel::ClampSettings(c2);
    FUZZ_CHECK(same(c2, stored), what);  // clamping leaves a valid record alone
  }

  if (value->is_object()) {
    bool collided = false;
    const std::string upper = upperKeys(*value, collided);
    if (!collided) {
      Settings u = tivel::DefaultSettings("/data");
      const auto upperOk = tivel::DecodeSettings(nlohmann::json::parse(upper), u, true);
      FUZZ_CHECK(upperOk.has_value() == apiOk.has_value(), what + " as " + Quoted(upper));
      if (apiOk) FUZZ_CHECK(same(u, api), what + " as " + Quoted(upper));
    }
  }
  return 0;
}
