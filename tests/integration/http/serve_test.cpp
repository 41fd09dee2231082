// The serve command as a user runs it: the real executable, started and
// stopped with signals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "client.hpp"
#include "engine/ownership.hpp"
#include "http/service.hpp"
#include "store/store.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;

// Opening the store succeeds on a fresh directory, so the refusal has to come from Serve itself.
// Only the start of the message is compared, because what follows "open " depends on the path and
// the system error.
TEST(ServeCommand, RefusesToRunBeforeInit) {
  TempDir dir;
  auto store = Store::Open((dir / "data").string());
  ASSERT_TRUE(store);
  auto r = Serve(**store, (dir / "data").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("ejecute init primero: open ")) << r.error().message;
}

#ifdef TIVEL_BINARY

// Without a newline find gives npos and the whole text comes back, so an empty or half-written log
// yields a plain mismatch later instead of an exception.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// "YYYY/MM/DD HH:MM:SS TIVEL 1.0.4 HTTP :<port>; FFmpeg privado <encoder>".
bool isStartLine(const std::string& line, int port) {
  // In this pattern 'd' accepts any digit and every other character must match itself. It is 20
  // characters long with its trailing space, so the text compared below starts right at "TIVEL".
  // Ranges are not checked: "9999/99/99 99:99:99 " passes too.
  const std::string stamp = "dddd/dd/dd dd:dd:dd ";
  // Keeps line[i] and substr within bounds for short lines.
  if (line.size() < stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return false;
  }
  return line.substr(stamp.size()) ==
         "TIVEL 1.0.4 HTTP :" + std::to_string(port) + "; FFmpeg privado /opt/tivel-247/bin/ffmpeg";
}

// One `tivel serve` process; killed and reaped when the object goes.
class ServeProcess : public Child {
 public:
  // No port is passed: the service takes it from what init stored under the data directory.
  ServeProcess(const std::string& data, const std::string& log)
      : Child({TIVEL_BINARY, "-data", data, "serve"}, log, {"TIVEL_LISTEN_HOST=127.0.0.1"}) {}
};

// Gives each test its own initialised data directory, port and clip, but starts no service, so a
// test can first prepare the store or occupy the port.
class ServeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "media");
    port_ = FreePort();
    // A pipeline returns the status of its last command, so the assertion below checks init and
    // not printf. The password piped in is the one the login sends later.
    const std::string cmd = "printf 'correct horse battery\\n' | " + std::string(TIVEL_BINARY) + " -data '" + data() +
                            "' -port " + std::to_string(port_) + " -media-root '" + (dir_ / "media").string() +
                            "' -admin admin init 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    clip_ = (dir_ / "media" / "clip.mp4").string();
    // Six seconds at 25 frames make 150 frames, with a keyframe at least every 25, that is once a
    // second. Video that is not re-encoded can only be cut at keyframes.
    const std::string gen =
        "/opt/tivel-247/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
        "-f lavfi -i sine=frequency=440 -t 6 -c:v libx264 -preset ultrafast -g 25 -c:a aac -shortest '" +
        clip_ + "'";
    ASSERT_EQ(std::system(gen.c_str()), 0);
  }
  std::string data() const { return (dir_ / "data").string(); }
  std::string log() const { return (dir_ / "serve.log").string(); }
  // A refused connection gives status 0, so polling this while the service is still starting just
  // yields false.
  bool healthy() { return Fetch(port_, {.path = "/healthz"}).status == 200; }
  // Reads the flag from the database directly, so it works with no service running. The id must
  // belong to a saved channel.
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
  // Declared outside the block because the checks after the first process has gone, and the second
  // start, still need it.
  std::int64_t id = 0;
  {
    // The block ends this process before the next one starts on the same port and data directory,
    // also when an assertion returns early.
    ServeProcess serve(data(), log());
    ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s)) << ReadFile(log());
    EXPECT_TRUE(isStartLine(firstLine(ReadFile(log())), port_)) << ReadFile(log());

    // Log in with curl's eyes: the cookie and the CSRF token.
    auto login = Fetch(port_, {.method = "POST",
                               .path = "/api/login",
                               .headers = {"Content-Type: application/json"},
                               .body = R"({"username":"admin","password":"correct horse battery"})"});
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string cookie = "Cookie: " + login.Header("Set-Cookie").substr(0, 78);
    const std::string csrf = "X-CSRF-Token: " + nlohmann::json::parse(login.body)["csrf"].get<std::string>();
    const std::vector<std::string> write = {cookie, csrf, "Content-Type: application/json"};
    auto created = Fetch(port_, {.method = "POST",
                                 .path = "/api/channels",
                                 .headers = write,
                                 .body = R"({"name":"Uno","mode":"copy","videos":[{"path":")" + clip_ + R"("}]})"});
    ASSERT_EQ(created.status, 200) << created.body;
    id = nlohmann::json::parse(created.body)["id"];
    auto started =
        Fetch(port_, {.method = "POST", .path = "/api/channels/" + std::to_string(id) + "/start", .headers = write});
    ASSERT_EQ(started.status, 200) << started.body;
    // Waits for the playlist so that the signal arrives while an encoder is really at work.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(StreamDir(data(), id) + "/index.m3u8"); }, 30s));

    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(40s), 0) << ReadFile(log());
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "service.lock"));
  EXPECT_EQ(desiredOf(id), 1) << "a service stop leaves the desired flags alone";
  EXPECT_TRUE(ownedPIDs(StreamDir(data(), id)).empty()) << "no encoder outlives the service";

  // The next start resumes the channel before serving.
  ServeProcess again(data(), log());
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(StreamDir(data(), id) + "/index.m3u8"); }, 30s));
  ASSERT_TRUE(WaitFor([&] { return healthy(); }, 30s));
  // The second run is stopped with the other signal and must end just as cleanly.
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(40s), 0) << ReadFile(log());
  EXPECT_TRUE(ownedPIDs(StreamDir(data(), id)).empty());
}

TEST_F(ServeProcessTest, FailsWhenThePortIsTakenAfterStoppingItsChannels) {
  // A desired channel that the service starts before it tries to listen.
  std::int64_t id = 0;
  {
    // The block closes this store before the service opens the same data directory.
    auto store = Store::Open(data());
    Channel c;
    c.Name = "Dos";
    c.Videos.push_back(Video{.Path = clip_, .Duration = 6});
    ASSERT_TRUE((*store)->SaveChannel(c));
    // SaveChannel fills in the ID of the channel it is given, so it is read only after saving.
    id = c.ID;
    auto db = (*store)->Lock();
    ASSERT_TRUE(db->Run("UPDATE channels SET desired=1 WHERE id=?", id));
  }
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux a listening socket makes a second bind to its address fail even with SO_REUSEADDR, so
  // the port has to be listened on, not just bound. It stays open until the service has exited.
  ASSERT_EQ(::listen(taken, 1), 0);

  ServeProcess serve(data(), log());
  EXPECT_EQ(serve.Wait(40s), 1);
  ::close(taken);
  EXPECT_NE(ReadFile(log()).find("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use"),
            std::string::npos)
      << ReadFile(log());
  EXPECT_EQ(desiredOf(id), 1);
  // The channel was started before the failed listen, so the failure path must also end its
  // encoder.
  EXPECT_TRUE(ownedPIDs(StreamDir(data(), id)).empty());
}

#endif  // TIVEL_BINARY

}  // namespace
}  // namespace tivel::testing
