// Stream delivery: the live playlist and segments of a channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/stream_dir.hpp"
#include "fixture.hpp"
#include "http/files.hpp"

namespace tivel::testing {
namespace {

class Streams : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    dir = StreamDir(Data(), 7);
    std::filesystem::create_directories(dir);
    WriteFile(std::filesystem::path(dir) / "index.m3u8", kPlaylist);
    segment.resize(5000);
    for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i * 31 % 251);
    WriteFile(std::filesystem::path(dir) / "segment-12.ts", segment);
    // Files the encoder never writes under these names stay private even
    // when they exist.
    for (const char* other : {"index.m3u8.tmp", "poster.jpg", "segment-1.ts.tmp"})
      WriteFile(std::filesystem::path(dir) / other, "secret");
    WriteFile(std::filesystem::path(Data()) / "streams" / "secret.ts", "secret");
  }

  static constexpr const char* kPlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nsegment-12.ts\n";
  std::string dir;
  std::string segment;
};

TEST_F(Streams, ServesThePlaylistUncachedAndSegmentsCacheable) {
  auto pl = Call({.path = "/streams/7/index.m3u8"});
  EXPECT_EQ(pl.status, 200);
  EXPECT_EQ(pl.body, kPlaylist);
  EXPECT_EQ(pl.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(pl.Header("Cache-Control"), "no-store");
  EXPECT_EQ(pl.Header("X-Frame-Options"), "DENY");
  EXPECT_TRUE(pl.Has("Last-Modified"));

  auto seg = Call({.path = "/streams/7/segment-12.ts"});
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.body, segment);
  EXPECT_EQ(seg.Header("Content-Type"), "video/mp2t");
  EXPECT_FALSE(seg.Has("Cache-Control"));
  EXPECT_EQ(seg.Header("Content-Length"), "5000");

  auto head = Call({.method = "HEAD", .path = "/streams/7/segment-12.ts"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5000");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Streams, PlayersGetRunsThatJoinTheOneBeforeWithoutTheirTag) {
  const std::string written =
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:11\n#EXTINF:4.0,\nsegment-11.ts\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4.0,\nsegment-12.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4.0,\nsegment-13.ts\n";
  WriteFile(std::filesystem::path(dir) / "index.m3u8", written);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/index.m3u8").c_str(), &st), 0);
  // Segment 12 goes on from 11 with the same parameters; 13 does not.
  WriteFile(std::filesystem::path(dir) / kRunsFile,
            "{\"first\":11,\"last\":11,\"clock_start\":1.4,\"joined\":false}\n"
            "{\"first\":12,\"last\":12,\"clock_start\":5.4,\"joined\":true}\n"
            "{\"first\":13,\"clock_start\":9.4,\"joined\":false}\n");
  const std::string served =
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:11\n#EXTINF:4.0,\nsegment-11.ts\n"
      "#EXTINF:4.0,\nsegment-12.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4.0,\nsegment-13.ts\n";
  auto pl = Call({.path = "/streams/7/index.m3u8"});
  EXPECT_EQ(pl.status, 200);
  EXPECT_EQ(pl.body, served);
  EXPECT_EQ(pl.Header("Content-Length"), std::to_string(served.size()));
  EXPECT_EQ(pl.Header("Content-Type"), "application/vnd.apple.mpegurl");
  // The playlist's own time: conditional requests as for the file.
  EXPECT_EQ(pl.Header("Last-Modified"), http::HTTPDate(st.st_mtim.tv_sec));
  auto head = Call({.method = "HEAD", .path = "/streams/7/index.m3u8"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(served.size()));
  EXPECT_TRUE(head.body.empty());
  auto same = Call({.path = "/streams/7/index.m3u8", .headers = {"If-Modified-Since: " + pl.Header("Last-Modified")}});
  EXPECT_EQ(same.status, 304);
  // The record of runs is no stream file a visitor may fetch.
  EXPECT_EQ(Call({.path = std::string("/streams/7/") + kRunsFile}).status, 404);
}

// The playlist players get is made in memory (here without the tag of a
// joined run), yet every conditional and range request is answered as for a
// file of those bytes: the same answers as a segment of the same bytes and
// time gets.
TEST_F(Streams, ThePlaylistFromMemoryAnswersConditionalAndRangeRequestsAsAFile) {
  const std::string written =
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:11\n#EXTINF:4.0,\nsegment-11.ts\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4.0,\nsegment-12.ts\n";
  const std::string served =
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:11\n#EXTINF:4.0,\nsegment-11.ts\n"
      "#EXTINF:4.0,\nsegment-12.ts\n";
  const std::string playlist = dir + "/index.m3u8";
  const std::string twin = dir + "/segment-99.ts";
  WriteFile(playlist, written);
  WriteFile(std::filesystem::path(dir) / kRunsFile, "{\"first\":12,\"clock_start\":5.4,\"joined\":true}\n");
  WriteFile(twin, served);
  struct stat st {};
  ASSERT_EQ(::stat(playlist.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, twin.c_str(), times, 0), 0);
  const std::string date = http::HTTPDate(st.st_mtim.tv_sec);
  const std::string earlier = http::HTTPDate(st.st_mtim.tv_sec - 60);
  const std::string size = std::to_string(served.size());

  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case kCases[] = {
      {{}, 200},
      {{"Range: bytes=0-9"}, 206},
      {{"Range: bytes=-10"}, 206},
      {{"Range: bytes=20-"}, 206},
      {{"Range: bytes=" + size + "-"}, 416},
      {{"Range: bytes=0-1,5-6"}, 200},
      {{"Range: bytes=abc"}, 200},
      {{"If-Modified-Since: " + date}, 304},
      {{"If-Modified-Since: " + earlier}, 200},
      {{"If-Modified-Since: " + date, "If-None-Match: \"x\""}, 200},
      {{"Range: bytes=0-9", "If-Range: " + date}, 206},
      {{"Range: bytes=0-9", "If-Range: " + earlier}, 200},
      {{"Range: bytes=0-9", "If-Range: \"an-etag\""}, 200},
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const auto& c : kCases) {
      std::string label = method;
      for (const auto& h : c.headers) label += " | " + h;
      auto pl = Call({.method = method, .path = "/streams/7/index.m3u8", .headers = c.headers});
      auto file = Call({.method = method, .path = "/streams/7/segment-99.ts", .headers = c.headers});
      EXPECT_EQ(pl.status, c.status) << label;
      EXPECT_EQ(pl.status, file.status) << label;
      EXPECT_EQ(pl.body, file.body) << label;
      for (const char* h : {"Content-Length", "Content-Range", "Last-Modified", "Accept-Ranges"})
        EXPECT_EQ(pl.Header(h), file.Header(h)) << label << ": " << h;
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(pl.Header("Content-Type"), "application/vnd.apple.mpegurl") << label;
        EXPECT_EQ(pl.Header("Last-Modified"), date) << label;
      }
    }
  }
  EXPECT_EQ(Call({.path = "/streams/7/index.m3u8"}).body, served);
}

// Players follow the channel: every change of the encoder's playlist or of
// the joined runs shows in the next answer, and a stopped channel's
// playlist is gone from memory too.
TEST_F(Streams, ThePlaylistFollowsEveryChangeOfItsFilesAndGoesWithTheChannel) {
  const std::string playlist = dir + "/index.m3u8";
  const std::string runs = dir + "/" + kRunsFile;
  auto replace = [](const std::string& path, const std::string& text) {
    WriteFile(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  };
  const std::string next = std::string(kPlaylist) + "#EXT-X-DISCONTINUITY\n#EXTINF:4.0,\nsegment-13.ts\n";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string served;
  };
  const Step kSteps[] = {
      {"as written", [] {}, kPlaylist},
      {"a segment more", [&] { replace(playlist, next); }, next},
      // The second entry, media sequence number 1.
      {"its run joins the one before", [&] { replace(runs, "{\"first\":1,\"clock_start\":5.4,\"joined\":true}\n"); },
       std::string(kPlaylist) + "#EXTINF:4.0,\nsegment-13.ts\n"},
      {"the join taken back", [&] { replace(runs, "{\"first\":1,\"clock_start\":5.4,\"joined\":false}\n"); }, next},
      {"the first playlist again", [&] { replace(playlist, kPlaylist); }, kPlaylist},
  };
  for (const auto& step : kSteps) {
    step.change();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Call({.path = "/streams/7/index.m3u8"}).body, step.served) << step.name;
  }
  EXPECT_EQ(server_->playlists.Entries(), 1u);
  // The worker removes a stopped channel's stream files.
  std::filesystem::remove(playlist);
  EXPECT_EQ(Call({.path = "/streams/7/index.m3u8"}).status, 404);
  EXPECT_EQ(server_->playlists.Entries(), 0u);
}

TEST_F(Streams, AnswersRangesAndConditionalRequests) {
  auto part = Call({.path = "/streams/7/segment-12.ts", .headers = {"Range: bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, segment.substr(100, 100));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 100-199/5000");
  EXPECT_EQ(part.Header("Content-Type"), "video/mp2t");

  auto tail = Call({.path = "/streams/7/segment-12.ts", .headers = {"Range: bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, segment.substr(4990));

  auto beyond = Call({.path = "/streams/7/segment-12.ts", .headers = {"Range: bytes=6000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */5000");

  const std::string lastModified = Call({.path = "/streams/7/segment-12.ts"}).Header("Last-Modified");
  auto same = Call({.path = "/streams/7/segment-12.ts", .headers = {"If-Modified-Since: " + lastModified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_FALSE(same.Has("Content-Length")) << "a 304 announces no length of its own";
  auto older = Call({.path = "/streams/7/segment-12.ts", .headers = {"If-Modified-Since: " + http::HTTPDate(1000)}});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, segment);
}

TEST_F(Streams, ARangeThatDoesNotParseIsIgnoredAndOnePastTheEndRefused) {
  struct Case {
    const char* range;
    int status;
  };
  static constexpr Case kCases[] = {
      {"bytes=abc", 200},
      {"items=0-1", 200},
      {"bytes=0-99999999999999999999", 200},
      {"bytes=", 200},
      {"bytes=9-1", 200},
      {"bytes=0-9", 206},
      {"bytes=99999999-", 416},
  };
  // A segment from disk, and a panel file from memory.
  for (const char* path : {"/streams/7/segment-12.ts", "/"}) {
    const std::string whole = Call({.path = path}).body;
    ASSERT_GT(whole.size(), 10u);
    for (const auto& c : kCases) {
      auto r = Call({.path = path, .headers = {std::string("Range: ") + c.range}});
      EXPECT_EQ(r.status, c.status) << path << " " << c.range;
      if (c.status == 200) {
        EXPECT_TRUE(r.body == whole) << path << " " << c.range << ": " << r.body.size() << " bytes";
      } else if (c.status == 206) {
        EXPECT_TRUE(r.body == whole.substr(0, 10)) << path << " " << c.range << ": " << r.body.size() << " bytes";
      }
    }
  }
}

TEST_F(Streams, RefusesEveryOtherNameAndIdWithoutReadingIt) {
  const char* const kRefused[] = {
      "/streams/0/index.m3u8",
      "/streams/-7/index.m3u8",
      "/streams/abc/index.m3u8",
      "/streams/7/index.m3u8.tmp",
      "/streams/7/poster.jpg",
      "/streams/7/segment-1.ts.tmp",
      "/streams/7/..%2Fsecret.ts",
      "/streams/7/segment-%2F..%2F..%2Fsecret.ts",
      "/streams/7/segment-%00.ts",
      "/streams/7/%2e%2e",
      "/streams/7/",
      "/streams/7",
  };
  for (const char* path : kRefused) {
    auto r = Call({.path = path});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_NE(r.body, "secret") << path;
  }
}

TEST_F(Streams, AClientLeavingMidSegmentLeavesTheServerUp) {
  WriteFile(std::filesystem::path(dir) / "segment-big.ts", std::string(16 * 1024 * 1024, 'x'));
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /streams/7/segment-big.ts HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[4096];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    // Leave with a reset while the server is still sending.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  EXPECT_EQ(Call({.path = "/streams/7/index.m3u8"}).status, 200);
}

TEST_F(Streams, MissingFilesOfAcceptedNamesAre404) {
  auto gone = Call({.path = "/streams/8/index.m3u8"});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("Cache-Control"), "no-store");
  auto seg = Call({.path = "/streams/7/segment-.ts"});  // the bare prefix and suffix pass the name check
  EXPECT_EQ(seg.status, 404);
}

}  // namespace
}  // namespace tivel::testing
