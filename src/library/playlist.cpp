#include "library/playlist.hpp"

#include "library/media_info.hpp"

#include <algorithm>
#include <string>

#include "util/json.hpp"

namespace tivel {

namespace {

// A text inside a quoted attribute or the title of an entry line: a double
// quote would end the attribute, and a reader that splits lines on more
// than CR and LF (NEL, LINE and PARAGRAPH SEPARATOR, vertical tab, form
// feed) would end the entry at any control character or separator. Those
// go, and so do bytes that are not UTF-8, which a reader decoding them
// otherwise could take for one of them.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      if (byte == '"') {
        out.push_back('\'');
      } else if (byte >= 0x20 && byte != 0x7F) {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = json::ValidUtf8At(s, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    const bool control = cp >= 0x80 && cp <= 0x9F;
    const bool separator = cp == 0x2028 || cp == 0x2029;
    if (!control && !separator) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Cleans the value but not the name; the leading blank lets calls be chained.
std::string attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + sanitize(value) + "\"";
}

}  // namespace

std::string renderPlaylist(const std::vector<Channel>& channels, std::string_view base) {
  std::string out = "#EXTM3U\n";
  for (const auto& c : channels) {
    const std::string id = std::to_string(c.ID);
    std::string logo;
    if (!c.Poster.empty()) logo = std::string(base) + c.Poster;
    // The length -1 is the M3U convention for a stream without a known duration. Empty logos and
    // categories are still written as empty attributes here.
    out += "#EXTINF:-1 tvg-id=\"" + id + "\" tvg-logo=\"" + sanitize(logo) + "\" group-title=\"" +
           sanitize(c.Category) + "\"," + sanitize(c.Name) + "\n";
    out += std::string(base) + "/streams/" + id + "/index.m3u8\n";
  }
  return out;
}

std::string GuideChannelId(std::int64_t channelId) { return std::to_string(channelId) + ".tivel"; }

std::string ShownNumber(const Channel& c) { return c.Number.empty() ? std::to_string(c.ID) : c.Number; }

std::string renderGuidePlaylist(const std::vector<Channel>& channels, std::string_view base,
                                const std::string& mediaRoot) {
  const std::string guide = std::string(base) + "/epg.xml";
  std::string out = "#EXTM3U" + attribute("url-tvg", guide) + attribute("x-tvg-url", guide) + "\n";
  std::vector<const Channel*> ordered;
  for (const auto& c : channels) ordered.push_back(&c);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Channel* a, const Channel* b) { return NumberLess(ShownNumber(*a), ShownNumber(*b)); });
  for (const Channel* ch : ordered) {
    const Channel& c = *ch;
    const std::string id = std::to_string(c.ID);
    out += "#EXTINF:-1" + attribute("tvg-id", GuideChannelId(c.ID)) + attribute("tvg-chno", ShownNumber(c)) +
           attribute("tvg-name", c.Name);
    if (const std::string logo = ChannelLogo(c, base, mediaRoot); !logo.empty()) out += attribute("tvg-logo", logo);
    if (!c.Category.empty()) out += attribute("group-title", c.Category);
    out += "," + sanitize(c.Name) + "\n";
    out += std::string(base) + "/streams/" + id + "/index.m3u8\n";
  }
  return out;
}

}  // namespace tivel
