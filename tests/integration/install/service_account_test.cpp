// The service as its own unprivileged account runs it: the data directory
// belongs to the account, the media root is only readable, and the rest of
// the system is read-only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "sandbox.hpp"
#include "support/child.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";

// Every entry below `dir` with its size and modification time, to see that
// nothing was added or changed.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  return out;
}

// The real uid of process `pid`, from /proc; -1 when it is gone.
long uidOf(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long uid = -1;
  while (status >> key) {
    if (key == "Uid:") {
      status >> uid;
      break;
    }
    status.ignore(4096, '\n');
  }
  return uid;
}

TEST(ServiceAccount, ServesAndEncodesWithAReadOnlyMediaRootWritingOnlyItsDataDirectory) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0711));
  const ServiceAccount account;
  const fs::path media = dir / "media", data = dir / "data", log = dir / "serve.log";
  MakeClip(media / "Serie" / "01.mp4", 6, 440);
  MakeClip(media / "Serie" / "02.mp4", 6, 660);
  MakeReadOnly(media);
  // What the package's installation prepares: an empty private directory
  // that belongs to the account.
  fs::create_directory(data);
  fs::permissions(data, fs::perms(0700));
  account.Own(data);
  const int port = FreePort();

  const auto init = RunProcess(account.Run({TIVEL_BINARY, "-data", data.string(), "-port", std::to_string(port),
                                            "-media-root", media.string(), "init"}),
                               std::string(kPassword) + "\n");
  ASSERT_EQ(init.exitCode, 0) << init.err;
  const auto mediaBefore = snapshot(media);

  bool confined = false;
  Child serve(ReadOnlySystem(data, account.Run({TIVEL_BINARY, "-data", data.string(), "serve"}), confined),
              log.string(), {"TIVEL_LISTEN_HOST=127.0.0.1", "HOME=" + data.string()});
  if (!confined) std::cout << "note: no mount namespace here; the system stays writable for this run\n";
  ASSERT_TRUE(WaitFor([&] { return Fetch(port, {.path = "/healthz"}).status == 200; }, 30s)) << ReadFile(log);

  AdminSession admin(port, "admin", kPassword);
  ASSERT_TRUE(admin.ok) << admin.error;
  // Browsing the media root reads it (and probes the videos) as the account.
  const auto expanded = admin.Post("/api/files/expand", nlohmann::json{{"paths", {(media / "Serie").string()}}}.dump());
  ASSERT_EQ(expanded.status, 200) << expanded.body;
  std::vector<std::string> videos;
  const auto found = nlohmann::json::parse(expanded.body);
  for (const auto& v : found["videos"]) videos.push_back(v["path"]);
  ASSERT_EQ(videos.size(), 2u) << expanded.body;

  const std::int64_t id = admin.StartChannel("Serie", videos);
  ASSERT_GT(id, 0) << admin.error;
  const std::string streams = "/streams/" + std::to_string(id) + "/";
  std::string segment;
  long encoderUid = -1;
  std::string channels;
  ASSERT_TRUE(WaitFor(
      [&] {
        channels = admin.Get("/api/channels").body;
        const auto list = nlohmann::json::parse(channels);
        if (list.empty() || list[0]["runtime"]["pid"] == 0) return false;
        encoderUid = uidOf(list[0]["runtime"]["pid"].get<long>());
        if (encoderUid < 0) return false;
        const auto playlist = Fetch(port, {.path = streams + "index.m3u8"});
        const auto at = playlist.body.find("segment-");
        if (playlist.status != 200 || at == std::string::npos) return false;
        segment = playlist.body.substr(at, playlist.body.find('\n', at) - at);
        return true;
      },
      40s))
      << channels << ReadFile(log);
  EXPECT_EQ(encoderUid, static_cast<long>(account.Uid())) << "the encoder runs as the account too";
  const auto seg = Fetch(port, {.path = streams + segment});
  EXPECT_EQ(seg.status, 200);
  EXPECT_EQ(seg.Header("Content-Type"), "video/mp2t");
  EXPECT_GT(seg.body.size(), 1000u);

  // An archive is written into the data directory by the service itself.
  const auto backup = admin.Post("/api/backups");
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_TRUE(fs::exists(data / "backups" / nlohmann::json::parse(backup.body)["name"].get<std::string>()));

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(45s), 0) << ReadFile(log);

  EXPECT_EQ(snapshot(media), mediaBefore) << "the media root is read, never written";
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.Uid()) << e.path();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0077, 0u) << e.path() << " is private to the account";
    }
  }
}

}  // namespace
}  // namespace tivel::testing
