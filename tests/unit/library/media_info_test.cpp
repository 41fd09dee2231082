// What a media tree shaped like a real library says of its files: the
// episode's own sidecar first, its show's next, names last; artwork found
// beside the file or its show; a hostile sidecar left out and named; the
// stamp that tells a rescan to read a file again.
#include "library/media_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Every test gets its own freshly written tree, because gtest builds a new fixture object per
// test; one test may therefore rewrite or delete files without disturbing another.
class LibraryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(show_ / "tvshow.nfo",
              "<tvshow><title>Show A</title><genre>Drama</genre><mpaa>TV-14</mpaa><plot>Of the show.</plot></tvshow>");
    WriteFile(show_ / "poster.jpg", "jpg");
    WriteFile(season_ / "Show A - S01E02 - Name.mkv", "v");
    WriteFile(season_ / "Show A - S01E02 - Name.nfo",
              "<episodedetails><title>The Road</title><season>1</season><episode>2</episode>"
              "<plot>Of the episode.</plot><aired>2004-05-06</aired></episodedetails>");
    // No sidecar of its own: season 1 and episode 3 can only come from the name, while plot, genre
    // and rating fall back to the show's tvshow.nfo. The title stays empty.
    WriteFile(season_ / "show.a.s01e03.720p.web-dl.x264-grp.mkv", "v");
    WriteFile(season_ / "S01E04.mkv", "v");
    // Named after one episode, so S01E04 takes it ahead of the show's poster, and its neighbours
    // do not.
    WriteFile(season_ / "S01E04-thumb.jpg", "jpg");
    WriteFile(season_ / "S01E05.mkv", "v");
    // Well named but refused for its DOCTYPE: the episode still gets its numbers from the file
    // name and the rest from the show, plus one reported problem.
    WriteFile(season_ / "S01E05.nfo", "<!DOCTYPE x [<!ENTITY a \"b\">]><episodedetails/>");
    WriteFile(film_ / "Film (1999).mp4", "v");
    // The year disagrees with the folder and file names on purpose: 2000 in the result proves that
    // the sidecar beat the 1999 in the name.
    WriteFile(film_ / "Film (1999).nfo", "<movie><title>The Film</title><year>2000</year><genre>Cine negro</genre></movie>");
    WriteFile(film_ / "folder.jpg", "jpg");
  }

  MediaRead read(const fs::path& p) { return ReadMediaInfo(root_.string(), p.string()); }

  // Members initialise in declaration order and each path is built from the one above, so dir_
  // must stay first and root_ ahead of the others.
  testing::TempDir dir_;
  fs::path root_ = dir_ / "media";
  fs::path show_ = root_ / "Series" / "Show A";
  fs::path season_ = show_ / "Season 1";
  fs::path film_ = root_ / "Películas" / "Film (1999)";
};

TEST_F(LibraryTree, SidecarsFirstThenNamesWithArtwork) {
  struct Case {
    fs::path path;
    const char* show;
    int season, episode;
    const char* title;
    int year;
    const char* plot;
    std::vector<std::string> genres;
    const char* rating;
    fs::path artwork;
    std::size_t problems;
  };
  // In the first case the year 2004 comes from the aired date, and genre and rating, absent from
  // the episode's sidecar, from the show's. For the film, -1 marks no season or episode; a year of
  // 0 means none was found.
  const Case cases[] = {
      {season_ / "Show A - S01E02 - Name.mkv", "Show A", 1, 2, "The Road", 2004, "Of the episode.", {"Drama"}, "TV-14",
       show_ / "poster.jpg", 0},
      {season_ / "show.a.s01e03.720p.web-dl.x264-grp.mkv", "Show A", 1, 3, "", 0, "Of the show.", {"Drama"}, "TV-14",
       show_ / "poster.jpg", 0},
      {season_ / "S01E04.mkv", "Show A", 1, 4, "", 0, "Of the show.", {"Drama"}, "TV-14", season_ / "S01E04-thumb.jpg",
       0},
      {season_ / "S01E05.mkv", "Show A", 1, 5, "", 0, "Of the show.", {"Drama"}, "TV-14", show_ / "poster.jpg", 1},
      {film_ / "Film (1999).mp4", "The Film", -1, -1, "", 2000, "", {"Cine negro"}, "", film_ / "folder.jpg", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const MediaRead r = read(c.path);
    const MediaInfo& m = r.info;
    EXPECT_EQ(m.Path, c.path.string());
    EXPECT_EQ(m.Size, 1);
    EXPECT_GT(m.Mtime, 0);
    EXPECT_EQ(m.Show, c.show);
    EXPECT_EQ(m.Season, c.season);
    EXPECT_EQ(m.Episode, c.episode);
    EXPECT_EQ(m.Title, c.title);
    EXPECT_EQ(m.Year, c.year);
    EXPECT_EQ(m.Plot, c.plot);
    EXPECT_EQ(m.Genres, c.genres);
    EXPECT_EQ(m.Rating, c.rating);
    EXPECT_EQ(m.Artwork, c.artwork.string());
    // Fatal on a mismatch, so that problems[0] below is never read from an empty list.
    ASSERT_EQ(r.problems.size(), c.problems);
    if (c.problems) {
      EXPECT_EQ(r.problems[0], (season_ / "S01E05.nfo").string() + ": el .nfo declara un DOCTYPE o entidades");
    }
  }
  EXPECT_EQ(FolderArtwork(show_.string()), (show_ / "poster.jpg").string());
  EXPECT_EQ(FolderArtwork(film_.string()), (film_ / "folder.jpg").string());
  // The season folder holds only an episode's thumb, which is not folder artwork, and the lookup
  // does not climb to the show's poster.
  EXPECT_EQ(FolderArtwork(season_.string()), "");
}

// A rescan reads a file again only when its stamp changes: when its
// sidecar is rewritten or appears, or an image it would show appears.
TEST_F(LibraryTree, TheStampChangesWithTheSidecarsAndImages) {
  const fs::path ep = season_ / "show.a.s01e03.720p.web-dl.x264-grp.mkv";
  const std::string before = MediaStamp(ep.string());
  EXPECT_EQ(MediaStamp(ep.string()), before) << "stable while nothing changes";
  EXPECT_EQ(read(ep).info.Sidecars, before);

  // The steps build on each other and run in this order: each stamp is compared with the one just
  // before it, not with the first.
  std::vector<std::function<void()>> changes = {
      [&] { WriteFile(season_ / "show.a.s01e03.720p.web-dl.x264-grp.nfo", "<episodedetails/>"); },
      [&] {
        WriteFile(season_ / "show.a.s01e03.720p.web-dl.x264-grp.nfo", "<episodedetails><title>T</title></episodedetails>");
      },
      [&] { WriteFile(season_ / "poster.jpg", "jpg"); },
      [&] { WriteFile(show_ / "tvshow.nfo", "<tvshow><title>Renamed</title></tvshow>"); },
      [&] { fs::remove(show_ / "poster.jpg"); },
  };
  std::string last = before;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    const std::string now = MediaStamp(ep.string());
    EXPECT_NE(now, last) << "change " << i;
    last = now;
  }
  // The title comes from the second change and the show from the fourth. The show's poster is gone
  // by now, which leaves the season's.
  EXPECT_EQ(read(ep).info.Title, "T");
  EXPECT_EQ(read(ep).info.Show, "Renamed");
  EXPECT_EQ(read(ep).info.Artwork, (season_ / "poster.jpg").string());
}

}  // namespace
}  // namespace tivel
