// The JSON form of an import preview, for any preview: names, categories,
// paths and warnings of any bytes (as a foreign database may hold them),
// any counts and durations as the reader leaves them. Properties: the text
// reads back; every list keeps its length and order; every text comes back
// as it was when it was valid UTF-8 and as valid UTF-8 otherwise; numbers
// and flags come back unchanged; the token is written only when set.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "backup/importer.hpp"
#include "fuzz_support.hpp"
#include "util/json.hpp"

using tivel::fuzz::Quoted;
using tivel::fuzz::ValidUtf8;

namespace {

// The member `key` of `object`, which must have it.
FUZZ_ORACLE const nlohmann::json& at(const nlohmann::json& object, const char* key) {
  // Checked before the lookup, because operator[] on a const object has no defined result for a
  // missing key.
  FUZZ_CHECK(object.is_object() && object.contains(key), std::string(key) + " missing from " + object.dump());
  return object[key];
}

// Text that was sent as valid UTF-8 must return byte for byte. For other input, such as a lone
// 0xff, the replacement is left open and only its validity is required.
FUZZ_ORACLE void checkText(const nlohmann::json& back, const std::string& sent, const std::string& what) {
  FUZZ_CHECK(back.is_string(), what + " " + back.dump());
  const auto& got = back.get_ref<const std::string&>();
  FUZZ_CHECK(ValidUtf8(got), what + " " + Quoted(got));
  if (ValidUtf8(sent)) FUZZ_CHECK(got == sent, what + " " + Quoted(sent) + " -> " + Quoted(got));
}

// The lengths are compared first, so the loop can index the returned array by the positions of the
// sent list.
FUZZ_ORACLE void checkList(const nlohmann::json& back, const std::vector<std::string>& sent, const std::string& what) {
  FUZZ_CHECK(back.is_array() && back.size() == sent.size(), what + " " + back.dump());
  for (std::size_t i = 0; i < sent.size(); ++i) checkText(back[i], sent[i], what + "[" + std::to_string(i) + "]");
}

}  // namespace

// Builds a preview from the fuzzer's bytes, writes it as JSON, parses that text and compares the
// result with the preview still held in p. The counts are drawn independently of the lists, so
// they need not add up; only their unchanged return is tested.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  tivel::ImportPreview p;
  // The count is drawn once, in the initialiser, and each pass draws one string. When the input
  // runs out the provider returns the lower bound, so short inputs simply give empty lists.
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) p.Categories.push_back(in.ConsumeRandomLengthString(24));
  for (int c = in.ConsumeIntegralInRange(0, 3); c > 0; --c) {
    tivel::Channel ch;
    ch.ID = in.ConsumeIntegral<std::int64_t>();
    ch.Name = in.ConsumeRandomLengthString(24);
    ch.Category = in.ConsumeRandomLengthString(24);
    for (int v = in.ConsumeIntegralInRange(0, 3); v > 0; --v) {
      tivel::Video video;
      video.Path = in.ConsumeRandomLengthString(32);
      // The range keeps the duration finite and non-negative. JSON has no form for NaN or
      // infinity, so such a value could not come back equal.
      video.Duration = in.ConsumeFloatingPointInRange(0.0, tivel::kMaxMediaSeconds);
      video.Bad = in.ConsumeBool();
      // Taken before the push, so positions run 0, 1, 2 in list order.
      video.Position = static_cast<int>(ch.Videos.size());
      ch.Videos.push_back(std::move(video));
    }
    p.Channels.push_back(std::move(ch));
  }
  for (int i = in.ConsumeIntegralInRange(0, 2); i > 0; --i) p.Warnings.push_back(in.ConsumeRandomLengthString(48));
  // The token can stay empty in two ways: the flag is false, or the string drawn has no bytes. The
  // check on the written form therefore looks at the token itself and not at the flag.
  if (in.ConsumeBool()) p.Token = in.ConsumeRandomLengthString(64);
  p.AvailableVideos = in.ConsumeIntegral<int>();
  p.MissingVideos = in.ConsumeIntegral<int>();
  p.AdjustedPaths = in.ConsumeIntegral<int>();
  p.StartableChannels = in.ConsumeIntegral<int>();

  const std::string written = tivel::json::Write(tivel::ToJson(p));
  auto parsed = tivel::json::ParseStrict(written);
  FUZZ_CHECK(parsed.has_value(), Quoted(written));
  // A reference into parsed, which has to outlive every comparison below.
  const nlohmann::json& back = *parsed;
  FUZZ_CHECK(back.is_object(), Quoted(written));

  checkList(at(back, "categories"), p.Categories, "categories");
  checkList(at(back, "warnings"), p.Warnings, "warnings");
  FUZZ_CHECK(back.contains("token") == !p.Token.empty(), Quoted(written));
  if (!p.Token.empty()) checkText(at(back, "token"), p.Token, "token");
  FUZZ_CHECK(at(back, "available_videos") == p.AvailableVideos && at(back, "missing_videos") == p.MissingVideos &&
                 at(back, "adjusted_paths") == p.AdjustedPaths && at(back, "startable_channels") == p.StartableChannels,
             Quoted(written));

  const auto& channels = at(back, "channels");
  // Must hold before the loop, which indexes the parsed channels by position in the sent list.
  FUZZ_CHECK(channels.is_array() && channels.size() == p.Channels.size(), Quoted(written));
  for (std::size_t c = 0; c < p.Channels.size(); ++c) {
    const auto& sent = p.Channels[c];
    const auto& got = channels[c];
    const std::string what = "channel " + std::to_string(c);
    // The building loop leaves mode, desired and poster alone, so fixed values are expected here,
    // whatever the input.
    FUZZ_CHECK(at(got, "id") == sent.ID && at(got, "mode") == "copy" && at(got, "desired") == false && at(got, "poster") == "",
               what + " " + got.dump());
    checkText(at(got, "name"), sent.Name, what + " name");
    checkText(at(got, "category"), sent.Category, what + " category");
    const auto& videos = at(got, "videos");
    FUZZ_CHECK(videos.is_array() && videos.size() == sent.Videos.size(), what + " " + got.dump());
    for (std::size_t v = 0; v < sent.Videos.size(); ++v) {
      const std::string vwhat = what + " video " + std::to_string(v);
      checkText(at(videos[v], "path"), sent.Videos[v].Path, vwhat + " path");
      // The duration is compared exactly, with no tolerance, so the written number needs enough
      // digits to restore the same double.
      FUZZ_CHECK(at(videos[v], "duration") == sent.Videos[v].Duration && at(videos[v], "bad") == sent.Videos[v].Bad &&
                     at(videos[v], "position") == sent.Videos[v].Position,
                 vwhat + " " + videos[v].dump());
    }
  }
  return 0;
}
