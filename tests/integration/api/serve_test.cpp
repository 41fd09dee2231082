// The serve command as a user runs it: the real executable, started and
// stopped with signals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client.hpp"
#include "engine/ownership.hpp"
#include "engine/stream_dir.hpp"
#include "api/service.hpp"
#include "store/store.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;

// Opening a store is not enough to serve: Serve, called in this process, has to return an error
// that starts with this text.
TEST(ServeCommand, RefusesToRunBeforeInit) {
  TempDir dir;
  auto store = Store::Open((dir / "data").string());
  ASSERT_TRUE(store);
  auto r = Serve(**store, (dir / "data").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("ejecute init primero: open ")) << r.error().message;
}

#ifdef TIVEL_BINARY

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// "YYYY/MM/DD HH:MM:SS TIVEL 1.0.4 HTTP :<port>; FFmpeg privado <encoder>".
bool isStartLine(const std::string& line, int port) {
  // In the pattern a 'd' stands for any digit and every other character for itself, so "2024/01/31
  // 09:05:00 " matches. Ranges are not checked: "99/99" would do for month and day.
  const std::string stamp = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return false;
  }
  // Compared whole, so nothing may follow the encoder's path on the line.
  return line.substr(stamp.size()) ==
         "TIVEL 1.0.4 HTTP :" + std::to_string(port) + "; FFmpeg privado /opt/tivel-247/bin/ffmpeg";
}

// One `tivel serve` process; killed and reaped when the object goes.
class ServeProcess : public Child {
 public:
  // `descriptors` > 0 runs the service under that hard and soft limit on
  // open files.
  ServeProcess(const std::string& data, const std::string& log, int descriptors = 0)
      : Child(descriptors > 0
                  ? std::vector<std::string>{"/bin/sh", "-c",
                                             "ulimit -n " + std::to_string(descriptors) +
                                                 " && exec \"$0\" -data \"$1\" serve",
                                             TIVEL_BINARY, data}
                  : std::vector<std::string>{TIVEL_BINARY, "-data", data, "serve"},
              log, {"TIVEL_LISTEN_HOST=127.0.0.1"}) {}
};

// Gives each test its own data directory, initialised by the real executable, with a port and a
// six-second clip. No service runs yet after SetUp: each test starts its own, some of them after
// changing the store first.
class ServeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "media");
    // Picked before init, which is told the port. ServeProcess passes none, so the service has to
    // find it in the data directory, and the requests below use the same number.
    port_ = FreePort();
    // The password goes in through standard input and must stay equal to the one that login()
    // sends. The paths stand between single quotes, so they must not contain one.
    const std::string cmd = "printf 'correct horse battery\\n' | " + std::string(TIVEL_BINARY) + " -data '" + data() +
                            "' -port " + std::to_string(port_) + " -media-root '" + (dir_ / "media").string() +
                            "' -admin admin init 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    clip_ = (dir_ / "media" / "clip.mp4").string();
    // At 25 frames a second, "-g 25" gives a key frame at least once a second. A channel in copy
    // mode does not re-encode, so its segments can only start cleanly where the clip has key
    // frames.
    const std::string gen =
        "/opt/tivel-247/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
        "-f lavfi -i sine=frequency=440 -t 6 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest '" +
        clip_ + "'";
    ASSERT_EQ(std::system(gen.c_str()), 0);
  }
  std::string data() const { return (dir_ / "data").string(); }
  std::string log() const { return (dir_ / "serve.log").string(); }
  // Fetch reports status 0 on a transport error, so this is simply false while nothing listens yet
  // and can be polled from the start.
  bool healthy() { return Fetch(port_, {.path = "/healthz"}).status == 200; }
  // Logs in with curl's eyes; the request headers of a session: the cookie
  // and the CSRF token (empty when the login fails).
  std::vector<std::string> login() {
    auto reply = Fetch(port_, {.method = "POST",
                               .path = "/api/login",
                               .headers = {"Content-Type: application/json"},
                               .body = R"({"username":"admin","password":"correct horse battery"})"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return {};
    // 78 characters are the 14 of "tivel_session=" and 64 of token, which leaves out the
    // attributes that follow. A token of another length needs another number here.
    return {"Cookie: " + reply.Header("Set-Cookie").substr(0, 78),
            "X-CSRF-Token: " + nlohmann::json::parse(reply.body)["csrf"].get<std::string>()};
  }
  // Creates the copy channel "Uno" of the fixture's clip and starts it
  // through the API as the panel would; its id, or 0 after a failure.
  std::int64_t createAndStart() {
    auto session = login();
    // login() returns either two entries or none, so the size tells a failed login before the
    // entries are used.
    if (session.size() != 2u) return 0;
    const std::vector<std::string> write = {session[0], session[1], "Content-Type: application/json"};
    auto created = Fetch(port_, {.method = "POST",
                                 .path = "/api/channels",
                                 .headers = write,
                                 .body = R"({"name":"Uno","mode":"copy","videos":[{"path":")" + clip_ + R"("}]})"});
    EXPECT_EQ(created.status, 200) << created.body;
    if (created.status != 200) return 0;
    const std::int64_t id = nlohmann::json::parse(created.body)["id"];
    auto started =
        Fetch(port_, {.method = "POST", .path = "/api/channels/" + std::to_string(id) + "/start", .headers = write});
    EXPECT_EQ(started.status, 200) << started.body;
    return started.status == 200 ? id : 0;
  }
  // Opens the store anew to read what was saved on disk. The tests call it once the service has
  // exited, and the channel's row must exist, since the result is dereferenced unchecked.
  std::int64_t desiredOf(std::int64_t id) {
    auto store = Store::Open(data());
    auto db = (*store)->Lock();
    return **db->QueryInt("SELECT desired FROM channels WHERE id=?", id);
  }

  TempDir dir_;
  int port_ = 0;
  std::string clip_;
};

TEST_F(ServeProcessTest, StopsOnSigtermKeepingDesiredChannelsForTheNextStart) {
  std::int64_t id = 0;
  {
    // The inner block makes sure that this process is gone before the second one starts on the
    // same data directory.
    ServeProcess serve(data(), log());
    ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(log());
    EXPECT_TRUE(isStartLine(firstLine(ReadFile(log())), port_)) << ReadFile(log());

    id = createAndStart();
    ASSERT_GT(id, 0);
    // The playlist shows that an encoder has really produced output, so the signal below reaches a
    // service with work in progress.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(StreamDir(data(), id) + "/index.m3u8"); }, 30s));

    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(40s), 0) << ReadFile(log());
  }
  // The lock file stays behind after a clean stop, so its presence alone does not mean that a
  // service is running.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "service.lock"));
  EXPECT_EQ(desiredOf(id), 1) << "a service stop leaves the desired flags alone";
  EXPECT_TRUE(ownedPIDs(StreamDir(data(), id)).empty()) << "no encoder outlives the service";

  // The next start resumes the channel before serving.
  ServeProcess again(data(), log());
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(StreamDir(data(), id) + "/index.m3u8"); }, 30s));
  ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s));
  // SIGINT this time: both signals must lead to the same orderly exit with code 0.
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(40s), 0) << ReadFile(log());
  EXPECT_TRUE(ownedPIDs(StreamDir(data(), id)).empty());
}

TEST_F(ServeProcessTest, AStopEndsContinuousStreamsWithTheEndOfTheirBody) {
  ServeProcess serve(data(), log());
  ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(log());
  const std::int64_t id = createAndStart();
  ASSERT_GT(id, 0);
  const std::string stream = "/streams/" + std::to_string(id);
  // Asked over HTTP rather than looked up on disk, so the service is known to be publishing the
  // channel before the readers attach.
  ASSERT_TRUE(WaitFor([&] { return Fetch(port_, {.path = stream + "/index.m3u8"}).status == 200; }, 30s));

  // Readers that read at their pace: each holds part of a segment in
  // flight when the service is told to stop.
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<RawConnection>(port_);
    // Set before the request is sent, so that little of the stream can pile up on the client's
    // side and the server is left holding the rest.
    int small = 4096;
    ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c->Send("GET " + stream + "/live.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Whatever part of the body arrives along with the header is dropped here. That does no harm,
    // as only the end of the stream is checked later.
    ASSERT_NE(c->ReadUntil("\r\n\r\n", 10s).find("200 OK"), std::string::npos);
    readers.push_back(std::move(c));
  }
  serve.Signal(SIGTERM);
  // The readers are drained one after another, so the later ones stand still while the first is
  // read. The service has to keep all three connections going during its stop.
  for (auto& c : readers) {
    const std::string rest = c->ReadAll(20s);
    EXPECT_TRUE(c->Closed());
    // The first "\r\n" closes the last data chunk, "0\r\n" is the chunk of size zero and the final
    // "\r\n" ends the body. A connection that was merely cut would lack them.
    EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << "no end of body after " << rest.size() << " bytes";
  }
  EXPECT_EQ(serve.Wait(40s), 0) << ReadFile(log());
}

TEST_F(ServeProcessTest, FailsWhenThePortIsTakenAfterStoppingItsChannels) {
  // A desired channel that the service starts before it tries to listen.
  std::int64_t id = 0;
  {
    auto store = Store::Open(data());
    Channel c;
    c.Name = "Dos";
    c.Videos.push_back(Video{.Path = clip_, .Duration = 6});
    ASSERT_TRUE((*store)->SaveChannel(c));
    // Read after the save, since a new channel has no id before it.
    id = c.ID;
    auto db = (*store)->Lock();
    // Set directly in the database, because no service is running that could take a start request.
    ASSERT_TRUE(db->Run("UPDATE channels SET desired=1 WHERE id=?", id));
  }
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  // Holding the very address and port that the service wants makes its own bind fail. The socket
  // stays open until the process has exited.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  ServeProcess serve(data(), log());
  EXPECT_EQ(serve.Wait(40s), 1);
  ::close(taken);
  EXPECT_NE(ReadFile(log()).find("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use"),
            std::string::npos)
      << ReadFile(log());
  EXPECT_EQ(desiredOf(id), 1);
  // The channel was started before the failed bind, so the error path has to stop its encoder as
  // well.
  EXPECT_TRUE(ownedPIDs(StreamDir(data(), id)).empty());
}

TEST_F(ServeProcessTest, EncodersDieWithAKilledServiceAndARestartResumesTheChannels) {
  // A long clip, so that the channel stays LIVE between two checks.
  const std::string longClip = (dir_ / "media" / "long.mp4").string();
  const std::string gen =
      "/opt/tivel-247/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
      "-f lavfi -i sine=frequency=440 -t 40 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest '" +
      longClip + "'";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  std::vector<std::int64_t> ids;
  {
    auto store = Store::Open(data());
    Settings settings = (*store)->GetSettings();
    settings.CheckInterval = 2;
    settings.StallSeconds = 20;
    // Saved before the first start, so both the killed service and its successor run with these
    // values.
    ASSERT_TRUE((*store)->SaveSettings(settings));
    for (const char* name : {"Uno", "Dos"}) {
      Channel c;
      c.Name = name;
      c.Videos.push_back(Video{.Path = longClip, .Duration = 40});
      ASSERT_TRUE((*store)->SaveChannel(c));
      // Taken after SaveChannel and gone at the end of each turn, so the lock is not held across
      // the next save.
      auto db = (*store)->Lock();
      ASSERT_TRUE(db->Run("UPDATE channels SET desired=1 WHERE id=?", c.ID));
      ids.push_back(c.ID);
    }
  }
  std::vector<int> old;
  {
    ServeProcess first(data(), log());
    ASSERT_TRUE(WaitFor([&] {
      // Every poll starts from an empty list, otherwise encoders that have ended since the last
      // one would be counted too. The wait is over when the total reaches two, one for each
      // channel.
      old.clear();
      for (auto id : ids) {
        auto pids = ownedPIDs(StreamDir(data(), id));
        old.insert(old.end(), pids.begin(), pids.end());
      }
      return old.size() == ids.size();
    }, 30s)) << ReadFile(log());
    first.Signal(SIGKILL);  // as the kernel's OOM killer or a crash would end it
    // Wait gives a death by signal as 128 plus its number, here 128 + 9 = 137. This also confirms
    // that the service had no chance to clean up.
    ASSERT_EQ(first.Wait(10s), 128 + SIGKILL);
  }
  // Its encoders die with it, not left writing until the end of their
  // files; a service manager restarts at once.
  const auto ended = [](int pid) {
    // A dead process that its parent has not reaped keeps its /proc entry, but its cmdline reads
    // as empty. Looking at the directory alone would take such a zombie for a living encoder.
    return !std::filesystem::exists("/proc/" + std::to_string(pid)) ||
           ReadFile("/proc/" + std::to_string(pid) + "/cmdline").empty();
  };
  for (int pid : old) EXPECT_TRUE(WaitFor([&] { return ended(pid); }, 5s)) << "encoder " << pid << " outlived kill -9";
  ServeProcess again(data(), log());
  ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(log());
  const auto session = login();
  ASSERT_EQ(session.size(), 2u);
  const std::string cookie = session[0];
  auto states = [&] {
    std::map<std::int64_t, std::string> out;
    auto list = Fetch(port_, {.path = "/api/channels", .headers = {cookie}});
    // An empty map on a failed request makes the wait below try again instead of parsing an error
    // body.
    if (list.status != 200) return out;
    for (const auto& c : nlohmann::json::parse(list.body)) out[c["id"]] = c["runtime"]["state"];
    return out;
  };
  EXPECT_TRUE(WaitFor([&] {
    auto now = states();
    // Both channels must be LIVE in the same answer. A channel missing from it gets an empty
    // string from now[id], which does not match either.
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return now[id] == "LIVE"; });
  }, 40s)) << ::testing::PrintToString(states());
  for (int pid : old) EXPECT_TRUE(ended(pid)) << "old encoder " << pid << " survived";
  for (auto id : ids) {
    // One encoder each (between the run that fills a new playlist and the
    // paced one that follows there is none for a moment).
    std::vector<int> now;
    // The assignment inside the condition keeps the last list for the check that follows, and the
    // assertion on its size makes now[0] valid.
    ASSERT_TRUE(WaitFor([&] { return (now = ownedPIDs(StreamDir(data(), id))).size() == 1; }, 10s)) << now.size();
    // A new process must be at work, not one taken over from the killed service.
    EXPECT_EQ(std::find(old.begin(), old.end(), now[0]), old.end());
  }
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(40s), 0) << ReadFile(log());
}

TEST_F(ServeProcessTest, AFloodUnderALowDescriptorLimitLeavesTheServiceAnsweringAndStoppable) {
  // 64 descriptors have to cover everything the service opens, against the 300 connections made
  // below.
  ServeProcess serve(data(), log(), 64);
  ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(log());
  // Far more clients than descriptors, each sending half a header and
  // holding on.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<RawConnection>(port_));
    // The result is ignored on purpose: a connection may already have been refused or closed, and
    // what counts is how the service does afterwards.
    flood.back()->Send("GET /healthz HTTP/1.1\r\nHo");
  }
  std::this_thread::sleep_for(6s);  // the first ones meet their header deadline
  // Destroying the objects closes all the remaining client sockets at once, which lets the service
  // get its descriptors back.
  flood.clear();
  EXPECT_TRUE(WaitFor([&] { return healthy(); }, 20s)) << ReadFile(log());
  // And it stays so.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(healthy()) << i;
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(40s), 0) << ReadFile(log());
}

// The descriptor number, in process `pid`, of the socket listening on
// 127.0.0.1:`port`; -1 when not found.
int listeningDescriptor(pid_t pid, int port) {
  // Works in two steps: the kernel's TCP table gives the inode of the listening socket, then the
  // links under /proc/<pid>/fd show which descriptor refers to that inode.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, addr, remote, state, queues, timer, retr, uid, timeout, node;
    in >> slot >> addr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    // State 0A is LISTEN. Accepted connections share the same local address and port, so without
    // this test one of them could be picked. The table's heading line matches neither value.
    if (addr == local && state == "0A") inode = node;
  }
  if (inode.empty()) return -1;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    // A descriptor that closes during the walk, or whose link cannot be read, yields an empty path
    // and is passed over instead of throwing.
    if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]")
      return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(ServeProcessTest, ExitsWithAnErrorWhenItsListenerStopsServing) {
  ServeProcess serve(data(), log());
  ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(log());
  // Break the service's listening socket from outside: a copy of its
  // descriptor, shut down; accept() in the service then fails for good.
  const int target = listeningDescriptor(serve.Pid(), port_);
  ASSERT_GE(target, 0);
  // The process has not been waited for yet, so its number cannot have passed to another one.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, serve.Pid(), 0));
  ASSERT_GE(pidfd, 0);
  // The copy refers to the same socket as the service's descriptor, so shutting it down takes
  // effect there too. Merely closing the copy would only drop this process's reference.
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
  ASSERT_GE(copy, 0) << std::strerror(errno);
  ::shutdown(copy, SHUT_RDWR);
  ::close(copy);
  ::close(pidfd);
  // No signal is sent in this test: the service has to notice the broken listener and exit with 1
  // by itself.
  EXPECT_EQ(serve.Wait(40s), 1) << ReadFile(log());
  EXPECT_NE(ReadFile(log()).find("el servidor HTTP dejó de atender: accept tcp 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << ReadFile(log());
}

#endif  // TIVEL_BINARY

}  // namespace
}  // namespace tivel::testing
