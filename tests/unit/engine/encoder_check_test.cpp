// The encoder's own check: a working encoder passes, one that fails on its
// generated input is broken until it passes again, and a run that cannot
// finish proves nothing.
#include "engine/encoder_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_install.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(EncoderCheck, TellsABrokenEncoderAndItsMendingOnce) {
  testing::TempDir tmp;
  const std::string encoder = testing::InstallFake(tmp / "bin", "ffmpeg");
  EncoderCheck check(encoder, 0ms, 2s);
  const auto works = [&] {
    fs::remove(encoder);
    testing::InstallFake(tmp / "bin", "ffmpeg");
  };
  const auto breaks = [&](const std::string& script) {
    fs::remove(encoder);
    testing::WriteFile(encoder, script);
    fs::permissions(encoder, fs::perms::owner_all);
  };
  struct Step {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> problem;
    bool changed;
  };
  const std::vector<Step> steps = {
      {"a working encoder", [] {}, std::nullopt, false},
      {"one that fails", [&] { breaks("#!/bin/sh\necho 'libx264: not found' >&2\nexit 1\n"); },
       "codificador averiado: exit status 1: libx264: not found", true},
      {"still failing", [] {}, "codificador averiado: exit status 1: libx264: not found", false},
      // Too slow to finish within the limit: nothing is concluded.
      {"one that hangs", [&] { breaks("#!/bin/sh\nexec sleep 30\n"); },
       "codificador averiado: exit status 1: libx264: not found", false},
      {"mended", works, std::nullopt, true},
      {"gone altogether", [&] { fs::remove(encoder); },
       "codificador averiado: " + encoder + ": No such file or directory", true},
  };
  for (const auto& step : steps) {
    step.make();
    const auto verdict = check.Look({});
    EXPECT_EQ(verdict.problem, step.problem) << step.what;
    EXPECT_EQ(verdict.changed, step.changed) << step.what;
    EXPECT_EQ(check.Broken(), step.problem.has_value()) << step.what;
  }
}

// Many channels failing at once look once: a recent result is given again.
TEST(EncoderCheck, ARecentLookIsGivenAgain) {
  testing::TempDir tmp;
  const std::string encoder = (tmp / "ffmpeg").string();
  testing::WriteFile(encoder, "#!/bin/sh\nexit 3\n");
  fs::permissions(encoder, fs::perms::owner_all);
  EncoderCheck check(encoder, 1h);
  EXPECT_EQ(check.Look({}).problem, "codificador averiado: exit status 3");
  fs::remove(encoder);
  testing::InstallFake(tmp.path(), "ffmpeg");
  EXPECT_EQ(check.Look({}).problem, "codificador averiado: exit status 3");
}

}  // namespace
}  // namespace tivel
