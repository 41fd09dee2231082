#include "library/playlist.hpp"

#include "library/media_info.hpp"

#include <algorithm>
#include <string>

namespace tivel {

namespace {

// A text inside a quoted attribute or the title of an entry line: a double
// quote would end the attribute and a line break would end the entry.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') {
      out.push_back('\'');
    } else if (c != '\r' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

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
