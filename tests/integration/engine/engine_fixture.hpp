#pragma once
// A data directory with a store, a media root and a Manager whose encoder is
// the scriptable fake (or the real FFmpeg), plus helpers to look at what the
// engine did.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/manager.hpp"
#include "engine/stream_dir.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tivel::testing {

struct EventRow {
  std::string kind;
  std::string message;
  friend bool operator==(const EventRow&, const EventRow&) = default;
};
std::ostream& operator<<(std::ostream& os, const EventRow& e);

// Ids of the processes (zombies excluded) whose executable is `exe`.
std::vector<int> ProcessesRunning(const std::string& exe);
// Whether process `pid` has ended (a zombie counts as ended).
bool Gone(int pid);

class EngineFixture : public ::testing::Test {
 protected:
  // `encoder`: empty installs the fake as <tmp>/bin/ffmpeg.
  // `tweak` adjusts the engine's options after the fixture's defaults.
  void SetUpEngine(int checkInterval, int stallSeconds, std::string encoder = "",
                   const std::function<void(EngineOptions&)>& tweak = {});
  void TearDown() override;

  // Creates a channel whose playlist is `files` (paths relative to the media
  // root are made absolute); returns its id.
  std::int64_t AddChannel(const std::vector<std::string>& files, const std::string& mode = "copy");
  // Writes a fake media file (a script for the fake encoder) into the media
  // root and returns its absolute path.
  std::string Media(const std::string& name, const std::string& script);
  void ChangeSettings(const std::function<void(Settings&)>& change);

  std::vector<EventRow> Events(std::int64_t channel);
  std::vector<EventRow> EventsOf(std::int64_t channel, const std::string& kind);
  bool Desired(std::int64_t channel);
  // failures and bad of the playlist entries with `path`.
  std::pair<int, bool> VideoState(std::int64_t channel, const std::string& path);
  std::string StreamDirOf(std::int64_t channel) { return StreamDir(store_->Data(), channel); }
  bool WaitState(std::int64_t channel, ChannelState state, std::chrono::milliseconds timeout);

  TempDir tmp_;
  std::string data_;
  std::string media_;
  std::string encoder_;
  std::string prober_;  // with the fake encoder: a prober that answers nothing
  std::unique_ptr<Store> store_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace tivel::testing
