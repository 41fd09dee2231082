// Stream delivery: the live playlist and segments of a channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/stream_dir.hpp"
#include "fixture.hpp"
#include "http/files.hpp"

namespace tivel::testing {
namespace {

// Lays out the directory of channel 7 by hand, so the tests read known files and need no running
// encoder.
class Streams : public HttpFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because the data directory it prepares is used on the next line.
    HttpFixture::SetUp();
    dir = StreamDir(Data(), 7);
    std::filesystem::create_directories(dir);
    WriteFile(std::filesystem::path(dir) / "index.m3u8", kPlaylist);
    segment.resize(5000);
    // The pattern repeats only every 251 bytes (0, 31, 62 and so on), so a range cut a few bytes
    // off its place does not compare equal, as it would with a constant fill.
    for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i * 31 % 251);
    WriteFile(std::filesystem::path(dir) / "segment-12.ts", segment);
    // Files the encoder never writes under these names stay private even
    // when they exist.
    for (const char* other : {"index.m3u8.tmp", "poster.jpg", "segment-1.ts.tmp"})
      WriteFile(std::filesystem::path(dir) / other, "secret");
    // This one lies directly under streams, beside the channel directories, where requests such as
    // "..%2Fsecret.ts" aim.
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
  // A live playlist is rewritten as segments come and go, so a stored copy would leave the player
  // asking for old ones.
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
  // Two discontinuity tags are written, before 12 and before 13. Only the first may be removed,
  // since only run 12 is recorded as joined.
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
  // One tag line of 21 characters is missing compared with the file, so a Content-Length taken
  // from the size on disk would be 21 too large.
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
  // Sends back the server's own date. The file is not newer than that, so 304 is due even though
  // the body is an edited form of the file.
  auto same = Call({.path = "/streams/7/index.m3u8", .headers = {"If-Modified-Since: " + pl.Header("Last-Modified")}});
  EXPECT_EQ(same.status, 304);
  // The record of runs is no stream file a visitor may fetch.
  EXPECT_EQ(Call({.path = std::string("/streams/7/") + kRunsFile}).status, 404);
}

TEST_F(Streams, AnswersRangesAndConditionalRequests) {
  auto part = Call({.path = "/streams/7/segment-12.ts", .headers = {"Range: bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, segment.substr(100, 100));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 100-199/5000");
  EXPECT_EQ(part.Header("Content-Type"), "video/mp2t");

  // A range without a start counts from the end: the last 10 of 5000 bytes begin at 4990.
  auto tail = Call({.path = "/streams/7/segment-12.ts", .headers = {"Range: bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, segment.substr(4990));

  // The start lies past the last byte, 4999, so nothing can be sent, and the reply names the real
  // size in place of a range.
  auto beyond = Call({.path = "/streams/7/segment-12.ts", .headers = {"Range: bytes=6000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */5000");

  const std::string lastModified = Call({.path = "/streams/7/segment-12.ts"}).Header("Last-Modified");
  auto same = Call({.path = "/streams/7/segment-12.ts", .headers = {"If-Modified-Since: " + lastModified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_FALSE(same.Has("Content-Length")) << "a 304 announces no length of its own";
  // 1000 seconds after the epoch is far older than the file, so the whole segment is sent again.
  auto older = Call({.path = "/streams/7/segment-12.ts", .headers = {"If-Modified-Since: " + http::HTTPDate(1000)}});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, segment);
}

TEST_F(Streams, ARangeThatDoesNotParseIsIgnoredAndOnePastTheEndRefused) {
  struct Case {
    const char* range;
    int status;
  };
  // A header that cannot be parsed counts as absent and gets the whole file. That includes the end
  // with twenty digits, which does not fit in 64 bits and is not cut down to the file size. The
  // last row is well formed but begins past the end, hence 416.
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
    // With more than ten bytes, the range 0-9 is a true part of the body and the 206 row cannot
    // pass by returning everything.
    ASSERT_GT(whole.size(), 10u);
    for (const auto& c : kCases) {
      auto r = Call({.path = path, .headers = {std::string("Range: ") + c.range}});
      EXPECT_EQ(r.status, c.status) << path << " " << c.range;
      if (c.status == 200) {
        // Compared inside EXPECT_TRUE so that a failure prints the size and not two binary bodies.
        EXPECT_TRUE(r.body == whole) << path << " " << c.range << ": " << r.body.size() << " bytes";
      } else if (c.status == 206) {
        EXPECT_TRUE(r.body == whole.substr(0, 10)) << path << " " << c.range << ": " << r.body.size() << " bytes";
      }
    }
  }
}

TEST_F(Streams, RefusesEveryOtherNameAndIdWithoutReadingIt) {
  // The ids are not positive numbers, and the names are neither the playlist nor a segment. The
  // entry that begins with "segment-" and ends in ".ts" would pass a check of prefix and suffix
  // alone, so the encoded slashes between them have to be refused as well.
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
  // At 16 MiB the reply is meant to exceed what the socket buffers take, so the server is still
  // writing when the client leaves.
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
    // Waiting for the first bytes makes sure that the reply has begun before the connection is
    // reset.
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
    // Leave with a reset while the server is still sending.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  // Writing to a reset connection raises SIGPIPE on POSIX systems, which by default ends the
  // process. A normal reply here shows that the server outlived all three resets.
  EXPECT_EQ(Call({.path = "/streams/7/index.m3u8"}).status, 200);
}

TEST_F(Streams, MissingFilesOfAcceptedNamesAre404) {
  // Channel 8 has no directory, but its id and file name are acceptable. The no-store header is
  // present on the 404 too, so a player does not keep the refusal once the stream starts.
  auto gone = Call({.path = "/streams/8/index.m3u8"});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("Cache-Control"), "no-store");
  auto seg = Call({.path = "/streams/7/segment-.ts"});  // the bare prefix and suffix pass the name check
  EXPECT_EQ(seg.status, 404);
}

}  // namespace
}  // namespace tivel::testing
