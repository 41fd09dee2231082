/*
 * Covers browsing the media root, expanding a selection into videos, creating channels in bulk,
 * and telling what a copy channel would have to re-encode. Each test first lays out files and
 * links, then makes its calls. Empty or fake files are enough for listing and expanding, while
 * bulk creation and the stream report read real media made with ffmpeg. Many replies are compared
 * as whole JSON values, so adding a field to an answer breaks those checks; the bulk tests also
 * look at the store and the event count.
 */
#include <filesystem>

#include <sys/stat.h>

#include "api_fixture.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using LibraryApi = ApiTest;

// The size of a directory depends on the filesystem, so the expected value is read from the disk
// and not written into the test. As st starts zeroed, a path that cannot be read gives 0.
std::int64_t DirSize(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_size;
}

TEST_F(LibraryApi, ListingShowsFoldersAndVideosOnly) {
  WriteFile(fs::path(media_) / "lib" / "b.mkv", "12345");
  // The extension is recognised whatever its case, and an empty file is still listed.
  WriteFile(fs::path(media_) / "lib" / "A.MP4", "");
  WriteFile(fs::path(media_) / "lib" / ".hidden.mp4", "");
  WriteFile(fs::path(media_) / "lib" / "notes.txt", "");
  fs::create_directories(fs::path(media_) / "lib" / "Season 1");
  WriteFile(tmp_.path() / "secret.mkv", "");
  // By its name this link is a video in the folder, but it leads out of the media root, so it must
  // be absent from the listing.
  fs::create_symlink(tmp_.path() / "secret.mkv", fs::path(media_) / "lib" / "leak.mkv");

  const HttpReply r = Call("GET", "/api/files?path=lib");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string lib = Media("lib");
  // Names sort by byte value with folders and files mixed, so the capitals of "A.MP4" and "Season
  // 1" come before "b.mkv". Sizes are in bytes: "12345" gives 5.
  const json want = {{"path", lib},
                     {"root", media_},
                     {"entries",
                      {{{"name", "A.MP4"}, {"path", lib + "/A.MP4"}, {"directory", false}, {"size", 0}},
                       {{"name", "Season 1"},
                        {"path", lib + "/Season 1"},
                        {"directory", true},
                        {"size", DirSize(lib + "/Season 1")}},
                       {{"name", "b.mkv"}, {"path", lib + "/b.mkv"}, {"directory", false}, {"size", 5}}}}};
  EXPECT_EQ(r.Json(), want);
  EXPECT_EQ(r.body.back(), '\n');

  const HttpReply root = Call("GET", "/api/files");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.Json().at("path"), media_);
  const HttpReply up = Call("GET", "/api/files?path=..");
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.Error(), "ruta fuera de medios");
  // The path is inside the root but names a file, and only folders can be listed.
  EXPECT_EQ(Call("GET", "/api/files?path=lib/b.mkv").status, 400);
}

TEST_F(LibraryApi, ExpandOrdersAndNumbersVideos) {
  for (const char* name : {"ep10.mkv", "Ep2.mkv", "ep1.mkv"}) WriteFile(fs::path(media_) / "s" / name, "");
  // ep1.mkv is selected twice, through its folder and by its own path, and must appear once in the
  // result.
  const json body = {{"paths", {"s", Media("s/ep1.mkv")}}};
  const HttpReply r = Call("POST", "/api/files/expand", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json videos = r.Json().at("videos");
  ASSERT_EQ(videos.size(), 3u);
  // Digits compare as numbers and case is ignored, so 2 comes before 10. A plain byte order would
  // put "Ep2.mkv" first, ahead of both others.
  const char* order[] = {"s/ep1.mkv", "s/Ep2.mkv", "s/ep10.mkv"};
  for (int i = 0; i < 3; ++i) {
    // A duration of 0 shows that expanding does not probe; these files are empty and a probe would
    // fail.
    EXPECT_EQ(videos[i], (json{{"id", 0}, {"path", Media(order[i])}, {"duration", 0}, {"position", i},
                               {"failures", 0}, {"bad", false}, {"missing", false}, {"reason", ""}}));
  }

  fs::create_directories(fs::path(media_) / "empty");
  const HttpReply none = Call("POST", "/api/files/expand", R"({"paths":["empty"]})");
  ASSERT_EQ(none.status, 200);
  // A folder without videos is no error, and the list is an empty array, not null.
  EXPECT_EQ(none.body, "{\"videos\":[]}\n");

  // The link leads out of the media root. Listing leaves such a link out, but expanding refuses
  // the whole request and names it. From here on "s" cannot be expanded, so the good case has to
  // come first.
  fs::create_directory_symlink(tmp_.path(), fs::path(media_) / "s" / "out");
  const HttpReply bad = Call("POST", "/api/files/expand", R"({"paths":["s"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), Media("s/out") + ": ruta fuera de medios");
  const HttpReply empty = Call("POST", "/api/files/expand", R"({"paths":[]})");
  EXPECT_EQ(empty.Error(), "seleccione entre 1 y 10000 archivos o carpetas");
  EXPECT_TRUE(Call("POST", "/api/files/expand", R"({"paths":[1]})").Error().starts_with("JSON inválido: "));
}

TEST_F(LibraryApi, BulkCreatesOneChannelPerFolder) {
  Clip("children/b.mp4");
  Clip("children/a.mp4");
  // This link stays inside the media root, so it is followed, and the channel is named after its
  // target.
  fs::create_directory_symlink(Media("children"), fs::path(media_) / "Kids");
  fs::create_directories(fs::path(media_) / "docs");
  const std::string single = Clip("movie.final.mp4");

  // One working folder, one without videos, one that does not exist, and a single file in place of
  // a folder. The request as a whole answers 200, and each item in turn carries its own id or
  // error.
  const json body = {{"folders", {"Kids", "docs", "nowhere", single}}, {"category", "Infantil"}};
  const HttpReply r = Call("POST", "/api/bulk", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json out = r.Json();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].at("folder"), "Kids");
  EXPECT_FALSE(out[0].contains("error"));
  EXPECT_EQ(out[1], (json{{"folder", "docs"}, {"error", "seleccione de 1 a 10000 videos"}}));
  EXPECT_EQ(out[2].at("folder"), "nowhere");
  EXPECT_TRUE(out[2].contains("error"));
  EXPECT_TRUE(out[3].contains("id"));
  // One event for the request, however many channels it made.
  EXPECT_EQ(Events("bulk"), 1);

  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 2u);
  const Channel& kids = channels->at(0);
  EXPECT_EQ(kids.ID, out[0].at("id").get<std::int64_t>());
  EXPECT_EQ(kids.Name, "children");  // the resolved folder's name
  EXPECT_EQ(kids.Category, "Infantil");
  EXPECT_EQ(kids.Mode, "copy");
  EXPECT_FALSE(kids.Desired);
  ASSERT_EQ(kids.Videos.size(), 2u);
  // b.mp4 was written first, so this order comes from sorting and not from creation.
  EXPECT_EQ(kids.Videos[0].Path, Media("children/a.mp4"));
  EXPECT_NEAR(kids.Videos[0].Duration, 1.0, 0.2);
  // A channel made from a single file keeps the full file name, extension included.
  EXPECT_EQ(channels->at(1).Name, "movie.final.mp4");
}

TEST_F(LibraryApi, BulkFolderLimitAndProbeFailure) {
  json folders = json::array();
  // None of these folders exists. Missing ones would otherwise be reported item by item under a
  // 200, so the 400 shows the limit of 100 is checked first.
  for (int i = 0; i < 101; ++i) folders.push_back("f" + std::to_string(i));
  const HttpReply tooMany = Call("POST", "/api/bulk", json{{"folders", folders}, {"category", ""}}.dump());
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.Error(), "Máximo 100 carpetas");
  EXPECT_EQ(Events("bulk"), 0);

  Clip("mixed/a.mp4");
  WriteFile(fs::path(media_) / "mixed" / "b.mp4", "garbage");
  const HttpReply r = Call("POST", "/api/bulk", R"({"folders":["mixed"],"category":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Without "follow" one unreadable file costs the folder its channel, although a.mp4 is fine; the
  // error starts with the path of the culprit.
  EXPECT_TRUE(r.Json()[0].at("error").get<std::string>().starts_with(Media("mixed/b.mp4") + ": ")) << r.body;
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  EXPECT_TRUE(channels->empty());
  // The request is logged even though it created no channel.
  EXPECT_EQ(Events("bulk"), 1);

  // A channel that follows its folder leaves the unreadable file out, as
  // its rescans would, and says why.
  const HttpReply followed = Call("POST", "/api/bulk", R"({"folders":["mixed"],"category":"","follow":true})");
  ASSERT_EQ(followed.status, 200) << followed.body;
  ASSERT_TRUE(followed.Json()[0].contains("id")) << followed.body;
  ASSERT_EQ(followed.Json()[0].at("skipped").size(), 1u) << followed.body;
  EXPECT_TRUE(followed.Json()[0].at("skipped")[0].get<std::string>().starts_with(Media("mixed/b.mp4") + ": "));
  channels = store_->Channels();
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 1u);
  ASSERT_EQ(channels->front().Videos.size(), 1u);
  EXPECT_EQ(channels->front().Videos[0].Path, Media("mixed/a.mp4"));
}

TEST_F(LibraryApi, StreamsTellWhatACopyChannelReencodes) {
  // One second of H.264 (or HEVC) with the given sound arguments.
  const auto make = [&](const std::string& rel, const std::string& video, const std::string& sound) {
    // Without sound arguments the tone input is left out too and -an is passed, giving a file with
    // no audio track. The path is quoted because one of the names contains a space.
    const std::string cmd = "/opt/tivel-247/bin/ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x36:rate=10 " +
                            std::string(sound.empty() ? "" : "-f lavfi -i sine=sample_rate=48000 ") + "-t 1 -c:v " +
                            video + " -pix_fmt yuv420p " + (sound.empty() ? "-an" : sound) + " -y '" + Media(rel) + "'";
    // A failed ASSERT here returns from the lambda only; the test itself goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  make("stereo.mp4", "libx264", "-c:a aac -ac 2");
  make("mp3.mkv", "libx264", "-c:a libmp3lame -ac 2");
  make("surround.mp4", "libx264", "-c:a aac -ac 6");
  make("quiet.mp4", "libx264", "");
  // libx265 prints through its own log, which -v error does not silence.
  make("hevc mono.mkv", "libx265 -x265-params log-level=error", "-c:a aac -ac 1");
  WriteFile(Media("garbage.mp4"), "not a video");
  // Three tracks: an English commentary (AAC), French (MP3) flagged
  // default, Spanish (6-channel AAC).
  {
    const std::string cmd =
        "/opt/tivel-247/bin/ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x36:rate=10 -f lavfi -i sine "
        "-f lavfi -i sine -f lavfi -i sine -t 1 -map 0 -map 1 -map 2 -map 3 -c:v libx264 -pix_fmt yuv420p "
        "-c:a:0 aac -ac:a:0 2 -c:a:1 libmp3lame -ac:a:1 2 -c:a:2 aac -ac:a:2 6 -metadata:s:a:0 language=eng "
        "-disposition:a:0 comment -metadata:s:a:1 language=fra -disposition:a:1 default -metadata:s:a:2 "
        "language=spa -disposition:a:2 0 -y '" + Media("tracks.mkv") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  struct Case {
    const char* path;
    const char* obstacle;
    const char* audio;
    const char* track;
  };
  // Picture and sound are reported apart: AAC in stereo next to H.264 gives no remark, while
  // another codec or channel count is named.
  static constexpr Case kCases[] = {
      {"stereo.mp4", "", "", "sin idioma, aac, 2 canales"},
      {"mp3.mkv", "", "mp3", "sin idioma, mp3, 2 canales"},
      {"surround.mp4", "", "6 canales", "sin idioma, aac, 6 canales"},
      {"quiet.mp4", "", "", ""},
      {"hevc mono.mkv", "vídeo hevc", "mono", "sin idioma, aac, 1 canal"},
      {"garbage.mp4", "", "", ""},     // unreadable: the engine tells why when it plays
      {"../outside.mp4", "", "", ""},  // outside the media root
  };
  json paths = json::array();
  for (const auto& c : kCases) paths.push_back(Media(c.path));
  const HttpReply r = Call("POST", "/api/files/streams", json{{"paths", paths}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json want = json::array();
  for (const auto& c : kCases)
    want.push_back({{"path", Media(c.path)}, {"copy_obstacle", c.obstacle}, {"audio_note", c.audio},
                    {"audio_track", c.track}});
  // Unreadable files and paths outside the root keep their place with empty texts, so item n
  // always answers path n.
  EXPECT_EQ(r.Json().at("items"), want);

  // The track a channel plays follows its languages, never the commentary,
  // and what copying meets is that track's.
  struct Pick {
    const char* languages;
    const char* note;
    const char* track;
  };
  // With no languages the default track wins, here the French one. Spanish selects the third
  // track, and with it the remark changes from its codec to its 6 channels.
  static constexpr Pick kPicks[] = {
      {"[]", "mp3", "fra, mp3, 2 canales"},
      {R"(["spa"])", "6 canales", "spa, aac, 6 canales"},
      {R"(["eng"])", "mp3", "fra, mp3, 2 canales"},  // English is only the commentary
  };
  for (const auto& p : kPicks) {
    // The languages are spliced in as raw JSON text, so a row in kPicks must hold a valid array.
    const HttpReply picked = Call("POST", "/api/files/streams",
                                  std::string(R"({"paths":[")") + Media("tracks.mkv") + R"("],"languages":)" +
                                      p.languages + "}");
    ASSERT_EQ(picked.status, 200) << picked.body;
    EXPECT_EQ(picked.Json().at("items")[0].at("audio_note"), p.note) << p.languages;
    EXPECT_EQ(picked.Json().at("items")[0].at("audio_track"), p.track) << p.languages;
  }
}

}  // namespace
}  // namespace tivel::testing
