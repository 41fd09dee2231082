#pragma once
// Kodi-style .nfo sidecars: <name>.nfo beside a media file, holding one
// <episodedetails> (several for a file with several episodes) or a <movie>,
// and tvshow.nfo in a show's folder holding a <tvshow>. They are written by
// people and by tools alike and may come from anywhere, so the reader takes
// the plain XML of these documents only: no DOCTYPE, no entity declarations,
// a bounded size and depth, and never a file outside the media root.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tivel {

// The largest sidecar read; real ones are a few kilobytes.
inline constexpr std::size_t kMaxSidecarBytes = 1 << 20;
// The deepest nesting of elements accepted.
inline constexpr int kMaxSidecarDepth = 32;

// One described item: an episode, a film or a show.
struct SidecarEntry {
  std::string title;
  std::string showTitle;  // <showtitle> of an episode
  int season = -1;
  int episode = -1;
  std::string plot;
  int year = 0;           // <year>, or the year of <premiered>/<aired>
  std::string rating;     // <mpaa>
  std::vector<std::string> genres;
};

struct Sidecar {
  enum class Kind { Episode, Movie, Show };
  Kind kind = Kind::Episode;
  std::vector<SidecarEntry> entries;  // several only for episodes
};

// Reads a sidecar's text. Errors, in Spanish: "el .nfo declara un DOCTYPE o
// entidades", "el .nfo es demasiado grande", "el .nfo anida demasiado",
// "el .nfo no es XML válido: <why> (línea <n>)", "el .nfo no describe un
// episodio, una película ni una serie". A leading byte-order mark, XML
// declarations and text after the document (Kodi allows a scraper's URL
// there) are accepted. Pure; any thread.
Result<Sidecar> ParseSidecar(std::string_view text);

// Reads the sidecar at `path`, which must resolve (symbolic links followed)
// to a regular file inside `mediaRoot`: "ruta fuera de medios" otherwise,
// the errors of ParseSidecar, or the file system's. Any thread.
Result<Sidecar> ReadSidecar(const std::string& mediaRoot, const std::string& path);

}  // namespace tivel
