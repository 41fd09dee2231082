// Sidecars: what Kodi-style .nfo files say, and every hostile form refused
// with its reason (declarations and entities, size, depth, broken XML,
// files outside the media root).
#include "library/sidecar.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;

// Feeds XML text to ParseSidecar and files in a temporary media root to ReadSidecar, then checks
// either the parsed entries or the reason for refusal. A good document gives a kind and a list of
// entries; a bad one gives an error whose Spanish message is compared, so rewording a message
// means changing the tables here. The inputs at the limits are built from kMaxSidecarBytes and
// kMaxSidecarDepth and therefore move with those constants.
TEST(ParseSidecar, ReadsEpisodesFilmsAndShows) {
  // The text opens with a UTF-8 byte order mark and ends with a bare address after the root
  // element. Strict XML allows no text there, yet neither may make the reading fail.
  auto ep = ParseSidecar(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
      "<episodedetails>\n  <title>The Road &amp; Back</title>\n  <showtitle>Show A</showtitle>\n"
      "  <season>1</season>\n  <episode>2</episode>\n  <plot>They walk.\nThen run.</plot>\n"
      "  <aired>2004-05-06</aired>\n  <mpaa>TV-14</mpaa>\n  <genre>Drama / Comedia</genre>\n"
      "  <genre>Misterio</genre>\n  <actor><name>Someone</name><role>title</role></actor>\n"
      "</episodedetails>\nhttps://example.invalid/scraper/123\n");
  ASSERT_TRUE(ep) << ep.error().message;
  EXPECT_EQ(ep->kind, Sidecar::Kind::Episode);
  ASSERT_EQ(ep->entries.size(), 1u);
  const SidecarEntry& e = ep->entries[0];
  EXPECT_EQ(e.title, "The Road & Back") << "a nested <role>title</role> is not the episode's title";
  EXPECT_EQ(e.showTitle, "Show A");
  EXPECT_EQ(e.season, 1);
  EXPECT_EQ(e.episode, 2);
  EXPECT_EQ(e.plot, "They walk.\nThen run.");
  // The year is the first part of the aired date, 2004-05-06 here; the show further down gets 2001
  // from its premiered date in the same way.
  EXPECT_EQ(e.year, 2004);
  EXPECT_EQ(e.rating, "TV-14");
  // One genre element may hold several names divided by a slash, and repeated elements add to the
  // list in document order.
  EXPECT_EQ(e.genres, (std::vector<std::string>{"Drama", "Comedia", "Misterio"}));

  // A file with two episodes holds two documents one after the other.
  auto two = ParseSidecar(
      "<?xml version=\"1.0\"?><episodedetails><title>One</title><season>2</season><episode>5</episode>"
      "</episodedetails>\n<?xml version=\"1.0\"?><episodedetails><title>Two</title><season>2</season>"
      "<episode>6</episode></episodedetails>");
  ASSERT_TRUE(two) << two.error().message;
  // Each document becomes an entry of its own, in the order of the text, so the second episode is
  // at index 1.
  ASSERT_EQ(two->entries.size(), 2u);
  EXPECT_EQ(two->entries[1].title, "Two");
  EXPECT_EQ(two->entries[1].episode, 6);

  auto film = ParseSidecar("<movie><title>Film</title><year>1999</year><outline>Short.</outline>"
                           "<genre>Ciencia ficción</genre></movie>");
  ASSERT_TRUE(film) << film.error().message;
  EXPECT_EQ(film->kind, Sidecar::Kind::Movie);
  EXPECT_EQ(film->entries[0].title, "Film");
  EXPECT_EQ(film->entries[0].year, 1999);
  // With no plot element the outline serves as the plot.
  EXPECT_EQ(film->entries[0].plot, "Short.");

  auto show = ParseSidecar("<tvshow><title>Show A</title><mpaa>+7</mpaa><premiered>2001-01-01</premiered></tvshow>");
  ASSERT_TRUE(show) << show.error().message;
  EXPECT_EQ(show->kind, Sidecar::Kind::Show);
  EXPECT_EQ(show->entries[0].rating, "+7");
  EXPECT_EQ(show->entries[0].year, 2001);
}

// The movie element is a level itself, so nested(2) is three levels deep. Every tag is closed,
// which leaves depth as the only ground for refusal.
std::string nested(int depth) {
  std::string s = "<movie><title>x</title>";
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s + "</movie>";
}

TEST(ParseSidecar, RefusesHostileAndBrokenDocuments) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // exact, or a prefix ending in "…"
  };
  // Declarations are refused whether the entity is internal, external or outside a DOCTYPE, all
  // with one message. The too large row holds as many letters as the whole limit, so its tags
  // alone take it over.
  const Case cases[] = {
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]>"
       "<movie><title>&lol2;</title></movie>",
       "el .nfo declara un DOCTYPE o entidades"},
      {"external entity",
       "<!DOCTYPE movie [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><movie><title>&x;</title></movie>",
       "el .nfo declara un DOCTYPE o entidades"},
      {"entity without a doctype", "<movie><!ENTITY x \"y\"><title>t</title></movie>",
       "el .nfo declara un DOCTYPE o entidades"},
      {"undefined entity", "<movie><title>&x;</title></movie>", "el .nfo no es XML válido: …"},
      {"too large", "<movie><title>" + std::string(kMaxSidecarBytes, 'a') + "</title></movie>",
       "el .nfo es demasiado grande"},
      {"too deep", nested(kMaxSidecarDepth), "el .nfo anida demasiado"},
      {"unclosed", "<movie><title>t</title>", "el .nfo no es XML válido: …"},
      {"not XML", "just a URL https://example.invalid/1", "el .nfo no describe un episodio, una película ni una serie"},
      {"another document", "<album><title>t</title></album>",
       "el .nfo no describe un episodio, una película ni una serie"},
      {"empty", "", "el .nfo no describe un episodio, una película ni una serie"},
      {"bad bytes", "<movie><title>\xff\xfe</title></movie>", "el .nfo no es XML válido: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseSidecar(c.text);
    // A success holds no error to read, so the test stops here before the lines below ask for one.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    // The ellipsis is three bytes in UTF-8, hence the 3 taken off. What follows the prefix is not
    // pinned down, so the detail of a syntax error may change freely.
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(r.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Just inside both bounds is read.
  EXPECT_TRUE(ParseSidecar(nested(kMaxSidecarDepth - 3)));
  // The tags take 30 bytes, so 40 fewer letters than the limit leave the text 10 bytes under it.
  // The assertion after it guards this sum if the tags change.
  const std::string big = "<movie><title>" + std::string(kMaxSidecarBytes - 40, 'a') + "</title></movie>";
  ASSERT_LE(big.size(), kMaxSidecarBytes);
  EXPECT_TRUE(ParseSidecar(big));
}

TEST(ReadSidecar, ReadsOnlyRegularFilesInsideTheMediaRoot) {
  testing::TempDir dir;
  const fs::path media = dir / "media";
  testing::WriteFile(media / "Film (1999).nfo", "<movie><title>Film</title></movie>");
  testing::WriteFile(dir / "outside.nfo", "<movie><title>Secreto</title></movie>");
  // The link's own path lies inside the media root and only its target is outside, so comparing
  // the path's text would not be enough to refuse it.
  fs::create_symlink(dir / "outside.nfo", media / "link.nfo");
  fs::create_directories(media / "folder.nfo");
  const std::string root = media.string();

  auto ok = ReadSidecar(root, (media / "Film (1999).nfo").string());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->entries[0].title, "Film");

  struct Case {
    fs::path path;
    const char* error;
  };
  const Case cases[] = {
      {media / "link.nfo", "ruta fuera de medios"},
      {dir / "outside.nfo", "ruta fuera de medios"},
      {media / "folder.nfo", "el .nfo no es un archivo"},
  };
  for (const auto& c : cases) {
    auto r = ReadSidecar(root, c.path.string());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error) << c.path;
  }
  // Only the failure is required for an absent file; its message is left open.
  EXPECT_FALSE(ReadSidecar(root, (media / "absent.nfo").string()));
}

}  // namespace
}  // namespace tivel
