/*
 * Gathers what describes a media file from its name and from the .nfo files and images around it.
 * ReadMediaInfo starts with what the name yields, lets the file's own sidecar override it, then
 * consults the show's sidecar for episodes and takes the first usable image. candidatesOf decides
 * which neighbours count, and MediaStamp stats that same list, so a change to the list affects
 * both. The remaining functions turn the results into labels and artwork addresses.
 */
#include "library/media_info.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "library/names.hpp"
#include "library/sidecar.hpp"
#include "store/config.hpp"

namespace tivel {

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes an extension from the last component alone. In "/m/v1.0/film" the dot (5) lies before
// the last slash (7), and in "/m/.nfo" it starts the name; both paths come back whole.
std::string withoutExtension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash + 2) ? path : path.substr(0, dot);
}

// The show's folder of a file: the folder above a season folder, else the
// file's own.
std::string showFolder(const std::string& path) {
  // SeasonOfFolder gives 0 for specials, hence the test for >= 0. "/m/Show/Season 1/a.mkv" yields
  // "/m/Show".
  const std::string folder = parentOf(path);
  return SeasonOfFolder(baseName(folder)) >= 0 ? parentOf(folder) : folder;
}

bool regularFile(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files that may describe `path`, in the order they count.
struct Candidates {
  std::string own;   // <name>.nfo
  std::string show;  // tvshow.nfo
  std::vector<std::string> images;
};

Candidates candidatesOf(const std::string& path) {
  Candidates c;
  const std::string stem = withoutExtension(path);
  const std::string folder = parentOf(path);
  const std::string show = showFolder(path);
  c.own = stem + ".nfo";
  c.show = show + "/tvshow.nfo";
  c.images = {stem + "-thumb.jpg", folder + "/poster.jpg", folder + "/folder.jpg"};
  // Without a season folder both are the same, and the two images are already in the list.
  if (show != folder) {
    c.images.push_back(show + "/poster.jpg");
    c.images.push_back(show + "/folder.jpg");
  }
  return c;
}

}  // namespace

std::string MediaStamp(const std::string& path) {
  std::string out;
  auto add = [&](const std::string& p) {
    struct stat st {};
    // A missing file adds no line, so its later appearance or removal changes the stamp.
    if (!regularFile(p, st)) return;
    out += fmt::format("{} {} {}.{:09}\n", p, static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                       static_cast<long>(st.st_mtim.tv_nsec));
  };
  add(path);
  const Candidates c = candidatesOf(path);
  add(c.own);
  add(c.show);
  for (const auto& image : c.images) add(image);
  return out;
}

std::string FolderArtwork(const std::string& folder) {
  for (const char* name : {"/poster.jpg", "/folder.jpg"}) {
    struct stat st {};
    if (regularFile(folder + name, st)) return folder + name;
  }
  return {};
}

MediaRead ReadMediaInfo(const std::string& mediaRoot, const std::string& path) {
  MediaRead out;
  MediaInfo& m = out.info;
  // Replaces the whole record, so the other fields must be set after it.
  m = ParseMediaName(path);
  m.Path = path;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    m.Size = static_cast<std::int64_t>(st.st_size);
    m.Mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  m.Sidecars = MediaStamp(path);

  const Candidates c = candidatesOf(path);
  // A missing sidecar and a refused one both give nullopt, but the refused one also leaves a line
  // in `problems`.
  auto read = [&](const std::string& sidecar) -> std::optional<Sidecar> {
    struct stat st {};
    if (!regularFile(sidecar, st)) return std::nullopt;
    auto parsed = ReadSidecar(mediaRoot, sidecar);
    if (!parsed) {
      out.problems.push_back(sidecar + ": " + parsed.error().message);
      return std::nullopt;
    }
    return std::move(*parsed);
  };

  std::string showTitleOfOwn;
  if (auto own = read(c.own)) {
    const auto& entries = own->entries;
    // Needs at least one entry in a sidecar that was read successfully.
    const SidecarEntry& first = entries.front();
    if (own->kind == Sidecar::Kind::Episode) {
      showTitleOfOwn = first.showTitle;
      if (first.season >= 0) m.Season = first.season;
      if (first.episode >= 0) {
        m.Episode = first.episode;
        // One file may hold several episodes: entries 2 and 3 give Episode 2 and EpisodeLast 3. A
        // last entry with a lower or absent number falls back to the first.
        m.EpisodeLast = entries.back().episode >= first.episode ? entries.back().episode : first.episode;
      }
      std::string title;
      for (const auto& e : entries) {
        if (e.title.empty()) continue;
        if (!title.empty()) title += " / ";
        title += e.title;
      }
      if (!title.empty()) m.Title = title;
      if (m.Season < 0) m.Season = 1;  // an episode's sidecar without a season: the first
      if (m.Episode < 0) m.Episode = m.EpisodeLast = 1;
    } else if (own->kind == Sidecar::Kind::Movie) {
      if (!first.title.empty()) m.Show = first.title;
      // A movie sidecar overrules an episode mark in the name. The season of -1 also keeps the
      // show's sidecar from being read below.
      m.Season = m.Episode = m.EpisodeLast = -1;
      m.Title.clear();
    }
    // Empty values are passed over, so a year found in the name survives a sidecar without one.
    if (!first.plot.empty()) m.Plot = first.plot;
    if (first.year > 0) m.Year = first.year;
    if (!first.rating.empty()) m.Rating = first.rating;
    if (!first.genres.empty()) m.Genres = first.genres;
  }
  // The show's sidecar names an episode's show and gives what the episode's
  // own leaves out.
  if (m.Season >= 0) {
    if (auto show = read(c.show); show && show->kind == Sidecar::Kind::Show) {
      const SidecarEntry& s = show->entries.front();
      // The show's title replaces the one from the name, while genres, rating and plot fill gaps
      // alone.
      if (!s.title.empty()) m.Show = s.title;
      if (m.Genres.empty()) m.Genres = s.genres;
      if (m.Rating.empty()) m.Rating = s.rating;
      if (m.Plot.empty()) m.Plot = s.plot;
    }
  }
  // Comes after the show's sidecar so that the show title in the episode's own sidecar wins.
  if (!showTitleOfOwn.empty()) m.Show = showTitleOfOwn;
  for (const auto& image : c.images) {
    struct stat st {};
    if (!regularFile(image, st)) continue;
    // An image reached through a link that leads out of the media root is
    // not ours to serve.
    auto safe = SafePath(mediaRoot, image);
    // A refused image does not end the search; the next candidate is tried.
    if (!safe) continue;
    m.Artwork = *safe;
    break;
  }
  return out;
}

std::string ChannelLogo(const Channel& c, std::string_view base, const std::string& mediaRoot) {
  if (!c.Poster.empty()) return std::string(base) + c.Poster;
  if (mediaRoot.empty() || c.Sources.empty()) return {};
  // A folder without artwork gives an empty path, which ArtworkAddress turns into an empty
  // address.
  const std::string address = ArtworkAddress(mediaRoot, FolderArtwork(c.Sources.front()));
  return address.empty() ? std::string() : std::string(base) + address;
}

std::string EntryLabel(const MediaInfo& m) {
  if (m.Season >= 0 && m.Episode >= 0) {
    // Two digits are a minimum width: episode 100 prints as "E100".
    std::string out = fmt::format("S{:02}E{:02}", m.Season, m.Episode);
    if (m.EpisodeLast > m.Episode) out += fmt::format("-E{:02}", m.EpisodeLast);
    return out + " · " + (m.Title.empty() ? m.Show : m.Title);
  }
  if (m.Year > 0) return m.Show + " (" + std::to_string(m.Year) + ")";
  return m.Show;
}

bool IsArtworkName(std::string_view name) {
  // "-thumb.jpg" is 10 bytes long, so something must precede it.
  return name == "poster.jpg" || name == "folder.jpg" || (name.size() > 10 && name.ends_with("-thumb.jpg"));
}

std::string ArtworkAddress(const std::string& mediaRoot, const std::string& path) {
  std::string root = mediaRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The added slash stops "/media2/x" from counting as inside "/media".
  if (path.empty() || !path.starts_with(root + "/")) return {};
  const std::string relative = path.substr(root.size() + 1);
  std::string out = "/artwork?path=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes above 127 give valid indices into kHex: "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : relative) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tivel
