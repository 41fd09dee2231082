// The listener on the wire: limits, malformed and hostile requests,
// keep-alive, pipelining, half-closed clients, files sent from the page
// cache, descriptor exhaustion and failure reporting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "engine/stream_dir.hpp"
#include "fixture.hpp"
#include "http/files.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;

// Without a CRLF, find gives npos and the whole reply comes back; an empty reply stays empty, so a
// comparison with a status line fails instead of throwing.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The status codes of the answers in `replies`, in order.
std::vector<int> statuses(const std::string& replies) {
  std::vector<int> out;
  // The marker is nine characters long, so for "HTTP/1.1 404 Not Found" the three characters at
  // offset 9 are "404". The search covers bodies as well as headers, so a body that holds the
  // marker would count as one more answer.
  for (auto at = replies.find("HTTP/1.1 "); at != std::string::npos; at = replies.find("HTTP/1.1 ", at + 1))
    out.push_back(std::stoi(replies.substr(at + 9, 3)));
  return out;
}

// Anonymous memory of this process (the heap), in KiB; file pages in the
// page cache do not count.
long rssAnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The key takes eight characters; stol skips the blanks after it and stops before the unit. The
  // listener runs inside the test process, so its buffers are part of this number.
  while (std::getline(in, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// Fixture for tests that speak HTTP byte by byte over RawConnection. It adds a small playlist in
// the stream directory of id 3, so that /streams/3/index.m3u8 has something to answer with 200.
class Wire : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    streams = StreamDir(Data(), 3);
    std::filesystem::create_directories(streams);
    WriteFile(std::filesystem::path(streams) / "index.m3u8", "#EXTM3U\n");
  }
  // One request on a fresh connection; everything the server sent until it
  // closed (or 10 s passed).
  std::string exchange(const std::string& request, bool* closed = nullptr) {
    // The connection lives for this call alone, so Closed() has to be read before returning. It
    // tells a server that hung up from a read that merely ran out of time.
    RawConnection c(port_);
    EXPECT_GE(c.Fd(), 0);
    c.Send(request);
    std::string reply = c.ReadAll(10s);
    if (closed) *closed = c.Closed();
    return reply;
  }
  // Asked after a test has mistreated the listener, to show that it still serves others.
  bool healthy() { return Call({.path = "/healthz", .timeoutMs = 5000}).status == 200; }

  std::string streams;
};

TEST_F(Wire, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string tail = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";  // never answered: the connection closes first
  // Each entry breaks one rule of the request format. The NUL is added as a single char because a
  // string literal turned into std::string would end at it, and the rest of the header would be
  // lost.
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Content-Length", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two Content-Lengths", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400},
      {"bad chunk size", "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"bad method", "G@T /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"NUL in a header", std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n", 400},
      {"bad version", "GET /healthz HTTP/9\r\nHost: x\r\n\r\n", 400},
      {"header over 32 KiB", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(33 * 1024, 'a') + "\r\n\r\n",
       431},
      {"too many fields", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string s;
         // The fields take 9 to 12 bytes each, 34890 in all, so this header is beyond 32768 bytes
         // as well as long in fields.
         for (int i = 0; i < 3000; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
         return s;
       }() + "\r\n",
       431},
      {"request line over 32 KiB", "GET /" + std::string(40 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    bool closed = false;
    // The tail is a valid request glued to the bad one. If the server went on parsing after the
    // error, it would be answered too.
    const std::string reply = exchange(c.request + tail, &closed);
    // Twelve characters cover "HTTP/1.1 " and the three digits; the reason phrase is left out of
    // the comparison.
    EXPECT_EQ(statusLine(reply).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << reply;
    // Exactly one status means that nothing after the bad request was taken for a new one. This
    // matters most where the two lengths disagree, since the end of the body is then unknown.
    EXPECT_EQ(statuses(reply).size(), 1u) << c.name;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_TRUE(healthy());
}

TEST_F(Wire, AHeaderNotCompleteWithinFiveSecondsGets408) {
  RawConnection slow(port_);
  const auto start = std::chrono::steady_clock::now();
  // A byte a second keeps the connection busy but never finishes the header.
  std::string reply;
  // The text is 32 bytes long and lacks the blank line that ends a header, so at one byte a second
  // it would last about half a minute, far beyond the limit under test.
  for (char ch : std::string("GET /healthz HTTP/1.1\r\nHost: x\r\n")) {
    if (!slow.Send(std::string(1, ch))) break;
    // This read is also the one-second pause between bytes. It overwrites reply each time, so the
    // loop has to stop at the first bytes that arrive or the answer would be lost.
    reply = slow.ReadAll(1s);
    if (!reply.empty() || slow.Closed()) break;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 408 Request Timeout");
  // The lower bound leaves half a second of slack because the clock starts after the connection
  // was opened. The upper bound shows that the deadline covers the whole header: if each byte
  // restarted it, the loop would run through all 32.
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 8s);
  EXPECT_TRUE(healthy());
}

TEST_F(Wire, BodiesOverTheirRouteLimitAreAnsweredWithoutBeingRead) {
  // Only headers are sent; an answer that comes shows the body was never
  // waited for.
  auto post = [&](const std::string& path, std::size_t length, const std::vector<std::string>& headers = {},
                  const std::string& method = "POST") {
    // The length is only declared. A server that waited for the body would let the five-second
    // read below run out, and the check for a closed connection would fail.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(length) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    RawConnection c(port_);
    c.Send(req + "\r\n");
    std::string reply = c.ReadAll(5s);
    EXPECT_TRUE(c.Closed()) << path;
    // With the body unread, the bytes that follow on this connection could not be told from a new
    // request, so the answer has to announce the close.
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    return reply;
  };
  // Needs a reply that holds the blank line after its headers; the body starts four characters
  // after the start of that mark.
  auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };
  const std::string tooLarge = "{\"error\":\"JSON inválido: http: request body too large\"}\n";

  auto login = post("/api/login", 63 * 1000 * 1000);
  EXPECT_EQ(statusLine(login), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body(login), tooLarge);

  auto publicRoute = post("/healthz", 10 * 1000 * 1000);
  EXPECT_EQ(statusLine(publicRoute), "HTTP/1.1 404 Not Found") << "public routes take no body, their answer stands";

  Session s = Login();
  const std::vector<std::string> authed = {"Cookie: " + s.cookie, "X-CSRF-Token: " + s.csrf};
  // Session and token are both valid here, so the refusal can only come from the declared size of
  // 3145728 bytes.
  auto settings = post("/api/settings", 3 * 1024 * 1024, authed, "PUT");
  EXPECT_EQ(statusLine(settings), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body(settings), tooLarge);

  // The import upload: nothing is read without a session and its token.
  auto anonymous = post("/api/import/preview", 40 * 1000 * 1000);
  EXPECT_EQ(body(anonymous), "{\"error\":\"Sesión requerida\"}\n");
  auto noToken = post("/api/import/preview", 40 * 1000 * 1000, {"Cookie: " + s.cookie});
  EXPECT_EQ(body(noToken), "{\"error\":\"CSRF inválido\"}\n");
  auto over = post("/api/import/preview", 49 * 1024 * 1024, authed);
  EXPECT_EQ(body(over), "{\"error\":\"Carga inválida\"}\n");

  // Within its limit and with a session, a body is read: a 3 MiB upload
  // reaches the import handler, which looks at its content.
  const std::string upload = "{\"database\":\"" + std::string(3 * 1024 * 1024, 'A') + "\"}";
  auto read = Call({.method = "POST",
                    .path = "/api/import/preview",
                    .headers = {"Cookie: " + s.cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json"},
                    .body = upload});
  EXPECT_EQ(read.status, 400);
  EXPECT_EQ(read.body, "{\"error\":\"SQLite inválido o mayor de 32 MiB\"}\n");
  // And a body that grows past the limit while chunked is cut off there.
  RawConnection chunked(port_);
  chunked.Send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hexadecimal: 100000 is 1048576 bytes and 80000 is 524288. Two large chunks and
  // the small one make 2621440 bytes, 2.5 MiB.
  const std::string chunk = std::string("100000\r\n") + std::string(0x100000, ' ') + "\r\n";
  chunked.Send(chunk + chunk + "80000\r\n" + std::string(0x80000, ' ') + "\r\n");
  // The closing zero-size chunk is not sent, so the body has no end and the answer has to come
  // from the limit.
  const std::string cut = chunked.ReadAll(5s);
  EXPECT_EQ(statusLine(cut), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body(cut), tooLarge);
}

TEST_F(Wire, HalfClosedClientsGetTheirAnswer) {
  // /healthz runs on the worker pool, the stream files on the network
  // thread.
  for (const char* path : {"/healthz", "/streams/3/index.m3u8"}) {
    // Repeated because the end of input races with the answer being produced; a single round could
    // miss the bad order.
    for (int i = 0; i < 20; ++i) {
      RawConnection c(port_);
      c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      // The server now reads end of input while it still owes an answer. Taking that for a client
      // that left would drop the reply.
      c.HalfClose();
      const std::string reply = c.ReadAll(5s);
      ASSERT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << path << " #" << i;
      EXPECT_TRUE(c.Closed());
    }
  }
}

TEST_F(Wire, PipelinedRequestsAreAllAnsweredInOrder) {
  const char* const paths[] = {"/healthz",     "/streams/3/index.m3u8", "/nothing.js", "/healthz",
                               "/nothing.js",  "/streams/3/index.m3u8", "/healthz",    "/streams/3/index.m3u8",
                               "/nothing.js",  "/healthz"};
  // The order shows in where the 404s fall: third, fifth and ninth, like /nothing.js in the list
  // of paths. Mixing paths served by the pool and by the network thread gives a quick answer the
  // chance to overtake a slower one that was asked for earlier.
  const std::vector<int> want = {200, 200, 404, 200, 404, 200, 200, 200, 404, 200};
  std::string all;
  for (const char* p : paths) all += "GET " + std::string(p) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection c(port_);
  c.Send(all);
  // With no more requests to come, the server closes after the last answer, which ends the read
  // below before its ten seconds are over.
  c.HalfClose();
  const std::string replies = c.ReadAll(10s);
  EXPECT_EQ(statuses(replies), want) << replies;
  EXPECT_TRUE(c.Closed());
}

TEST_F(Wire, KeepAliveForHTTP11AndOnRequestForHTTP10) {
  RawConnection v11(port_);
  for (int i = 0; i < 3; ++i) {
    v11.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection stays open, so waiting for a close would use up the whole time. The read
    // stops at the end of the health answer instead, and this text has to follow the version that
    // the answer reports.
    const std::string reply = v11.ReadUntil("\"1.0.4\"}\n", 5s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(reply.find("Connection: close"), std::string::npos);
  }
  EXPECT_FALSE(v11.Closed());

  bool closed = false;
  const std::string plain = exchange("GET /healthz HTTP/1.0\r\n\r\n", &closed);
  // The status line says HTTP/1.1 even though the request was 1.0, and a 1.0 request without Host
  // is accepted.
  EXPECT_EQ(statusLine(plain), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed) << "HTTP/1.0 closes unless asked otherwise";

  RawConnection v10(port_);
  for (int i = 0; i < 2; ++i) {
    v10.Send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string reply = v10.ReadUntil("\"1.0.4\"}\n", 5s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << i;
    // A 1.0 client expects a close by default, so the server has to state that it agreed to keep
    // the connection.
    EXPECT_NE(reply.find("Connection: keep-alive\r\n"), std::string::npos) << reply;
  }
  EXPECT_FALSE(v10.Closed());
}

TEST_F(Wire, FilesAreSentFromThePageCacheAndSurviveResets) {
  // Built before the first memory reading, so that its own 64 MiB do not count as growth.
  const std::string big(64 * 1024 * 1024, 'x');
  WriteFile(std::filesystem::path(streams) / "segment-big.ts", big);
  WriteFile(std::filesystem::path(streams) / "segment-small.ts", std::string(5000, 's'));
  // Four players that do not read: a server copying the file into memory
  // would now hold it four times.
  const long before = rssAnonKiB();
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port_));
    stalled.back()->Send("GET /streams/3/segment-big.ts HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Only the first player's status line is awaited; the pause after it gives the other three time
  // to get under way.
  ASSERT_EQ(statusLine(stalled.front()->ReadUntil("\r\n", 5s)), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(300ms);
  const long during = rssAnonKiB();
  // Both readings are in KiB, so the bound is 32 MiB: half of one copy of the file, where four
  // copies would take 256.
  EXPECT_LT(during - before, 32 * 1024) << "heap grew from " << before << " KiB to " << during << " KiB";

  // Players that reset the connection at every moment of an answer.
  for (int i = 0; i < 60; ++i) {
    RawConnection c(port_);
    // The parity of i picks the file and i % 3 the moment: 0 resets right after sending, 1 after
    // the status line, 2 after a pause of up to six milliseconds. Round 5, for example, asks for
    // the big file and resets after 5 ms. Each pairing of file and moment comes up ten times in
    // the 60 rounds.
    c.Send(std::string("GET /streams/3/") + (i % 2 ? "segment-big.ts" : "segment-small.ts") +
           " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i % 3 == 1) c.ReadUntil("\r\n", 1s);
    if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    c.Reset();
  }
  for (auto& c : stalled) c->Reset();
  auto whole = Call({.path = "/streams/3/segment-big.ts"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a mismatch.
  EXPECT_TRUE(whole.body == big);
}

TEST_F(Wire, RunningOutOfDescriptorsOnAcceptDoesNotStopServing) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit goes down, so it can be raised again without privileges, and about a
  // thousand opens are enough to use up the table.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client's socket exists before every other descriptor is taken; its
  // connection then waits in the kernel while the listener's accept()
  // fails with EMFILE.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> filler;
  int fd;
  while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) filler.push_back(fd);
  // Saved at once, since the socket calls that follow may overwrite errno.
  const int exhausted = errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  // The kernel completes the handshake from the listen backlog, so connect() succeeds before any
  // accept(). The outcome is kept and asserted later: a fatal assertion here would return with the
  // descriptors still taken and the limit still low, and spoil the tests that follow.
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const bool sent = connected && ::send(client, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  pollfd p{client, POLLIN, 0};
  const int early = ::poll(&p, 1, 500);  // accept() keeps failing meanwhile
  for (int f : filler) ::close(f);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(exhausted, EMFILE);
  ASSERT_TRUE(sent);
  EXPECT_EQ(early, 0) << "no descriptor, no answer yet";

  // Descriptors free again: the waiting client is accepted and answered.
  std::string reply;
  char buf[4096];
  // Ends when the whole health answer is in, when five seconds pass without data, or when the
  // server closes.
  while (reply.find("\"1.0.4\"}\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_TRUE(healthy());
}

TEST_F(Wire, AtTheCapTheConnectionIdleTheLongestMakesRoom) {
  // A second listener in front of the same server, with a cap of two; port 0 lets the kernel
  // choose a free one.
  auto capped = http::Listener::Start(*server_, {.host = "127.0.0.1", .port = 0, .maxConnections = 2});
  ASSERT_TRUE(capped);
  const int port = (*capped)->Port();
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // Reads a whole answer, so the connection is left idle and becomes a candidate for making room.
  auto served = [&](RawConnection& c) {
    return c.Send(get) && statusLine(c.ReadUntil("\"1.0.4\"}\n", 5s)) == "HTTP/1.1 200 OK";
  };
  RawConnection first(port), second(port);
  ASSERT_TRUE(served(first));
  // The gap makes the first connection clearly the one idle for longer, so which of the two has to
  // go is not left to chance.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(served(second));
  // Two keep-alive connections fill the cap; a new client is served at
  // once, in the place of the one idle the longest.
  RawConnection third(port);
  EXPECT_TRUE(served(third));
  // Drains what is left until the server's close is seen.
  first.ReadAll(2s);
  EXPECT_TRUE(first.Closed());
  EXPECT_TRUE(served(second)) << "the connection idle for less time stays";
  // With every connection in the middle of a request, none makes room: the
  // new client is told to come back, and not left waiting.
  ASSERT_TRUE(second.Send("GET /healthz HTTP/1.1\r\nHo"));
  ASSERT_TRUE(third.Send("GET /healthz HTTP/1.1\r\nHo"));
  // Gives the listener time to read both fragments; until then the two connections would still
  // look idle and one of them could be dropped for the newcomer.
  std::this_thread::sleep_for(100ms);
  RawConnection fourth(port);
  // The fourth client sends nothing: the refusal comes from connecting alone.
  const std::string refused = fourth.ReadAll(2s);
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(fourth.Closed());
  EXPECT_TRUE((*capped)->Shutdown(10s));
}

TEST_F(Wire, ShutdownClosesIdleAndHalfSentConnectionsWithinItsLimit) {
  RawConnection idle(port_);
  idle.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(statusLine(idle.ReadUntil("\"1.0.4\"}\n", 5s)), "HTTP/1.1 200 OK");
  RawConnection halfSent(port_);
  halfSent.Send("GET /healthz HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener_->Shutdown(30s));
  // Above the five seconds that an unfinished header is given, and far below the 30 allowed to
  // Shutdown, so a half-sent request cannot hold the shutdown for its full time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  idle.ReadAll(1s);
  EXPECT_TRUE(idle.Closed());
  listener_.reset();
}

TEST_F(Wire, ANetworkThreadThatDiesIsReported) {
  EXPECT_FALSE(listener_->Failure());
  // The route is added while the listener runs. Its handler throws an int, which no handler for
  // std::exception would catch, and Exec::Inline keeps it on the network thread instead of a
  // worker.
  server_->Table().outer.Handle(
      "GET /test/die", [](const http::Request&, http::Response&) { throw 42; }, http::Exec::Inline);
  RawConnection c(port_);
  c.Send("GET /test/die HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd p{listener_->FailureFD(), POLLIN, 0};
  // The descriptor turns readable once the failure is recorded, so an owner can wait for it in
  // poll() along with others. The assertion on Failure() then guards the dereference of the
  // message.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_TRUE(listener_->Failure());
  EXPECT_TRUE(listener_->Failure()->message.starts_with("el servidor HTTP dejó de atender: ")) << listener_->Failure()->message;
}

}  // namespace
}  // namespace tivel::testing
