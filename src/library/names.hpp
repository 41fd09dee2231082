#pragma once
// What the names of a media file and of its folders say about it: the show,
// season and episodes of an episode, the title and year of a film, and a
// readable title for anything else, with the release tags of scene names
// (resolution, source, codec, group) left out.
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace tivel {

// Reads `path` (absolute) as media libraries name files:
// - "Show - S01E02 - Title.mkv", "Show.S01E02E03.720p.WEB-DL.x264-GRP.mkv",
//   "Show 1x02 Title.avi": show, season, episode (EpisodeLast for a file
//   holding several) and episode title; a name that starts with the episode
//   ("S01E02 - Title.mkv") takes its show from the folders, the one above a
//   season folder ("Season 1", "Temporada 2", "S03", "Specials") or else the
//   file's own;
// - "Film (1999).mp4", "Film.1999.1080p.BluRay.x264-GRP.mkv": the title in
//   Show and the year;
// - anything else: its cleaned name in Show.
// Fields the names do not give keep MediaInfo's defaults. Path, sizes and
// times are not touched. Pure; any thread.
MediaInfo ParseMediaName(std::string_view path);

// A name made readable: dots and underscores as blanks, bracketed tags and a
// parenthesised year dropped, everything from the first release tag on
// dropped, separators trimmed from both ends and runs of blanks made one.
std::string CleanName(std::string_view name);

// The season a folder's name stands for ("Season 1", "Temporada 02",
// "Staffel 3", "S04" → its number, "Specials"/"Especiales" → 0); -1 when the
// name is no season folder.
int SeasonOfFolder(std::string_view name);

}  // namespace tivel
