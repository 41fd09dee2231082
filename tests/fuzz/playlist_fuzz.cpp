// The M3U writer. Properties: the text has the header line and exactly two
// lines per channel; reading each entry back by the M3U attribute rules
// gives the channel's id, logo, category and name (with double quotes
// turned into single quotes and line breaks dropped, the writer's only
// changes) and its stream URL.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "library/playlist.hpp"

using tivel::fuzz::Quoted;

namespace {

std::string expectedText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += '\'';
    else if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Reads `key="value"` at `pos` of an entry line; advances past it.
bool readAttribute(const std::string& line, std::size_t& pos, const std::string& key, std::string& value) {
  const std::string open = key + "=\"";
  if (line.compare(pos, open.size(), open) != 0) return false;
  const auto close = line.find('"', pos + open.size());
  if (close == std::string::npos) return false;
  value = line.substr(pos + open.size(), close - pos - open.size());
  pos = close + 1;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A base without line breaks: it comes from the configuration or the Host
  // header, which the listener has already split into lines.
  std::string base = in.ConsumeRandomLengthString(40);
  std::erase_if(base, [](char c) { return c == '\r' || c == '\n'; });
  std::vector<tivel::Channel> channels(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& c : channels) {
    c.ID = in.ConsumeIntegral<std::int64_t>();
    c.Name = in.ConsumeRandomLengthString(40);
    c.Category = in.ConsumeRandomLengthString(40);
    c.Poster = in.ConsumeRandomLengthString(40);
  }
  const std::string text = tivel::renderPlaylist(channels, base);
  const auto lines = splitLines(text);
  FUZZ_CHECK(!text.empty() && text.back() == '\n', Quoted(text));
  FUZZ_CHECK(lines.size() == 1 + 2 * channels.size(), Quoted(text));
  FUZZ_CHECK(lines[0] == "#EXTM3U", Quoted(text));
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& c = channels[i];
    const std::string& entry = lines[1 + 2 * i];
    const std::string what = Quoted(entry);
    const std::string head = "#EXTINF:-1 ";
    FUZZ_CHECK(entry.starts_with(head), what);
    std::size_t pos = head.size();
    std::string id, logo, group;
    FUZZ_CHECK(readAttribute(entry, pos, "tvg-id", id) && id == std::to_string(c.ID), what);
    FUZZ_CHECK(entry[pos++] == ' ', what);
    FUZZ_CHECK(readAttribute(entry, pos, "tvg-logo", logo), what);
    FUZZ_CHECK(logo == (c.Poster.empty() ? "" : expectedText(base + c.Poster)), what);
    FUZZ_CHECK(entry[pos++] == ' ', what);
    FUZZ_CHECK(readAttribute(entry, pos, "group-title", group) && group == expectedText(c.Category), what);
    FUZZ_CHECK(entry[pos++] == ',', what);
    FUZZ_CHECK(entry.substr(pos) == expectedText(c.Name), what);
    FUZZ_CHECK(lines[2 + 2 * i] == base + "/streams/" + std::to_string(c.ID) + "/index.m3u8", Quoted(lines[2 + 2 * i]));
  }
  return 0;
}
