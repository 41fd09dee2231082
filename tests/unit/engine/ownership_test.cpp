#include "engine/ownership.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_install.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "sys/process.hpp"

namespace tivel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

TEST(FormatPIDs, DecimalIdsBetweenBrackets) {
  EXPECT_EQ(FormatPIDs({}), "[]");
  EXPECT_EQ(FormatPIDs({7}), "[7]");
  EXPECT_EQ(FormatPIDs({42, 57}), "[42 57]");
}

// A process table laid out on disk, so every rule of the scan can be shown
// with processes that would be hard to create for real.
class FakeProcTable : public ::testing::Test {
 protected:
  void addProcess(const std::string& name, const std::optional<std::string>& exe,
                  const std::optional<std::string>& cmdline) {
    fs::create_directories(tmp_ / name);
    if (exe) fs::create_symlink(*exe, tmp_ / name / "exe");
    if (cmdline) WriteFile(tmp_ / name / "cmdline", *cmdline);
  }
  static std::string args(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p + '\0';
    return s;
  }
  std::string root() const { return tmp_.path().string(); }
  TempDir tmp_;
};

TEST_F(FakeProcTable, FindsEncodersOfTheDirectoryInTextOrder) {
  const std::string enc = "/opt/tivel-247/bin/ffmpeg";
  const std::string dir7 = "/var/lib/tivel-247/streams/7";
  const std::string own = dir7 + "/index.m3u8";
  addProcess("999", enc, args({enc, "-i", "/m/a.mp4", own}));                  // owned
  addProcess("1000", enc + " (deleted)", args({enc, "-i", "/m/b.mp4", own}));  // replaced binary: owned
  addProcess("1001", "/usr/bin/ffmpeg", args({"ffmpeg", own}));               // another ffmpeg
  addProcess("1002", enc, args({enc, dir7 + "7/index.m3u8"}));                // channel 77
  addProcess("1003", enc, args({enc, own + "x"}));                            // prefix only
  addProcess("1004", enc, std::nullopt);                                      // unreadable command line
  addProcess("1005", std::nullopt, args({enc, own}));                         // unreadable exe
  addProcess("1006", enc + " (deleted) (deleted)", args({enc, own}));         // only one suffix comes off
  addProcess("1007", enc, args({own}));                                       // target as the only piece
  addProcess("self", enc, args({enc, own}));                                  // not a process id
  addProcess("12a", enc, args({enc, own}));                                   // not a process id

  EXPECT_EQ(ownedPIDs(dir7, enc, root()), (std::vector<int>{1000, 1007, 999}));
  EXPECT_EQ(ownedPIDs(dir7 + "/", enc, root()), (std::vector<int>{1000, 1007, 999}));
  EXPECT_TRUE(ownedPIDs("/var/lib/tivel-247/streams/17", enc, root()).empty());
  EXPECT_TRUE(ownedPIDs(dir7, "/usr/local/bin/ffmpeg", root()).empty());
}

TEST_F(FakeProcTable, UnreadableProcGivesNothing) {
  EXPECT_TRUE(ownedPIDs("/var/lib/tivel-247/streams/7", kEncoderPath, root() + "/missing").empty());
}

TEST(OwnedPIDsLive, FindsARunningEncoderByExecutableAndOutputPath) {
  TempDir tmp;
  const std::string encoder = testing::InstallFake(tmp / "bin", "ffmpeg");
  const std::string other = testing::InstallFake(tmp / "other", "ffmpeg");
  const std::string dir7 = (tmp / "data/streams/7").string();
  const std::string dir17 = (tmp / "data/streams/17").string();
  WriteFile(tmp / "hang.script", "hang\n");
  const std::string input = (tmp / "hang.script").string();

  auto own = sys::ChildProcess::Spawn(encoder, {"-i", input, dir7 + "/index.m3u8"}, {});
  auto foreign = sys::ChildProcess::Spawn(other, {"-i", input, dir7 + "/index.m3u8"}, {});
  ASSERT_TRUE(own && foreign);
  const int pid = (*own)->Pid();
  // The scan sees the process once it runs the encoder's executable.
  EXPECT_TRUE(testing::WaitFor([&] { return ownedPIDs(dir7, encoder) == std::vector<int>{pid}; }, 20s));
  EXPECT_TRUE(ownedPIDs(dir17, encoder).empty());
  // The foreign one may still be between spawn and exec under load.
  EXPECT_TRUE(testing::WaitFor([&] { return ownedPIDs(dir7, other) == std::vector<int>{(*foreign)->Pid()}; }, 20s));

  (*own)->Kill();
  (void)(*own)->Wait();
  EXPECT_TRUE(ownedPIDs(dir7, encoder).empty());
}

}  // namespace
}  // namespace tivel
