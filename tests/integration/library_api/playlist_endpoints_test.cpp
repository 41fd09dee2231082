/*
 * Compares the published M3U playlists, and the API answers that preview them, with text the tests
 * build themselves. Two channels are saved before each test, and their ids supply both the request
 * paths and the expected lines. Whole bodies are compared, so order, line ends and stray
 * characters count as much as the links. Requests for the public paths pass false as the fourth
 * argument of Call, while those under /api/ pass true or leave it out. A derived fixture sets a
 * fixed public address, which takes the place of the Host that otherwise ends up in the links.
 */
#include "api_fixture.hpp"

namespace tivel::testing {
namespace {

using nlohmann::json;

class PlaylistApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    Channel a;
    // The double quotes would end a quoted attribute early, so the playlist is expected to show
    // them as single quotes.
    a.Name = "Cine \"X\"";
    a.Category = "Pelis";
    a.Poster = "/posters/abc.jpg";
    a.Videos.push_back(Video{0, "/m/a.mp4"});
    first_ = SaveDirect(a);
    Channel b;
    // Category and poster stay empty here, which covers the entry with empty attributes.
    b.Name = "Docs";
    b.Videos.push_back(Video{0, "/m/b.mp4"});
    second_ = SaveDirect(b);
  }

  std::string Lines(const std::string& base, std::int64_t id) const {
    const std::string n = std::to_string(id);
    if (id == first_) {
      return "#EXTINF:-1 tvg-id=\"" + n + "\" tvg-logo=\"" + base + "/posters/abc.jpg\" group-title=\"Pelis\",Cine 'X'\n" +
             base + "/streams/" + n + "/index.m3u8\n";
    }
    return "#EXTINF:-1 tvg-id=\"" + n + "\" tvg-logo=\"\" group-title=\"\",Docs\n" + base + "/streams/" + n +
           "/index.m3u8\n";
  }

  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
};

TEST_F(PlaylistApi, PublicPlaylistOfAllChannels) {
  const HttpReply r = Call("GET", "/playlist/tivel.m3u", "", false);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "audio/x-mpegurl");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  // Equality with the joined text also fixes the order: the channel saved first comes first.
  EXPECT_EQ(r.body, "#EXTM3U\n" + Lines(url_, first_) + Lines(url_, second_));

  // Each request writes its own Host into the links.
  const HttpReply other = Call("GET", "/playlist/tivel.m3u", "", false, {"Host: tv.example:9000"});
  EXPECT_EQ(other.body, "#EXTM3U\n" + Lines("http://tv.example:9000", first_) +
                            Lines("http://tv.example:9000", second_));

  // The path is case-sensitive, and the miss answers in plain text with a final newline.
  const HttpReply wrongCase = Call("GET", "/playlist/TIVEL.M3U", "", false);
  EXPECT_EQ(wrongCase.status, 404);
  EXPECT_EQ(wrongCase.body, "404 page not found\n");
}

// A name saved through the panel with characters a reader may split lines
// on cannot add an entry to the published playlist.
TEST_F(PlaylistApi, NamesCannotInjectAnEntry) {
  Channel c;
  c.Name = "Uno\xe2\x80\xa8#EXTINF:-1,Falso\xc2\x85\x0b\x0c\x1b";
  // The literal is split because a hex escape takes in every hex digit that follows, and the "e"
  // of "egoria" would be read as part of it.
  c.Category = "Cat\xe2\x80\xa9" "egoria";
  c.Videos.push_back(Video{0, "/m/c.mp4"});
  const std::int64_t id = SaveDirect(c);
  const HttpReply r = Call("GET", "/playlist/tivel.m3u", "", false);
  ASSERT_EQ(r.status, 200);
  const std::string n = std::to_string(id);
  // The separators and control characters are dropped, not replaced. "#EXTINF:-1,Falso" survives
  // as part of the name, but in the middle of a line, where it starts no entry.
  EXPECT_EQ(r.body, "#EXTM3U\n" + Lines(url_, first_) + Lines(url_, second_) + "#EXTINF:-1 tvg-id=\"" + n +
                        "\" tvg-logo=\"\" group-title=\"Categoria\",Uno#EXTINF:-1,Falso\n" + url_ + "/streams/" + n +
                        "/index.m3u8\n");
}

TEST_F(PlaylistApi, OneChannelOnBothRoutes) {
  const std::string n = std::to_string(second_);
  const HttpReply text = Call("GET", "/playlist/channel/" + n, "", false);
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("content-type"), "audio/x-mpegurl");
  EXPECT_EQ(text.body, "#EXTM3U\n" + Lines(url_, second_));

  const HttpReply api = Call("GET", "/api/channels/" + std::to_string(first_) + "/playlist");
  ASSERT_EQ(api.status, 200);
  const std::string f = std::to_string(first_);
  // Comparing whole objects makes an extra or missing key fail. The JSON name keeps its double
  // quotes; only the playlist text inside content has them replaced.
  EXPECT_EQ(api.Json(), (json{{"name", "Cine \"X\""},
                              {"url", url_ + "/playlist/channel/" + f},
                              {"guide_playlist_url", url_ + "/playlist/channel/" + f + "?guide=1"},
                              {"stream_url", url_ + "/streams/" + f + "/index.m3u8"},
                              {"enabled", true},
                              {"content", "#EXTM3U\n" + Lines(url_, first_)}}));

  // Covers zero, a negative number, a word and an id that was not saved, all with the same 404
  // text. The loop variable is a std::string because starts_with is called on it.
  for (const std::string target : {"/playlist/channel/0", "/playlist/channel/-1", "/playlist/channel/abc",
                                   "/playlist/channel/99", "/api/channels/99/playlist", "/api/channels/0/playlist"}) {
    const HttpReply r = Call("GET", target, "", target.starts_with("/api/"));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

TEST_F(PlaylistApi, GuideFormOnBothRoutesAndThePlainFormForAnyOtherValue) {
  const std::string f = std::to_string(first_), n = std::to_string(second_);
  // The guide form names the guide address twice, under two attribute names.
  const std::string header =
      "#EXTM3U url-tvg=\"" + url_ + "/epg.xml\" x-tvg-url=\"" + url_ + "/epg.xml\"\n";
  const std::string firstLines = "#EXTINF:-1 tvg-id=\"" + f + ".tivel\" tvg-chno=\"" + f +
                                 "\" tvg-name=\"Cine 'X'\" tvg-logo=\"" + url_ +
                                 "/posters/abc.jpg\" group-title=\"Pelis\",Cine 'X'\n" + url_ + "/streams/" + f +
                                 "/index.m3u8\n";
  // Empty logo and group attributes are left out in this form, while the plain form writes them
  // empty. With id 2 the line is: #EXTINF:-1 tvg-id="2.tivel" tvg-chno="2" tvg-name="Docs",Docs
  const std::string secondLines = "#EXTINF:-1 tvg-id=\"" + n + ".tivel\" tvg-chno=\"" + n +
                                  "\" tvg-name=\"Docs\",Docs\n" + url_ + "/streams/" + n + "/index.m3u8\n";
  const HttpReply all = Call("GET", "/playlist/tivel.m3u?guide=1", "", false);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("content-type"), "audio/x-mpegurl");
  EXPECT_EQ(all.body, header + firstLines + secondLines);
  const HttpReply one = Call("GET", "/playlist/channel/" + n + "?guide=1", "", false);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, header + secondLines);

  // Just the value 1 selects the guide form. Another value, an empty one, a different key or a
  // bare question mark gives the plain playlist.
  for (const std::string query : {"?guide=0", "?guide=", "?guide=yes", "?other=1", "?"}) {
    EXPECT_EQ(Call("GET", "/playlist/tivel.m3u" + query, "", false).body,
              "#EXTM3U\n" + Lines(url_, first_) + Lines(url_, second_))
        << query;
    EXPECT_EQ(Call("GET", "/playlist/channel/" + n + query, "", false).body, "#EXTM3U\n" + Lines(url_, second_))
        << query;
  }
}

TEST_F(PlaylistApi, PublicationOff) {
  // The settings are read, changed and saved whole, so the other values stay as they were.
  Settings s = store_->GetSettings();
  s.M3UEnabled = false;
  ASSERT_TRUE(store_->SaveSettings(s));
  EXPECT_EQ(Call("GET", "/playlist/tivel.m3u", "", false).status, 404);
  EXPECT_EQ(Call("GET", "/playlist/channel/" + std::to_string(first_), "", false).status, 404);
  EXPECT_EQ(Call("GET", "/playlist/tivel.m3u?guide=1", "", false).status, 404);
  EXPECT_EQ(Call("GET", "/playlist/channel/" + std::to_string(first_) + "?guide=1", "", false).status, 404);

  // With publication off the preview still answers and still renders the content; enabled is what
  // tells the difference.
  const HttpReply preview = Call("GET", "/api/playlist");
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.Json(), (json{{"url", url_ + "/playlist/tivel.m3u"},
                                  {"guide_playlist_url", url_ + "/playlist/tivel.m3u?guide=1"},
                                  {"enabled", false},
                                  {"content", "#EXTM3U\n" + Lines(url_, first_) + Lines(url_, second_)},
                                  {"guide_url", url_ + "/epg.xml"},
                                  {"tuner_url", url_}}));
  const HttpReply api = Call("GET", "/api/channels/" + std::to_string(first_) + "/playlist");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.Json().at("enabled"), false);
}

class PublicURLPlaylist : public PlaylistApi {
 protected:
  // Two trailing slashes, so removing a single one would not be enough to pass.
  std::string PublicURL() const override { return "https://tv.example/tivel//"; }
};

TEST_F(PublicURLPlaylist, ConfiguredBaseWithoutTrailingSlashes) {
  // The Host differs from the configured address to show that the latter wins.
  const HttpReply r = Call("GET", "/playlist/tivel.m3u", "", false, {"Host: other.example"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "#EXTM3U\n" + Lines("https://tv.example/tivel", first_) + Lines("https://tv.example/tivel", second_));
  const json preview = Call("GET", "/api/playlist").Json();
  // The /tivel path of the configured address stays in front of every route.
  EXPECT_EQ(preview.at("url"), "https://tv.example/tivel/playlist/tivel.m3u");
  EXPECT_EQ(preview.at("guide_url"), "https://tv.example/tivel/epg.xml");
  EXPECT_EQ(preview.at("tuner_url"), "https://tv.example/tivel");
}

}  // namespace
}  // namespace tivel::testing
