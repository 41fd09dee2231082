// What names say: episodes in their common forms, films with their year,
// release tags left out, and the show taken from the folders when the file
// name starts with the episode.
#include "library/names.hpp"

#include <gtest/gtest.h>

namespace tivel {
namespace {

// Runs tables of paths, folder names and raw names through ParseMediaName, SeasonOfFolder and
// CleanName and compares the results with the values beside them. A row of the main table is a
// path followed by the six fields the parser must return for it, so a further naming form is
// covered by one more row. There a film or plain name has -1 for season, episode and last episode,
// and a missing title is empty. The functions get text alone; no file is created.
struct NameCase {
  const char* path;
  const char* show;
  int season;
  int episode;
  int last;
  const char* title;
  int year;
};

// A single episode repeats its number as the last one: S02E01 gives 1 and 1, while S01E05-06 gives
// 5 and 6. Year 0 also covers episodes whose show carries a year: Show C (2010) loses it from the
// name and does not report it, whereas Film (1999) yields 1999.
constexpr NameCase kNames[] = {
    {"/m/Series/Show A/Season 1/Show A - S01E02 - The Road.mkv", "Show A", 1, 2, 2, "The Road", 0},
    {"/m/Show.A.S02E01.720p.WEB-DL.x264-GROUP.mkv", "Show A", 2, 1, 1, "", 0},
    {"/m/Show_A_s2e10_Name_Here.mp4", "Show A", 2, 10, 10, "Name Here", 0},
    {"/m/Show A S01 E03 Title.mkv", "Show A", 1, 3, 3, "Title", 0},
    {"/m/Show A - S01E01E02 - Double.mkv", "Show A", 1, 1, 2, "Double", 0},
    {"/m/Show A - S01E01-E03.mkv", "Show A", 1, 1, 3, "", 0},
    {"/m/Show A - S01E05-06 - Pair.mkv", "Show A", 1, 5, 6, "Pair", 0},
    {"/m/Show A 1x02 Title.avi", "Show A", 1, 2, 2, "Title", 0},
    {"/m/Show A 01x02-03 Two.avi", "Show A", 1, 2, 3, "Two", 0},
    {"/m/Series/Show B/Season 3/S03E04 - Alone.mkv", "Show B", 3, 4, 4, "Alone", 0},
    {"/m/Series/Show B/Temporada 2/2x05.mkv", "Show B", 2, 5, 5, "", 0},
    {"/m/Series/Show B/S03E04.mkv", "Show B", 3, 4, 4, "", 0},
    {"/m/Series/Show C (2010)/Season 1/Show C (2010) - S01E01 - Pilot [1080p].mkv", "Show C", 1, 1, 1, "Pilot", 0},
    {"/m/Películas/Film (1999)/Film (1999).mp4", "Film", -1, -1, -1, "", 1999},
    {"/m/Film.1999.1080p.BluRay.x264-GRP.mkv", "Film", -1, -1, -1, "", 1999},
    {"/m/2001 A Space Odyssey (1968).mkv", "2001 A Space Odyssey", -1, -1, -1, "", 1968},
    {"/m/1917.mkv", "1917", -1, -1, -1, "", 0},
    {"/m/Blade Runner 2049 (2017) [2160p].mkv", "Blade Runner 2049", -1, -1, -1, "", 2017},
    {"/m/[GRP] Some_Movie_HDTV.avi", "Some Movie", -1, -1, -1, "", 0},
    {"/m/Holiday video.mov", "Holiday video", -1, -1, -1, "", 0},
    {"/m/clip.mkv", "clip", -1, -1, -1, "", 0},
    {"/m/Season 1/Sessions.mkv", "Sessions", -1, -1, -1, "", 0},  // "Sessions" holds "s" but no episode
    {"/m/x264.mkv", "x264", -1, -1, -1, "", 0},  // nothing but a tag: the name itself
    {"/m/Los años (2003) - Capítulo.mkv", "Los años", -1, -1, -1, "", 2003},
};

TEST(ParseMediaName, EpisodesFilmsAndPlainNames) {
  for (const auto& k : kNames) {
    // The comparisons below print only the differing values, so the trace tells which row they
    // belong to.
    SCOPED_TRACE(k.path);
    const MediaInfo m = ParseMediaName(k.path);
    EXPECT_EQ(m.Show, k.show);
    EXPECT_EQ(m.Season, k.season);
    EXPECT_EQ(m.Episode, k.episode);
    EXPECT_EQ(m.EpisodeLast, k.last);
    EXPECT_EQ(m.Title, k.title);
    EXPECT_EQ(m.Year, k.year);
  }
}

TEST(ParseMediaName, SeasonFolders) {
  struct Case {
    const char* name;
    int season;
  };
  // Here -1 means the folder is no season folder, while 0 is a real season, the specials, so a
  // result must be compared with -1 and not tested for zero. S01E02 is refused because it names an
  // episode.
  static constexpr Case kCases[] = {
      {"Season 1", 1},  {"season 01", 1}, {"Temporada 12", 12}, {"Staffel 3", 3}, {"S04", 4},
      {"Specials", 0},  {"Especiales", 0}, {"Season", -1},      {"Seasonal", -1}, {"Show A", -1},
      {"S01E02", -1},   {"Series 2", 2},   {"Season_5", 5},
  };
  for (const auto& k : kCases) EXPECT_EQ(SeasonOfFolder(k.name), k.season) << k.name;
}

TEST(CleanName, DropsTagsBracketsAndSeparators) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Square brackets go with their text and so does a year in round ones, but other round brackets
  // stay, as in the Director's Cut row.
  static constexpr Case kCases[] = {
      {"Show.A.720p.WEB-DL.x264-GROUP", "Show A"},
      {"  - Name_with_underscores -  ", "Name with underscores"},
      {"Title [Remastered] (2004)", "Title"},
      {"Title (Director's Cut)", "Title (Director's Cut)"},
      {"Title HEVC 10bit", "Title"},
      {"Un día.En.la vida", "Un día En la vida"},
      {"", ""},
  };
  for (const auto& k : kCases) EXPECT_EQ(CleanName(k.in), k.out) << k.in;
}

}  // namespace
}  // namespace tivel
