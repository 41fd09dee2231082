#include <cstdio>

#include "api_fixture.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using nlohmann::json;

using RoundTrip = ApiTest;

// What an administrator does with curl alone: browse, expand a folder, save
// it as a channel, start it, find it in the public playlist and play it.
TEST_F(RoundTrip, FolderToPlayableStream) {
  Clip("Serie/ep2.mp4");
  Clip("Serie/ep1.mp4");
  const HttpReply listing = Call("GET", "/api/files");
  ASSERT_EQ(listing.status, 200);
  ASSERT_EQ(listing.Json().at("entries").at(0).at("name"), "Serie");

  const HttpReply expanded =
      Call("POST", "/api/files/expand", json{{"paths", {listing.Json()["entries"][0]["path"]}}}.dump());
  ASSERT_EQ(expanded.status, 200) << expanded.body;
  const json channel = {{"name", "Serie"}, {"category", ""},     {"poster", ""},
                        {"mode", "copy"},  {"videos", expanded.Json().at("videos")}};
  const HttpReply saved = Call("POST", "/api/channels", channel.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = std::to_string(saved.Json().at("id").get<std::int64_t>());
  ASSERT_EQ(Call("POST", "/api/channels/" + id + "/start", "{}").status, 200);

  const HttpReply m3u = Call("GET", "/playlist/tivel.m3u", "", false);
  ASSERT_EQ(m3u.status, 200);
  const std::string stream = url_ + "/streams/" + id + "/index.m3u8";
  ASSERT_NE(m3u.body.find("\n" + stream + "\n"), std::string::npos) << m3u.body;
  ASSERT_TRUE(WaitFor([&] { return Call("GET", "/streams/" + id + "/index.m3u8", "", false).status == 200; },
                      std::chrono::seconds(30)));

  // The one-second test clips restart their timestamps at every file, so
  // the probe is bounded by bytes rather than by stream time.
  const std::string cmd = "timeout 30 /opt/tivel-247/bin/ffprobe -v error -show_entries stream=codec_type "
                          "-of csv=p=0 -probesize 32768 '" + stream + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(out.find("video"), std::string::npos) << out;

  EXPECT_EQ(Call("POST", "/api/channels/" + id + "/stop", "{}").status, 200);
}

}  // namespace
}  // namespace tivel::testing
