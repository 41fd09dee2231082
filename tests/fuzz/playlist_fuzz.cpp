// The M3U writer. Properties: the text has the header line and exactly two
// lines per channel; reading each entry back by the M3U attribute rules
// gives the channel's id, logo, category and name (cleaned: double quotes
// turned into single quotes, control characters, line and page separators
// and bytes that are not UTF-8 dropped) and its stream URL.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "library/playlist.hpp"

using tivel::fuzz::Quoted;

namespace {

// What the writer keeps of `s`, as far as the harness checks it without
// decoding UTF-8 itself: its printable ASCII characters, in order, double
// quotes turned into single ones.
std::string asciiOf(const std::string& s, bool fromInput) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) continue;
    out += fromInput && c == '"' ? '\'' : static_cast<char>(c);
  }
  return out;
}

// Whether the written text `w` is `s` as the writer cleans it: no control
// character, no double quote, no NEL, LINE or PARAGRAPH SEPARATOR, its
// ASCII that of `s`, and every other byte one of `s`'s, in order.
bool cleanedFrom(const std::string& w, const std::string& s) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto c = static_cast<unsigned char>(w[i]);
    if (c < 0x20 || c == 0x7F || c == '"') return false;
    if (c == 0xC2 && i + 1 < w.size() && static_cast<unsigned char>(w[i + 1]) <= 0x9F) return false;
    if (c == 0xE2 && i + 2 < w.size() && static_cast<unsigned char>(w[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(w[i + 2]) == 0xA8 || static_cast<unsigned char>(w[i + 2]) == 0xA9))
      return false;
  }
  if (asciiOf(w, false) != asciiOf(s, true)) return false;
  std::size_t at = 0;
  for (char ch : w) {
    if (static_cast<unsigned char>(ch) < 0x80) continue;
    while (at < s.size() && s[at] != ch) ++at;
    if (at == s.size()) return false;
    ++at;
  }
  return true;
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
    FUZZ_CHECK(c.Poster.empty() ? logo.empty() : cleanedFrom(logo, base + c.Poster), what);
    FUZZ_CHECK(entry[pos++] == ' ', what);
    FUZZ_CHECK(readAttribute(entry, pos, "group-title", group) && cleanedFrom(group, c.Category), what);
    FUZZ_CHECK(entry[pos++] == ',', what);
    FUZZ_CHECK(cleanedFrom(entry.substr(pos), c.Name), what);
    FUZZ_CHECK(lines[2 + 2 * i] == base + "/streams/" + std::to_string(c.ID) + "/index.m3u8", Quoted(lines[2 + 2 * i]));
  }
  return 0;
}
