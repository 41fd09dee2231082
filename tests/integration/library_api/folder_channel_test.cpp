// Channels that follow their folders, with the real encoder: a library tree
// shaped like a real one (a show with seasons and sidecars, a film), a
// channel per show made by the bulk creation, a file moved into the show's
// folder joining and playing without anyone touching the channel, a file
// removed leaving, one activity-log entry per rescan, and the guide of that
// tree validated and read with xmltv-util.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/rescans.hpp"
#include "api/server.hpp"
#include "api_fixture.hpp"
#include "support/run_process.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class FolderChannel : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    show_ = fs::path(media_) / "Series" / "Show A";
    WriteFile(show_ / "tvshow.nfo", "<tvshow><title>Show A</title><genre>Drama</genre><mpaa>TV-14</mpaa></tvshow>");
    WriteFile(show_ / "poster.jpg", "jpg");
    fs::create_directories(show_ / "Season 1");
    Clip("Series/Show A/Season 1/Show A - S01E01 - Uno.mp4");
    Clip("Series/Show A/Season 1/Show.A.S01E02.720p.WEB-DL.x264-GRP.mp4");
    WriteFile(show_ / "Season 1" / "Show.A.S01E02.720p.WEB-DL.x264-GRP.nfo",
              "<episodedetails><title>The Road &amp; Back</title><season>1</season><episode>2</episode>"
              "<plot>They walk.</plot><aired>2004-05-06</aired></episodedetails>");
    Clip("Series/Show A/Season 2/Show A - S02E01.mp4");
    Clip("Películas/Film (1999)/Film (1999).mp4");
    rescans_ = std::jthread([this](std::stop_token stop) { http::RunRescans(*server_, stop); });
  }
  void TearDown() override {
    rescans_ = {};
    ApiTest::TearDown();
  }

  // Writes a clip of `seconds` elsewhere and moves it to `target`.
  void MoveClipInto(const std::string& target, int seconds) {
    const std::string staged = (tmp_.path() / "staged.mp4").string();
    const auto made = RunProcess({"/opt/tivel-247/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=64x36:rate=10", "-t", std::to_string(seconds), "-c:v", "mpeg4", "-y",
                                  staged});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::rename(staged, target);
  }

  std::vector<std::string> Paths(std::int64_t id) {
    std::vector<std::string> out;
    if (auto v = store_->Videos(id))
      for (const auto& e : *v) out.push_back(e.Path);
    return out;
  }

  std::string RescanMessages(std::int64_t id) {
    auto conn = store_->Lock();
    auto st = conn->Prepare("SELECT group_concat(message,'|') FROM events WHERE kind='rescan' AND channel_id=?");
    if (!st) return "";
    st->Bind(1, id);
    return st->Step().value_or(false) && !st->IsNull(0) ? st->Text(0) : "";
  }

  fs::path show_;
  std::jthread rescans_;
};

TEST_F(FolderChannel, AShowsChannelPlaysANewEpisodeWithoutAnyoneTouchingIt) {
  // Selecting both seasons makes one channel, named after the show, that
  // follows the show's folder.
  const json bulk = {{"folders", {Media("Series/Show A/Season 1"), Media("Series/Show A/Season 2")}},
                     {"category", "Series"},
                     {"follow", true},
                     {"per", "show"}};
  const HttpReply made = Call("POST", "/api/bulk", bulk.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_EQ(made.Json().size(), 1u) << made.body;
  const std::int64_t id = made.Json()[0].at("id").get<std::int64_t>();
  auto channel = store_->ChannelById(id);
  ASSERT_TRUE(channel && *channel);
  EXPECT_EQ((*channel)->Name, "Show A");
  EXPECT_EQ((*channel)->Sources, (std::vector<std::string>{show_.string()}));
  const std::vector<std::string> seasonsInOrder = {
      Media("Series/Show A/Season 1/Show A - S01E01 - Uno.mp4"),
      Media("Series/Show A/Season 1/Show.A.S01E02.720p.WEB-DL.x264-GRP.mp4"),
      Media("Series/Show A/Season 2/Show A - S02E01.mp4")};
  EXPECT_EQ(Paths(id), seasonsInOrder);

  ASSERT_EQ(Call("POST", "/api/channels/" + std::to_string(id) + "/start", "{}").status, 200);
  ASSERT_TRUE(WaitFor([&] { return server_->manager.Snapshot(id).PID > 0; }, 30s));

  // A new episode arrives the way a download does: written elsewhere, then
  // moved into the followed folder.
  const std::string fresh = Media("Series/Show A/Season 2/Show A - S02E02 - Nuevo.mp4");
  {
    const fs::path staged = tmp_.path() / "incoming.mp4";
    fs::copy_file(clip_, staged);
    fs::rename(staged, fresh);
  }
  ASSERT_TRUE(WaitFor([&] { return Paths(id).size() == 4; }, 30s)) << "the folder's notification was not followed";
  EXPECT_EQ(Paths(id).back(), fresh);
  ASSERT_TRUE(WaitFor([&] { return server_->manager.Snapshot(id).Current == fresh; }, 60s))
      << "the new episode never played; playing " << server_->manager.Snapshot(id).Current;
  EXPECT_EQ(RescanMessages(id), "1 archivo nuevo");

  // A removed file leaves the playlist instead of becoming a bad entry.
  fs::remove(Media("Series/Show A/Season 1/Show A - S01E01 - Uno.mp4"));
  ASSERT_TRUE(WaitFor([&] { return Paths(id).size() == 3; }, 30s));
  EXPECT_EQ(RescanMessages(id), "1 archivo nuevo|1 retirado");
  auto videos = store_->Videos(id);
  ASSERT_TRUE(videos);
  for (const auto& v : *videos) EXPECT_FALSE(v.Bad) << v.Path;

  // A file rewritten in place is read and probed again: the episode becomes
  // long enough for an entry of its own in the guide.
  const std::string episode = Media("Series/Show A/Season 1/Show.A.S01E02.720p.WEB-DL.x264-GRP.mp4");
  {
    const std::string staged = (tmp_.path() / "longer.mp4").string();
    const auto made = RunProcess({"/opt/tivel-247/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=64x36:rate=10", "-t", "75", "-c:v", "mpeg4", "-y", staged});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::rename(staged, episode);
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        auto v = store_->Videos(id);
        return v && v->size() == 3 && (*v)[0].Path == episode && (*v)[0].Duration > 70;
      },
      30s));
  EXPECT_EQ(RescanMessages(id), "1 archivo nuevo|1 retirado") << "a file read again neither joins nor leaves";

  // The guide of that tree: valid for xmltv-util, and it says what is on.
  const HttpReply guide = Call("GET", "/epg.xml", "", false);
  ASSERT_EQ(guide.status, 200);
  const fs::path file = tmp_.path() / "epg.xml";
  WriteFile(file, guide.body);
  // The DTD from the package, not from the network.
  const auto valid =
      RunProcess({"/usr/bin/env", "XMLTV_SUPPLEMENT=/usr/share/xmltv", "/usr/bin/tv_validate_file", file.string()});
  EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err << guide.body.substr(0, 3000);
  const auto found = RunProcess({"/usr/bin/tv_grep", "--channel-id", std::to_string(id) + ".tivel", "--title",
                                 "Show A", file.string()});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  EXPECT_NE(found.out.find("<sub-title>The Road &amp; Back</sub-title>"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("<episode-num system=\"onscreen\">S01E02</episode-num>"), std::string::npos);
  // tv_grep writes the numbers it read in its own spacing.
  EXPECT_NE(found.out.find("<episode-num system=\"xmltv_ns\">0 . 1 . </episode-num>"), std::string::npos) << found.out;
  EXPECT_NE(guide.body.find("<episode-num system=\"xmltv_ns\">0.1.</episode-num>"), std::string::npos);
  EXPECT_NE(found.out.find("<desc>They walk.</desc>"), std::string::npos);
  EXPECT_NE(found.out.find("<category>Drama</category>"), std::string::npos);
  EXPECT_NE(found.out.find("/artwork?path=Series/Show%20A/poster.jpg"), std::string::npos);
  // The artwork it names is served, and nothing else of the media root.
  EXPECT_EQ(Call("GET", "/artwork?path=Series/Show%20A/poster.jpg", "", false).body, "jpg");
  EXPECT_EQ(Call("GET", "/artwork?path=Series/Show%20A/tvshow.nfo", "", false).status, 404);
  EXPECT_EQ(Call("GET", "/artwork?path=../outside/poster.jpg", "", false).status, 404);

  // The on-request rescan finds nothing more to do.
  const HttpReply again = Call("POST", "/api/channels/" + std::to_string(id) + "/rescan", "{}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json().at("message"), "sin cambios");
  EXPECT_EQ(RescanMessages(id), "1 archivo nuevo|1 retirado");
  EXPECT_EQ(Call("POST", "/api/channels/" + std::to_string(id) + "/stop", "{}").status, 200);
}

// A channel that plays by the clock follows its folder too: the new file
// joins its timeline and plays, a removed one leaves, and nothing is marked.
TEST_F(FolderChannel, AClockChannelTakesTheNewFileIntoItsTimeline) {
  // Files of a few seconds: a clock channel starts an entry from its start
  // when the timeline is less than two seconds into it.
  for (const char* rel : {"Series/Show A/Season 1/Show A - S01E01 - Uno.mp4",
                          "Series/Show A/Season 1/Show.A.S01E02.720p.WEB-DL.x264-GRP.mp4",
                          "Series/Show A/Season 2/Show A - S02E01.mp4"})
    MoveClipInto(Media(rel), 5);
  const HttpReply made = Call("POST", "/api/bulk", json{{"folders", {Media("Series/Show A")}}, {"follow", true}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::int64_t id = made.Json()[0].at("id").get<std::int64_t>();
  auto channel = store_->ChannelById(id);
  ASSERT_TRUE(channel && *channel);
  Channel c = **channel;
  c.Playout = "clock";
  ASSERT_TRUE(store_->SaveChannel(c));
  ASSERT_EQ(Call("POST", "/api/channels/" + std::to_string(id) + "/start", "{}").status, 200);
  ASSERT_TRUE(WaitFor([&] { return server_->manager.Snapshot(id).PID > 0 && store_->Anchor(id) > 0; }, 30s));

  const std::string fresh = Media("Series/Show A/Season 2/Show A - S02E02 - Nuevo.mp4");
  MoveClipInto(fresh, 5);
  ASSERT_TRUE(WaitFor([&] { return Paths(id).size() == 4; }, 30s));
  EXPECT_GT(store_->Anchor(id), 0) << "the timeline goes on rather than starting anew";
  ASSERT_TRUE(WaitFor([&] { return server_->manager.Snapshot(id).Current == fresh; }, 60s))
      << "playing " << server_->manager.Snapshot(id).Current;
  fs::remove(Media("Series/Show A/Season 1/Show A - S01E01 - Uno.mp4"));
  ASSERT_TRUE(WaitFor([&] { return Paths(id).size() == 3; }, 30s));
  EXPECT_EQ(RescanMessages(id), "1 archivo nuevo|1 retirado");
  auto videos = store_->Videos(id);
  ASSERT_TRUE(videos);
  for (const auto& v : *videos) EXPECT_FALSE(v.Bad) << v.Path;
  EXPECT_TRUE(server_->manager.Running(id));
  EXPECT_EQ(Call("POST", "/api/channels/" + std::to_string(id) + "/stop", "{}").status, 200);
}

// Selecting the folder that holds the shows gives a channel per show; a
// per-folder creation without follow stays as it always was.
TEST_F(FolderChannel, BulkCreationPerShowAndPerFolder) {
  Clip("Series/Show B/Show B - S01E01.mp4");
  const HttpReply shows =
      Call("POST", "/api/bulk", json{{"folders", {Media("Series")}}, {"per", "show"}, {"follow", true}}.dump());
  ASSERT_EQ(shows.status, 200) << shows.body;
  ASSERT_EQ(shows.Json().size(), 2u) << shows.body;
  std::vector<std::string> names;
  auto all = store_->Channels();
  ASSERT_TRUE(all);
  for (const auto& c : *all) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Show A", "Show B"}));
  // A show's own poster becomes its channel's, copied among the posters; a
  // "poster" that is no JPEG is not taken.
  EXPECT_TRUE((*all)[0].Poster.empty()) << "\"jpg\" is no JPEG";
  EXPECT_TRUE((*all)[1].Poster.empty());
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "imagen";
  WriteFile(Media("Series/Show C/poster.jpg"), jpeg);
  Clip("Series/Show C/Show C - S01E01.mp4");
  const HttpReply more =
      Call("POST", "/api/bulk", json{{"folders", {Media("Series/Show C")}}, {"per", "show"}, {"follow", true}}.dump());
  ASSERT_EQ(more.status, 200) << more.body;
  ASSERT_TRUE(more.Json()[0].contains("id")) << more.body;
  auto showC = store_->ChannelById(more.Json()[0].at("id").get<std::int64_t>());
  ASSERT_TRUE(showC && *showC);
  ASSERT_TRUE((*showC)->Poster.starts_with("/posters/")) << (*showC)->Poster;
  EXPECT_EQ(ReadFile(data_ + (*showC)->Poster), jpeg);
  EXPECT_EQ(Call("GET", (*showC)->Poster, "", false).body, jpeg);

  const HttpReply plain = Call("POST", "/api/bulk", json{{"folders", {Media("Películas")}}}.dump());
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::int64_t id = plain.Json()[0].at("id").get<std::int64_t>();
  auto c = store_->ChannelById(id);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Name, "Películas");
  EXPECT_TRUE((*c)->Sources.empty());
  EXPECT_EQ(Call("POST", "/api/channels/" + std::to_string(id) + "/rescan", "{}").Error(), "el canal no sigue carpetas");
  EXPECT_EQ(Call("POST", "/api/bulk", json{{"folders", {Media("Series")}}, {"per", "serie"}}.dump()).status, 400);
}

}  // namespace
}  // namespace tivel::testing
