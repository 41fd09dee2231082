// What a client may make the listener hold before it has shown who it is,
// and what the host may lack without the service going down: admission of
// logins, which take nothing before their bodies are read, the budget of bodies held, each
// address's share of connections, the heap after a burst, worker threads
// that come and go, threads the host refuses, and wakes that arrive while
// the listener is being torn down, and waits for a waking channel that
// take nothing from the API.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "engine/stream_dir.hpp"
#include "fake_install.hpp"
#include "fixture.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// A field of /proc/self/status ("RssAnon", "Threads") as a number: KiB for
// memory.
long selfStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

std::string loginJSON(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

std::string loginHeader(std::size_t length) {
  return "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A starter the host refuses while `refuse` is set, as pthread_create does
// at the task limit.
struct Starter {
  std::atomic<bool> refuse{false};
  std::atomic<int> refusals{0};
  ThreadStarter Get() {
    return [this](std::function<void()> body) {
      if (refuse) {
        ++refusals;
        throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
      }
      return std::thread(std::move(body));
    };
  }
};

class Admission : public HttpFixture {
 protected:
  HttpReply login(const std::string& password) {
    return Call({.method = "POST", .path = "/api/login", .body = loginJSON(kUser, password)});
  }
  // A second listener over the same server, with its own options.
  int another(const http::ListenOptions& options) {
    auto l = http::Listener::Start(*server_, options);
    EXPECT_TRUE(l) << l.error().message;
    if (!l) return 0;
    extra_ = std::move(*l);
    return extra_->Port();
  }
  void TearDown() override {
    if (extra_) {
      EXPECT_TRUE(extra_->Shutdown(10s));
    }
    extra_.reset();
    HttpFixture::TearDown();
  }

  std::unique_ptr<http::Listener> extra_;
};

TEST_F(Admission, LoginsWaitingForTheirBodiesHoldNoSlot) {
  const std::string body = loginJSON(kUser, "wrong password");
  // More logins than there are slots, their bodies not come yet.
  std::vector<std::unique_ptr<RawConnection>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(pending.back()->Send(loginHeader(body.size())));
  }
  std::this_thread::sleep_for(300ms);
  auto other = login(kPassword);
  EXPECT_EQ(other.status, 200) << other.body;
  // Their bodies come and they are answered as any attempt.
  for (auto& c : pending) {
    ASSERT_TRUE(c->Send(body));
    EXPECT_EQ(statusLine(c->ReadUntil("}\n", 10s)), "HTTP/1.1 401 Unauthorized");
  }
}

TEST_F(Admission, ALockedOutClientIsRefusedOnceItsBodyIsRead) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(login("wrong").status, 401) << i;
  const std::string body = loginJSON(kUser, kPassword);
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(loginHeader(body.size()) + body));
  const std::string reply = c.ReadUntil("}\n", 5s);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(bodyOf(reply), "{\"error\":\"Demasiados intentos; espere 15 minutos\"}\n");
}

// The right password from an address that never failed logs in at the
// first try, whatever many other addresses sent before it.
TEST_F(Admission, FloodsFromManyAddressesLockNoOtherAddressOut) {
  struct Case {
    std::string what;
    std::string body;        // what each flooding client sends
    std::string forwarded;   // its X-Forwarded-For, when it comes through the proxy
    int status;              // what each of them gets
  };
  const std::vector<Case> cases = {
      {"one-byte bodies from their own addresses", "x", "", 400},
      {"wrong passwords through the proxy", loginJSON(kUser, "wrong"), "10.", 401},
  };
  constexpr int kClients = 10005;  // past the attempt table's bound
  constexpr int kThreads = 4;      // no more at once than there are slots
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    std::atomic<int> unexpected{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::unique_ptr<RawConnection> conn;
        for (int i = t; i < kClients; i += kThreads) {
          const std::string a = std::to_string(round) + "." + std::to_string(i / 250) + "." +
                                std::to_string(i % 250 + 1);
          std::string request = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
          if (c.forwarded.empty()) {
            conn = std::make_unique<RawConnection>(port_, RawOptions{.source = "127." + a});
            request += "Connection: close\r\n";
          } else {
            if (!conn) conn = std::make_unique<RawConnection>(port_);
            request += "X-Forwarded-For: " + c.forwarded + a + "\r\n";
          }
          request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
          if (!conn->Send(request) ||
              statusLine(conn->ReadUntil("}\n", 10s)) != "HTTP/1.1 " + std::to_string(c.status) +
                                                              (c.status == 400 ? " Bad Request" : " Unauthorized")) {
            ++unexpected;
            conn.reset();
          }
        }
      });
    }
    threads.clear();
    EXPECT_EQ(unexpected.load(), 0);
    auto fresh = Call({.method = "POST",
                       .path = "/api/login",
                       .headers = {"X-Forwarded-For: 192.0.2." + std::to_string(round)},
                       .body = loginJSON(kUser, kPassword)});
    EXPECT_EQ(fresh.status, 200) << fresh.body;
  }
}

// Behind the proxy every connection comes from loopback: each client is
// counted by the address the proxy names. A connection from elsewhere is
// counted by its own address, whatever it claims.
TEST_F(Admission, ForwardedForNamesTheClientOnlyFromATrustedProxy) {
  Session admin = Login();
  auto settings = nlohmann::json::parse(Authed(admin, "GET", "/api/settings").body);
  settings["trusted_proxies"] = "127.0.0.1, ::1";
  settings.erase("tmdb_key");
  ASSERT_EQ(Authed(admin, "PUT", "/api/settings", settings.dump()).status, 200);

  auto attempt = [&](const std::string& source, const std::string& forwarded, const std::string& password) {
    RawConnection c(port_, {.source = source});
    const std::string body = loginJSON(kUser, password);
    c.Send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Forwarded-For: " +
           forwarded + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return statusLine(c.ReadUntil("}\n", 10s));
  };
  const std::string ok = "HTTP/1.1 200 OK", wrong = "HTTP/1.1 401 Unauthorized",
                    locked = "HTTP/1.1 429 Too Many Requests";
  // Through the proxy: one guessing visitor is locked out alone, even when
  // it sends a header of its own, which the proxy puts before the real one.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(attempt("127.0.0.1", "203.0.113.9", "wrong"), wrong) << i;
  EXPECT_EQ(attempt("127.0.0.1", "203.0.113.9", kPassword), locked);
  EXPECT_EQ(attempt("127.0.0.1", "198.51.100.1, 203.0.113.9", kPassword), locked);
  EXPECT_EQ(attempt("127.0.0.1", "198.51.100.7", kPassword), ok);
  // Directly from an address that is no proxy: a new claimed client on
  // every request does not escape the count.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(attempt("127.0.0.5", "198.51.100." + std::to_string(i), "wrong"), wrong) << i;
  EXPECT_EQ(attempt("127.0.0.5", "198.51.100.99", kPassword), locked);
  EXPECT_EQ(attempt("127.0.0.6", "198.51.100.99", kPassword), ok);
}

TEST_F(Admission, ALoginBodyThatDoesNotComeWithinFiveSecondsGivesItsSlotBack) {
  RawConnection slow(port_);
  ASSERT_TRUE(slow.Send(loginHeader(60) + "{\"user"));
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = slow.ReadAll(15s);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(login(kPassword).status, 200);
}

TEST_F(Admission, BodiesTooLargeForALoginAreNoAttempts) {
  const std::string tooLarge = "{\"error\":\"JSON inválido: http: request body too large\"}\n";
  // Announced, read in full, and chunked past the limit: ten of them, more
  // than the eight attempts an address has.
  const std::string padded = loginJSON(kUser, "wrong") + std::string(5000, ' ');
  const std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
  const std::string requests[] = {
      loginHeader(3 * 1024 * 1024),
      loginHeader(padded.size()) + padded,
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunk + chunk,
  };
  for (int i = 0; i < 10; ++i) {
    RawConnection c(port_);
    ASSERT_TRUE(c.Send(requests[i % 3]));
    const std::string reply = c.ReadAll(10s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << i;
    EXPECT_EQ(bodyOf(reply), tooLarge) << i;
  }
  EXPECT_EQ(login(kPassword).status, 200) << "none of them counted against the address";
}

TEST_F(Admission, BodiesPastTheBudgetOfAllConnectionsAre503) {
  Session s = Login();
  const std::string header = "PUT /api/settings HTTP/1.1\r\nHost: x\r\nCookie: " + s.cookie + "\r\nX-CSRF-Token: " +
                             s.csrf + "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(http::kMaxJSONBody) + "\r\n\r\n";
  // Bodies within their route's limit, announced and never sent: together
  // they fill the budget.
  constexpr std::size_t kFit = http::kBodyBudget / http::kMaxJSONBody;
  std::vector<std::unique_ptr<RawConnection>> holding;
  for (std::size_t i = 0; i < kFit; ++i) {
    holding.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(holding.back()->Send(header));
  }
  std::this_thread::sleep_for(1s);  // each passes the session guard first
  RawConnection over(port_);
  ASSERT_TRUE(over.Send(header));
  const std::string reply = over.ReadAll(5s);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(reply.find("Retry-After: 5\r\n"), std::string::npos);
  EXPECT_TRUE(over.Closed());
  for (auto& c : holding) EXPECT_TRUE(c->ReadAll(20ms).empty()) << "they wait for their bodies";
  // Their room comes back with them.
  holding.clear();
  EXPECT_TRUE(WaitFor([&] { return Authed(s, "PUT", "/api/settings", "x").status == 400; }, 10s));
}

TEST_F(Admission, OneAddressHoldsOnlyItsShareOfTheConnections) {
  const int port = another({.host = "127.0.0.1", .port = 0, .maxConnections = 100, .maxPerAddress = 2});
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](RawConnection& c) {
    return c.Send(get) && statusLine(c.ReadUntil("\"1.0.4\"}\n", 5s)) == "HTTP/1.1 200 OK";
  };
  auto first = std::make_unique<RawConnection>(port);
  RawConnection second(port);
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(second));
  RawConnection third(port);
  const std::string refused = third.ReadAll(5s);
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(third.Closed());
  // Another address is served meanwhile.
  RawConnection other(port, {.source = "127.0.0.2"});
  ASSERT_GE(other.Fd(), 0);
  EXPECT_TRUE(served(other));
  // A connection that ends frees its place.
  first.reset();
  EXPECT_TRUE(WaitFor(
      [&] {
        RawConnection again(port);
        return served(again);
      },
      5s));
}

TEST_F(Admission, TheHeapIsGivenBackAfterEachBurstOfBodies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps freed memory on purpose";
#endif
  Session s = Login();
  const std::string header = "PUT /api/settings HTTP/1.1\r\nHost: x\r\nCookie: " + s.cookie + "\r\nX-CSRF-Token: " +
                             s.csrf + "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(http::kMaxJSONBody) + "\r\n\r\n";
  const std::string most(http::kMaxJSONBody - 1, ' ');
  const long before = selfStatus("RssAnon");
  // The second burst is the one that stayed: the first large block freed
  // used to move the next ones into the heap.
  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 30; ++i) {
      clients.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(clients.back()->Send(header + most));
    }
    EXPECT_TRUE(WaitFor([&] { return selfStatus("RssAnon") - before > 40 * 1024; }, 10s))
        << "the bodies are held while they come: " << selfStatus("RssAnon") - before << " KiB";
    clients.clear();
    EXPECT_TRUE(WaitFor([&] { return selfStatus("RssAnon") - before < 16 * 1024; }, 10s))
        << "burst " << burst << ": the heap kept " << selfStatus("RssAnon") - before << " KiB";
  }
}

TEST_F(Admission, WorkerThreadsEndOnceTheBurstIsOver) {
  const int port = another({.host = "127.0.0.1", .port = 0, .workerIdle = 200ms});
  constexpr int kBurst = 24;
  std::latch all(kBurst);
  server_->Table().outer.Handle("GET /test/together", [&](const http::Request&, http::Response& res) {
    all.arrive_and_wait();  // each holds a worker until all have one
    res.Write("ok\n");
  });
  const long before = selfStatus("Threads");
  std::vector<HttpCall> calls(kBurst, HttpCall{.path = "/test/together", .timeoutMs = 20000});
  for (const auto& r : FetchAll(port, calls)) EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(WaitFor([&] { return selfStatus("Threads") <= before; }, 10s))
      << before << " threads before the burst, " << selfStatus("Threads") << " after it";
}

TEST_F(Admission, ThreadsTheHostRefusesAreRetriedAndNeverEndTheService) {
  Starter starter;
  starter.refuse = true;
  // The first network thread comes once the host gives one.
  std::thread relent([&] {
    std::this_thread::sleep_for(300ms);
    starter.refuse = false;
  });
  const int port = another(
      {.host = "127.0.0.1", .port = 0, .threads = 2, .startThread = starter.Get(), .workerIdle = 100ms});
  relent.join();
  EXPECT_GE(starter.refusals.load(), 2);
  ASSERT_EQ(Call({.path = "/healthz"}).status, 200);
  ASSERT_EQ(Fetch(port, {.path = "/healthz"}).status, 200);

  // No worker thread to be had: what needs one is answered 503 and the
  // client may come back; what runs on the network thread is served.
  starter.refuse = true;
  std::this_thread::sleep_for(500ms);  // the workers of the request above end
  auto refused = Fetch(port, {.path = "/healthz"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_EQ(Fetch(port, {.path = "/"}).status, 200);
  starter.refuse = false;
  EXPECT_TRUE(WaitFor([&] { return Fetch(port, {.path = "/healthz"}).status == 200; }, 10s));
  EXPECT_FALSE(extra_->Failure());
}

// A body that waits for ever and hands its wake to whoever asks: the live
// feeds' watcher, which calls it from its own thread at any time.
struct Parked final : http::BodySource {
  struct Slot {
    std::mutex mu;
    std::function<void()> wake;
  };
  explicit Parked(std::shared_ptr<Slot> slot) : slot(std::move(slot)) {}
  Piece Next(std::function<void()> wake) override {
    std::lock_guard lock(slot->mu);
    slot->wake = std::move(wake);
    return {Piece::Kind::Wait};
  }
  std::shared_ptr<Slot> slot;
};

TEST_F(Admission, AWakeWhileTheListenerIsTornDownReachesNothing) {
  for (int round = 0; round < 20; ++round) {
    auto slot = std::make_shared<Parked::Slot>();
    auto listener = http::Listener::Start(*server_, {.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(listener);
    server_->Table().outer.Handle(
        "GET /test/parked" + std::to_string(round),
        [slot](const http::Request&, http::Response& res) { res.SetSource(std::make_unique<Parked>(slot)); },
        http::Exec::Inline);
    RawConnection c((*listener)->Port());
    ASSERT_TRUE(c.Send("GET /test/parked" + std::to_string(round) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(statusLine(c.ReadUntil("\r\n\r\n", 5s)), "HTTP/1.1 200 OK");
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        std::function<void()> wake;
        {
          std::lock_guard lock(slot->mu);
          wake = slot->wake;
        }
        if (wake) wake();
      }
    });
    // Torn down hard, with the reader still attached.
    listener->reset();
    done = true;
    watcher.join();
  }
  EXPECT_EQ(Call({.path = "/healthz"}).status, 200);
}


// An on-demand channel whose encoder never lists a segment: every request
// for its playlist waits the whole wake wait.
class WakingChannel : public HttpFixture {
 protected:
  EngineOptions Engine() override {
    std::filesystem::create_directories(dir_ / "bin");
    EngineOptions o;
    o.encoderPath = InstallFake(dir_ / "bin", "ffmpeg");
    o.probePath = "/bin/false";
    return o;
  }
  // On-demand channel 3, asleep: its one file would hang the encoder.
  void StartSleepingChannel() {
    const std::string clip = Media() + "/clip.mp4";
    WriteFile(clip, "hang\n");
    {
      auto db = store_->Lock();
      ASSERT_TRUE(db->Run("INSERT INTO channels(id,name,playout) VALUES(3,'Tres','on_demand')"));
      ASSERT_TRUE(db->Run("INSERT INTO videos(channel_id,path,duration,position) VALUES(3,?,60,0)", clip));
    }
    ASSERT_TRUE(server_->manager.Start(3));
  }
};

TEST_F(WakingChannel, ViewersWaitingForItTakeNoThreadFromTheAPI) {
  StartSleepingChannel();
  if (HasFatalFailure()) return;
  Session s = Login();

  // More waiting viewers than the API has threads.
  constexpr int kViewers = 70;
  std::vector<std::unique_ptr<RawConnection>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(viewers.back()->Send("GET /streams/3/index.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(500ms);  // they are all in their wait
  const auto asked = std::chrono::steady_clock::now();
  auto list = Authed(s, "GET", "/api/channels");
  // Long before any viewer's wait can end: the API did not queue behind
  // them (on a thread pool the waits filled, it answers only as they end).
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Call({.path = "/healthz"}).status, 200);
  // Nor do the viewers of a channel that plays: its playlist is there, and
  // is answered without queueing behind the waits.
  WriteFile(StreamDir(Data(), 5) + "/index.m3u8", "#EXTM3U\n#EXTINF:4,\nsegment-1.ts\n");
  const auto playing = Call({.path = "/streams/5/index.m3u8"});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(playing.status, 200);
  // The API answered while every viewer still waited for the channel.
  int answered = 0;
  for (auto& v : viewers) answered += v->ReadAll(1ms).empty() ? 0 : 1;
  EXPECT_EQ(answered, 0);
  // And the viewers are told to come back once the wait is over.
  const std::string reply = viewers.front()->ReadUntil("\n", 20s);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 503 Service Unavailable") << reply;
  // Those who leave end their waits, and those still queued never start.
  viewers.clear();
  EXPECT_TRUE(listener_->Shutdown(10s));
  listener_.reset();
}

// Where each request runs: a playlist request goes to the waiting pool only
// when its channel runs on demand and has no playlist yet; every other one
// is answered at once on the network thread.
TEST_F(WakingChannel, OnlyAPlaylistThatMayHaveToWaitForItsChannelGoesToTheWaitingPool) {
  StartSleepingChannel();
  if (HasFatalFailure()) return;
  const std::string playlist = "#EXTM3U\n#EXTINF:4,\nsegment-1.ts\n";
  WriteFile(StreamDir(Data(), 7) + "/index.m3u8", playlist);
  struct Case {
    const char* path;
    http::Exec exec;
  };
  const Case kCases[] = {
      {"/streams/3/index.m3u8", http::Exec::Wait},    // on demand, no playlist yet
      {"/streams/7/index.m3u8", http::Exec::Inline},  // playing
      {"/streams/8/index.m3u8", http::Exec::Inline},  // no such channel: 404 at once
      {"/streams/0/index.m3u8", http::Exec::Inline},
      {"/streams/3/segment-1.ts", http::Exec::Inline},
      {"/healthz", http::Exec::Pool},
  };
  for (const auto& c : kCases) {
    auto req = http::Request::Make("GET", c.path);
    EXPECT_EQ(server_->ExecFor(req), c.exec) << c.path;
    EXPECT_EQ(req.Runs(), c.exec) << c.path;
  }
  // Once the woken encoder has listed a segment, nothing is left to wait for.
  WriteFile(StreamDir(Data(), 3) + "/index.m3u8", playlist);
  auto awake = http::Request::Make("GET", "/streams/3/index.m3u8");
  EXPECT_EQ(server_->ExecFor(awake), http::Exec::Inline);
  EXPECT_EQ(Call({.path = "/streams/3/index.m3u8"}).body, playlist);
  // A request dispatched in process may wait, as before.
  EXPECT_EQ(http::Request::Make("GET", "/streams/3/index.m3u8").Runs(), http::Exec::Pool);
}

}  // namespace
}  // namespace tivel::testing
