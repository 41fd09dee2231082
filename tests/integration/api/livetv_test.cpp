// The live-TV routes on a real listener: the continuous stream over a
// stream directory that the test writes as the encoder would (the channel
// runs a stand-in encoder that writes nothing), its end when the channel
// stops, gives up or is deleted and when publication goes off, slow readers
// dropped, and the plain 404s.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "engine/stream_dir.hpp"
#include "fake_install.hpp"
#include "fixture.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LiveTV : public HttpFixture {
 protected:
  // An encoder that reports progress and writes nothing: the test writes
  // the stream directory itself. The prober fails, so files play as they are.
  EngineOptions Engine() override {
    fs::create_directories(dir_ / "bin");
    EngineOptions o;
    o.encoderPath = InstallFake(dir_ / "bin", "ffmpeg");
    o.probePath = "/bin/false";
    return o;
  }
  void SetUp() override {
    HttpFixture::SetUp();
    const std::string clip = Media() + "/clip.mp4";
    WriteFile(clip, "progress 100000 1000\n");
    {
      auto db = store_->Lock();
      ASSERT_TRUE(db->Run("INSERT INTO channels(id,name) VALUES(7,'Siete')"));
      ASSERT_TRUE(db->Run("INSERT INTO videos(channel_id,path,duration,position) VALUES(7,?,60,0)", clip));
    }
    dir = StreamDir(Data(), 7);
    ASSERT_TRUE(server_->manager.Start(7));
    ASSERT_TRUE(WaitFor([&] { return server_->manager.Snapshot(7).PID > 0; }, 10s));
  }

  // A segment's bytes: a marker that names it, then filler up to `size`.
  static std::string segment(std::uint64_t n, std::size_t size = 3000) {
    std::string s = "<SEG" + std::to_string(n) + ">";
    s.resize(size, static_cast<char>('a' + n % 26));
    return s;
  }
  // Writes segments [from, to] and a playlist listing them, as the encoder
  // does: segment files first, then the playlist renamed into place.
  void publish(std::uint64_t from, std::uint64_t to, std::size_t size = 3000) {
    std::string pl = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" +
                     std::to_string(from) + "\n";
    for (auto n = from; n <= to; ++n) {
      if (!fs::exists(fs::path(dir) / ("segment-" + std::to_string(n) + ".ts")))
        WriteFile(fs::path(dir) / ("segment-" + std::to_string(n) + ".ts"), segment(n, size));
      pl += "#EXTINF:4.000000,\nsegment-" + std::to_string(n) + ".ts\n";
    }
    WriteFile(fs::path(dir) / "index.m3u8.tmp", pl);
    fs::rename(fs::path(dir) / "index.m3u8.tmp", fs::path(dir) / "index.m3u8");
  }

  // The body of a chunked answer read so far, and whether its last chunk
  // arrived; `raw` is everything after the header.
  struct Chunked {
    std::string body;
    bool complete = false;
  };
  static Chunked dechunk(std::string_view raw) {
    Chunked out;
    while (true) {
      const auto eol = raw.find("\r\n");
      if (eol == std::string_view::npos) return out;
      const std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
      if (size == 0) {
        out.complete = raw.substr(eol) == "\r\n\r\n";
        return out;
      }
      if (raw.size() < eol + 2 + size + 2) return out;
      out.body += raw.substr(eol + 2, size);
      raw.remove_prefix(eol + 2 + size + 2);
    }
  }

  // The body of a whole chunked answer `got` (header included); empty and
  // incomplete when there is no header.
  static Chunked bodyOf(const std::string& got) {
    const auto headerEnd = got.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return {};
    return dechunk(std::string_view(got).substr(headerEnd + 4));
  }

  static std::string request(const std::string& path, const char* version = "HTTP/1.1") {
    return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n";
  }

  std::string dir;
};

TEST_F(LiveTV, StreamsFromNearTheLiveEdgeFollowsNewSegmentsAndEndsWhenTheChannelStops) {
  publish(10, 14);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts")));
  std::string got = c.ReadUntil("<SEG14>", 10s);
  const auto headerEnd = got.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos) << got;
  const std::string header = got.substr(0, headerEnd);
  EXPECT_TRUE(header.starts_with("HTTP/1.1 200 ")) << header;
  EXPECT_NE(header.find("Content-Type: video/mp2t"), std::string::npos) << header;
  EXPECT_NE(header.find("Transfer-Encoding: chunked"), std::string::npos) << header;
  EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;

  // A new file's segments follow as the encoder lists them.
  publish(12, 16);
  got += c.ReadUntil("<SEG16>", 10s);
  // Stopping the channel ends the answer cleanly.
  server_->manager.Stop(7, true);
  got += c.ReadAll(10s);
  EXPECT_TRUE(c.Closed());
  const Chunked body = dechunk(std::string_view(got).substr(headerEnd + 4));
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body, segment(12) + segment(13) + segment(14) + segment(15) + segment(16));
}

TEST_F(LiveTV, AContinuousStreamWakesASleepingChannelAndKeepsItAwake) {
  Settings settings = store_->GetSettings();
  settings.CheckInterval = 2;
  settings.StallSeconds = 60;
  settings.IdleStopSeconds = 10;
  ASSERT_TRUE(store_->SaveSettings(settings));
  {
    auto db = store_->Lock();
    ASSERT_TRUE(db->Run("INSERT INTO channels(id,name,playout) VALUES(8,'Ocho','on_demand')"));
    ASSERT_TRUE(db->Run("INSERT INTO videos(channel_id,path,duration,position) VALUES(8,?,60,0)",
                        Media() + "/clip.mp4"));
  }
  auto& manager = server_->manager;
  ASSERT_TRUE(manager.Start(8));
  ASSERT_TRUE(WaitFor([&] { return manager.Snapshot(8).State == ChannelState::Sleeping; }, 5s));

  // The reader is answered at once and gets the segments of the encoder it
  // woke; while it reads, the channel stays awake past the idle time.
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/8/live.ts")));
  ASSERT_TRUE(WaitFor([&] { return manager.Snapshot(8).PID > 0; }, 10s));
  const int pid = manager.Snapshot(8).PID;
  dir = StreamDir(Data(), 8);
  publish(1, 3);
  std::string got = c.ReadUntil("<SEG3>", 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  for (std::uint64_t n = 4; n <= 8; ++n) {
    std::this_thread::sleep_for(2500ms);
    publish(n - 2, n);
    got += c.ReadUntil("<SEG" + std::to_string(n) + ">", 10s);
  }
  // The segments' markers in the order they came, each whole (the last
  // chunk's end comes with the next one).
  EXPECT_NE(got.find("<SEG8>"), std::string::npos);
  std::vector<std::string> markers;
  const std::string body = bodyOf(got).body;
  for (auto at = body.find("<SEG"); at != std::string::npos; at = body.find("<SEG", at + 1)) {
    const std::string marker = body.substr(at, body.find('>', at) + 1 - at);
    const std::uint64_t n = std::stoull(marker.substr(4));
    EXPECT_EQ(body.compare(at, 3000, segment(n)), 0) << marker;
    markers.push_back(marker);
  }
  EXPECT_EQ(markers,
            (std::vector<std::string>{"<SEG1>", "<SEG2>", "<SEG3>", "<SEG4>", "<SEG5>", "<SEG6>", "<SEG7>"}));
  EXPECT_EQ(manager.Snapshot(8).PID, pid);

  // Once the reader has gone, the channel falls asleep again.
  c.Reset();
  ASSERT_TRUE(WaitFor([&] { return manager.Snapshot(8).State == ChannelState::Sleeping; }, 25s));
  EXPECT_EQ(manager.Snapshot(8).PID, 0);
}

TEST_F(LiveTV, OldClientsGetACloseDelimitedStream) {
  publish(1, 2);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts", "HTTP/1.0")));
  std::string got = c.ReadUntil("<SEG2>", 10s);
  server_->manager.Stop(7, true);
  got += c.ReadAll(10s);
  EXPECT_TRUE(c.Closed());
  const auto headerEnd = got.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  EXPECT_EQ(got.substr(0, headerEnd).find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(got.substr(headerEnd + 4), segment(1) + segment(2));
}

TEST_F(LiveTV, DeletingTheChannelEndsItsStreamCleanly) {
  publish(1, 3);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts")));
  std::string got = c.ReadUntil("<SEG3>", 10s);
  const Session s = Login();
  EXPECT_EQ(Authed(s, "DELETE", "/api/channels/7").status, 200);
  got += c.ReadAll(10s);
  EXPECT_TRUE(c.Closed());
  const Chunked body = bodyOf(got);
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body, segment(1) + segment(2) + segment(3));
  EXPECT_EQ(Call({.path = "/streams/7/live.ts"}).status, 404);
}

TEST_F(LiveTV, AReaderThatFallsBehindTheWindowIsDropped) {
  // Segments far larger than the socket buffers: a client that reads
  // nothing holds the first one in flight while the channel moves on.
  constexpr std::size_t kBig = 16 << 20;
  publish(1, 3, kBig);
  RawConnection c(port_);
  int small = 64 * 1024;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts")));
  std::this_thread::sleep_for(500ms);
  for (std::uint64_t n = 1; n <= 9; ++n) fs::remove(fs::path(dir) / ("segment-" + std::to_string(n) + ".ts"));
  publish(10, 12, 1000);
  std::this_thread::sleep_for(1s);  // several polls of the playlist
  const std::string got = c.ReadAll(30s);
  EXPECT_TRUE(c.Closed());
  EXPECT_NE(got.find("<SEG1>"), std::string::npos);
  EXPECT_EQ(got.find("<SEG10>"), std::string::npos);
  EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << "a dropped reader must not see a clean end";
  // Dropped in the middle of the segment it was reading, not after it.
  EXPECT_LT(got.size(), kBig);
}

TEST_F(LiveTV, AChannelThatGivesUpEndsItsReadersAndServesNothingMore) {
  publish(1, 3);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts")));
  std::string got = c.ReadUntil("<SEG3>", 10s);
  // The playlist is emptied and the encoder dies: the worker gives up by
  // itself and the channel serves nothing more, as a stopped one.
  {
    auto db = store_->Lock();
    ASSERT_TRUE(db->Run("DELETE FROM videos WHERE channel_id=7"));
  }
  ::kill(server_->manager.Snapshot(7).PID, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !server_->manager.Running(7); }, 15s));
  got += c.ReadAll(10s);
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(bodyOf(got).complete);
  EXPECT_FALSE(fs::exists(fs::path(dir) / "index.m3u8"));
  EXPECT_EQ(Call({.path = "/streams/7/live.ts"}).status, 404);
  EXPECT_EQ(Call({.path = "/streams/7/index.m3u8"}).status, 404);
  EXPECT_EQ(Call({.path = "/streams/7/segment-1.ts"}).status, 404);
}

TEST_F(LiveTV, NumbersThatStepBackStartANewRunInsteadOfAStall) {
  publish(100, 102);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts")));
  std::string got = c.ReadUntil("<SEG102>", 10s);
  // A fresh playlist numbered below the last segment sent.
  publish(5, 6);
  got += c.ReadUntil("<SEG6>", 10s);
  publish(5, 7);
  got += c.ReadUntil("<SEG7>", 10s);
  server_->manager.Stop(7, true);
  got += c.ReadAll(10s);
  const Chunked body = bodyOf(got);
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body, segment(100) + segment(101) + segment(102) + segment(5) + segment(6) + segment(7));
}

TEST_F(LiveTV, TurningPublicationOffEndsAttachedReaders) {
  publish(1, 2);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts")));
  std::string got = c.ReadUntil("<SEG2>", 10s);
  Settings off = store_->GetSettings();
  off.M3UEnabled = false;
  ASSERT_TRUE(store_->SaveSettings(off));
  got += c.ReadAll(10s);
  EXPECT_TRUE(c.Closed());
  const Chunked body = bodyOf(got);
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body, segment(1) + segment(2));
}

TEST_F(LiveTV, ShutdownEndsOpenStreamsAtOnce) {
  publish(1, 1);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(request("/streams/7/live.ts")));
  c.ReadUntil("<SEG1>", 10s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener_->Shutdown(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  listener_.reset();
  const std::string rest = c.ReadAll(5s);
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest.size();
}

TEST_F(LiveTV, PlainNotFoundForBadIdsStoppedChannelsAndWhileUnpublished) {
  publish(1, 1);
  // A channel that is not running, even with a playlist left behind.
  const std::string stopped = StreamDir(Data(), 8);
  fs::create_directories(stopped);
  fs::copy_file(fs::path(dir) / "index.m3u8", fs::path(stopped) / "index.m3u8");
  {
    auto db = store_->Lock();
    ASSERT_TRUE(db->Run("INSERT INTO channels(id,name) VALUES(8,'Parado')"));
  }
  for (const char* path : {"/streams/0/live.ts", "/streams/-7/live.ts", "/streams/abc/live.ts",
                           "/streams/999/live.ts", "/streams/8/live.ts"}) {
    auto r = Call({.path = path});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  // HEAD announces the framing of the endless GET, not an empty body.
  auto head = Call({.method = "HEAD", .path = "/streams/7/live.ts"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "video/mp2t");
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.Header("Content-Length"), "");

  const char* published[] = {"/streams/7/live.ts", "/epg.xml",    "/discover.json", "/lineup_status.json",
                             "/lineup.json",       "/lineup.xml", "/device.xml",    "/metrics"};
  for (const char* path : published) {
    if (std::string_view(path).ends_with("live.ts")) continue;  // endless: checked above
    EXPECT_EQ(Call({.path = path}).status, 200) << path;
  }
  Settings off = store_->GetSettings();
  off.M3UEnabled = false;
  ASSERT_TRUE(store_->SaveSettings(off));
  for (const char* path : published) {
    auto r = Call({.path = path});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(LiveTV, OneGuideIsSharedByEveryReaderAndFollowsChanges) {
  // A day of 40-second files, gathered two by two: some thousand entries.
  {
    auto db = store_->Lock();
    for (int i = 1; i < 300; ++i)
      ASSERT_TRUE(db->Run("INSERT INTO videos(channel_id,path,duration,position) VALUES(7,?,40,?)",
                          Media() + "/clip.mp4", i));
  }
  auto first = Call({.path = "/epg.xml"});
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 150000u);
  // The count of guides built, from the monitoring endpoint.
  auto builds = [&] {
    const std::string text = Call({.path = "/metrics"}).body;
    const std::string key = "\ntivel_guide_builds_total ";
    const auto at = text.find(key);
    return at == std::string::npos ? -1L : std::stol(text.substr(at + key.size()));
  };
  const long before = builds();
  ASSERT_GE(before, 1);
  // Forty readers at once are sent the one copy there is.
  std::vector<HttpCall> readers(40, HttpCall{.path = "/epg.xml"});
  for (const auto& r : FetchAll(port_, readers)) EXPECT_TRUE(r.status == 200 && r.body == first.body) << r.status;
  EXPECT_EQ(builds(), before);
  auto inProcess = http::Request::Make("GET", "/epg.xml", {}, {{"Host", "tuner.example"}});
  const auto a = server_->Handle(inProcess), b = server_->Handle(inProcess);
  ASSERT_NE(a.Shared(), nullptr);
  EXPECT_EQ(a.Shared(), b.Shared());
  EXPECT_EQ(builds(), before + 1) << "one more for the other host its icons' links name";

  // A change of a channel shows in moments.
  {
    auto db = store_->Lock();
    ASSERT_TRUE(db->Run("UPDATE channels SET name='Ocho' WHERE id=7"));
  }
  EXPECT_TRUE(WaitFor([&] { return Call({.path = "/epg.xml"}).body.find("<display-name>Ocho<") != std::string::npos; },
                      5s));
}

TEST_F(LiveTV, TunerDocumentsFollowTheRequestHostAndKeepTheirId) {
  auto a = Call({.path = "/discover.json", .headers = {"Host: tuner.example:8080"}});
  ASSERT_EQ(a.status, 200);
  auto d = nlohmann::json::parse(a.body);
  EXPECT_EQ(d["BaseURL"], "http://tuner.example:8080");
  EXPECT_EQ(d["LineupURL"], "http://tuner.example:8080/lineup.json");
  auto b = nlohmann::json::parse(Call({.path = "/discover.json"}).body);
  EXPECT_EQ(b["DeviceID"], d["DeviceID"]);
  EXPECT_EQ(ReadFile(fs::path(Data()) / "tuner-id"), d["DeviceID"].get<std::string>() + "\n");
  auto lineup = nlohmann::json::parse(Call({.path = "/lineup.json", .headers = {"Host: tuner.example:8080"}}).body);
  ASSERT_EQ(lineup.size(), 1u);
  EXPECT_EQ(lineup[0]["GuideNumber"], "1") << "the channel's number (the first whole number), not its id";
  EXPECT_EQ(lineup[0]["GuideName"], "Siete");
  EXPECT_EQ(lineup[0]["URL"], "http://tuner.example:8080/streams/7/live.ts");
}

}  // namespace
}  // namespace tivel::testing
