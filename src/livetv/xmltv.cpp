#include "livetv/xmltv.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "engine/stream_clock.hpp"
#include "engine/timeline.hpp"
#include "library/names.hpp"
#include "library/playlist.hpp"
#include "util/json.hpp"

namespace tivel::http {

namespace {

using std::chrono::seconds;

// Whole seconds of a duration in seconds, rounded to the nearest.
seconds wholeSeconds(double s) { return seconds(static_cast<std::int64_t>(std::llround(s))); }

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Appends the code point `cp` as UTF-8.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point at `i`, advancing `i` past it; U+FFFD past one byte for
// anything that is not UTF-8.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  char32_t cp = 0;
  const std::size_t n = json::ValidUtf8At(s, i, cp);
  i += n == 0 ? 1 : n;
  return n == 0 ? 0xFFFD : cp;
}

// How the guide shows one file.
struct Described {
  std::string title, subTitle, desc, date, episodeNs, episodeOnscreen, icon, rating;
  std::vector<std::string> genres;
};

Described describe(const GuideChannel& c, const Video& v) {
  Described d;
  MediaInfo m;
  if (auto it = c.media.find(v.Path); it != c.media.end()) {
    m = it->second;
  } else {
    m = ParseMediaName(v.Path);
  }
  d.title = m.Show.empty() ? ReadableTitle(v.Path) : m.Show;
  d.subTitle = m.Title;
  d.desc = m.Plot;
  d.genres = m.Genres;
  if (m.Year > 0) d.date = std::to_string(m.Year);
  if (m.Season >= 0 && m.Episode >= 0) {
    // xmltv_ns counts from zero and has no ranges: the first episode.
    d.episodeNs = fmt::format("{}.{}.", m.Season > 0 ? m.Season - 1 : 0, m.Episode > 0 ? m.Episode - 1 : 0);
    d.episodeOnscreen = fmt::format("S{:02}E{:02}", m.Season, m.Episode);
    if (m.EpisodeLast > m.Episode) d.episodeOnscreen += fmt::format("-E{:02}", m.EpisodeLast);
  }
  d.icon = m.Artwork;
  d.rating = m.Rating;
  return d;
}

}  // namespace

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = nextCodePoint(text, i);
    switch (cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      default: break;
    }
    // XML 1.0 allows tab, line feed and carriage return of the C0 controls,
    // and excludes U+FFFE and U+FFFF.
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) continue;
    appendUtf8(out, cp);
  }
  return out;
}

std::string ReadableTitle(std::string_view path) {
  std::string_view name = baseName(path);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string out;
  for (char ch : name) {
    const bool blank = ch == '_' || ch == '.' || ch == ' ' || ch == '\t';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? std::string(baseName(path)) : out;
}

std::string FolderName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(baseName(path.substr(0, slash)));
}

std::string XmltvTime(TimePoint t) {
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02} +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

// Gathers entries shorter than kShortestProgramme with the ones after
// them, then keeps at most kMaxProgrammes.
std::vector<Programme> gatherShort(const GuideChannel& c, std::vector<Programme> in) {
  std::vector<Programme> out;
  for (auto& p : in) {
    // Only short files gather: a long one after a short one keeps its own
    // entry and its description.
    if (!out.empty() && out.back().stop - out.back().start < kShortestProgramme &&
        p.stop - p.start < kShortestProgramme) {
      Programme& block = out.back();
      if (block.title != p.title) {
        block.title = c.name.empty() ? std::string("Videos breves") : c.name;
        block.subTitle.clear();
        block.episodeNs.clear();
        block.episodeOnscreen.clear();
        block.icon.clear();
        block.date.clear();
        block.desc = "Varios videos breves";
      } else {
        // One show: what differs between its files is said of none.
        if (block.subTitle != p.subTitle) block.subTitle.clear();
        if (block.episodeOnscreen != p.episodeOnscreen) {
          block.episodeNs.clear();
          block.episodeOnscreen.clear();
        }
        if (block.desc != p.desc) block.desc.clear();
      }
      block.stop = p.stop;
      block.length = block.length > 0 && p.length > 0 ? block.length + p.length : 0;
      block.gathered += p.gathered;
      continue;
    }
    if (out.size() == kMaxProgrammes) break;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<Programme> ProjectProgrammes(const GuideChannel& c, TimePoint now, seconds horizon) {
  std::vector<Programme> out;
  if (!c.running) return out;
  const std::size_t n = c.videos.size();
  auto skipped = [](const Video& v) { return v.Bad || v.Missing; };
  std::size_t playable = 0;
  for (const auto& v : c.videos) playable += skipped(v) ? 0 : 1;
  if (playable == 0) return out;

  // Each file is described once, however often the day holds it.
  std::vector<std::optional<Described>> described(n);
  auto descriptionOf = [&](std::size_t i) -> const Described& {
    if (!described[i]) described[i] = describe(c, c.videos[i]);
    return *described[i];
  };
  // A duration the time arithmetic can carry: stored ones are bounded, but
  // the guide does not rely on where its figures come from.
  auto known = [](const Video& v) { return v.Duration > 0 && v.Duration <= kMaxMediaSeconds; };
  auto make = [&](std::size_t i, TimePoint start, seconds span) {
    const Video& v = c.videos[i];
    const Described& d = descriptionOf(i);
    Programme p;
    p.channel = c.id;
    p.start = start;
    p.stop = start + span;
    p.title = d.title;
    p.subTitle = d.subTitle;
    p.category = c.category;
    p.length = known(v) ? wholeSeconds(v.Duration).count() : 0;
    p.desc = d.desc;
    p.genres = d.genres;
    p.date = d.date;
    p.episodeNs = d.episodeNs;
    p.episodeOnscreen = d.episodeOnscreen;
    p.icon = d.icon;
    p.rating = d.rating;
    return p;
  };
  if (c.anchor > 0 && std::isfinite(c.anchor)) {
    // What the timeline says is what plays: its passes as they fall.
    auto at = [](double unix) {
      return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(unix)));
    };
    const double from = std::chrono::duration<double>(now.time_since_epoch()).count();
    for (const auto& slot : Schedule(c.videos, c.anchor, from, from + static_cast<double>(horizon.count()),
                                     kMaxProjectedFiles)) {
      Programme p = make(slot.index, at(slot.start), seconds(0));
      p.stop = at(slot.end);
      out.push_back(std::move(p));
    }
    return gatherShort(c, std::move(out));
  }
  auto spanOf = [&](const Video& v) -> seconds {
    return known(v) ? std::max(seconds(1), wholeSeconds(v.Duration)) : seconds(kUnknownSlot);
  };

  std::size_t at = n;  // index of the current entry; n when none
  if (!c.current.empty())
    for (std::size_t i = 0; i < n; ++i)
      if (!skipped(c.videos[i]) && c.videos[i].Path == c.current) {
        at = i;
        break;
      }

  TimePoint cursor = now;
  std::size_t next = 0;
  if (at < n) {
    const Video& v = c.videos[at];
    const double progress = std::clamp(c.progress, 0.0, kMaxMediaSeconds + kClockWrapSeconds);
    const auto played = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::isnan(progress) ? 0.0 : progress));
    const TimePoint start = now - played;
    seconds span = spanOf(v);
    // A file playing longer than its measured (or assumed) duration still
    // ends after now: it holds as many further slots as needed.
    const seconds step = known(v) ? seconds(60) : seconds(kUnknownSlot);
    while (start + span <= now) span += step;
    out.push_back(make(at, start, span));
    cursor = out.back().stop;
    next = at + 1;
  }
  const TimePoint until = now + horizon;
  while (cursor < until && out.size() < kMaxProjectedFiles) {
    const std::size_t i = next % n;
    ++next;
    if (skipped(c.videos[i])) continue;
    out.push_back(make(i, cursor, spanOf(c.videos[i])));
    cursor = out.back().stop;
  }
  return gatherShort(c, std::move(out));
}

std::string WriteXmltv(const std::vector<GuideChannel>& channels, const std::vector<Programme>& programmes) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
      "<tv generator-info-name=\"TIVEL\">\n";
  for (const auto& c : channels) {
    out += "  <channel id=\"" + GuideChannelId(c.id) + "\">\n";
    out += "    <display-name>" + XmlText(c.name) + "</display-name>\n";
    // The guide number too, as a tuner's line-up shows it.
    out += "    <display-name>" + XmlText(c.number) + "</display-name>\n";
    if (!c.icon.empty()) out += "    <icon src=\"" + XmlText(c.icon) + "\"/>\n";
    out += "  </channel>\n";
  }
  for (const auto& p : programmes) {
    out += fmt::format("  <programme start=\"{}\" stop=\"{}\" channel=\"{}\">\n", XmltvTime(p.start),
                       XmltvTime(p.stop), GuideChannelId(p.channel));
    // The children in the order the XMLTV DTD gives them.
    out += "    <title>" + XmlText(p.title) + "</title>\n";
    if (!p.subTitle.empty()) out += "    <sub-title>" + XmlText(p.subTitle) + "</sub-title>\n";
    if (!p.desc.empty()) out += "    <desc>" + XmlText(p.desc) + "</desc>\n";
    if (p.length == 0 && p.gathered == 1)
      out += "    <desc lang=\"es\">Duración desconocida: horario aproximado de " +
             std::to_string(std::chrono::minutes(kUnknownSlot).count()) + " minutos</desc>\n";
    if (!p.date.empty()) out += "    <date>" + XmlText(p.date) + "</date>\n";
    if (!p.genres.empty()) {
      for (const auto& g : p.genres) out += "    <category>" + XmlText(g) + "</category>\n";
    } else if (!p.category.empty()) {
      out += "    <category>" + XmlText(p.category) + "</category>\n";
    }
    if (p.length > 0) out += fmt::format("    <length units=\"seconds\">{}</length>\n", p.length);
    if (!p.icon.empty()) out += "    <icon src=\"" + XmlText(p.icon) + "\"/>\n";
    if (!p.episodeNs.empty())
      out += "    <episode-num system=\"xmltv_ns\">" + XmlText(p.episodeNs) + "</episode-num>\n";
    if (!p.episodeOnscreen.empty())
      out += "    <episode-num system=\"onscreen\">" + XmlText(p.episodeOnscreen) + "</episode-num>\n";
    if (!p.rating.empty()) out += "    <rating>\n      <value>" + XmlText(p.rating) + "</value>\n    </rating>\n";
    out += "  </programme>\n";
  }
  out += "</tv>\n";
  return out;
}

}  // namespace tivel::http
