/*
 * Surrounds each test with a throwaway engine: a store, a media directory and a Manager driving
 * either a scripted or a caller-supplied encoder. SetUpEngine must succeed first, because the
 * other helpers use store_ and manager_ unchecked; only TearDown copes with a store that never
 * opened. Tests then change the world through the store and files, and observe it through database
 * rows, Manager snapshots and /proc.
 */
#include "engine_fixture.hpp"

#include "engine/ownership.hpp"
#include "fake_install.hpp"
#include "support/wait_for.hpp"
#include "sys/proc.hpp"

namespace tivel::testing {

using namespace std::chrono_literals;

std::ostream& operator<<(std::ostream& os, const EventRow& e) { return os << e.kind << ": " << e.message; }

// The command name in stat is parenthesised and may itself contain spaces or ')', so the state
// letter is looked up from the last ')'. In "42 (a) b) Z 1" it is two characters further on. An
// unreadable stat means the process no longer exists.
bool Gone(int pid) {
  auto stat = sys::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

std::vector<int> ProcessesRunning(const std::string& exe) {
  std::vector<int> pids;
  for (const auto& name : sys::ListSorted("/proc")) {
    // Entries such as "self" are not process ids and would make std::stoi throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto link = sys::ReadLink("/proc/" + name + "/exe");
    // Linux appends " (deleted)" to the link once the executable is unlinked, so a process
    // outliving its file still matches.
    if (!link || (*link != exe && *link != exe + " (deleted)")) continue;
    if (!Gone(std::stoi(name))) pids.push_back(std::stoi(name));
  }
  return pids;
}

void EngineFixture::SetUpEngine(int checkInterval, int stallSeconds, std::string encoder,
                                const std::function<void(EngineOptions&)>& tweak) {
  data_ = (tmp_ / "data").string();
  media_ = (tmp_ / "media").string();
  std::filesystem::create_directories(media_);
  auto store = Store::Open(data_);
  // A failed ASSERT returns from this function only; a caller must test HasFatalFailure() before
  // going on.
  ASSERT_TRUE(store.has_value()) << store.error().message;
  store_ = std::move(*store);
  // Saved before the Manager is constructed, so it starts with these values in the store.
  ChangeSettings([&](Settings& s) {
    s.CheckInterval = checkInterval;
    s.StallSeconds = stallSeconds;
  });
  const bool fake = encoder.empty();
  encoder_ = fake ? InstallFake(tmp_ / "bin", "ffmpeg") : encoder;
  EngineOptions options;
  options.encoderPath = encoder_;
  // A fake encoder plays scripts, not media: the prober says of every file
  // what a channel copies as it is (H.264 with stereo AAC). Its spans are the
  // configured ones, and this shared, busy test host never counts as
  // overloaded unless a test says so. A fault of the host is waited out in
  // a tenth of a second, not in seconds.
  if (fake) {
    prober_ = (tmp_ / "bin" / "ffprobe").string();
    WriteFile(prober_,
              "#!/bin/sh\n"
              "echo '{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"pix_fmt\":\"yuv420p\"},"
              "{\"codec_type\":\"audio\",\"codec_name\":\"aac\",\"profile\":\"LC\",\"sample_rate\":\"48000\","
              "\"channels\":2}]}'\n");
    std::filesystem::permissions(prober_, std::filesystem::perms(0755));
    options.probePath = prober_;
    options.floors = {std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(0)};
    options.hostBackoff = std::chrono::milliseconds(100);
    options.encoderCheckReuse = std::chrono::milliseconds(200);
  }
  options.hostLoad = [] { return 0.0; };
  // Runs last so that a test can override any default above, including the host load; the check
  // skips an empty function, which would throw when called.
  if (tweak) tweak(options);
  manager_ = std::make_unique<Manager>(*store_, media_, std::move(options));
}

void EngineFixture::TearDown() {
  manager_.reset();  // shuts every channel down
  if (!store_) return;
  // No encoder of ours may survive the manager.
  const bool fake = encoder_.starts_with(tmp_.path().string());
  // Matching by executable alone works only for the copy under tmp_; a system-wide encoder may
  // also be running for someone else, so it is checked per stream directory below.
  if (fake) {
    EXPECT_TRUE(WaitFor([&] { return ProcessesRunning(encoder_).empty(); }, 5s))
        << "left behind: " << ProcessesRunning(encoder_).size();
  }
  for (const auto& name : sys::ListSorted(data_ + "/streams"))
    EXPECT_TRUE(WaitFor([&] { return ownedPIDs(data_ + "/streams/" + name, encoder_).empty(); }, 5s)) << name;
}

std::int64_t EngineFixture::AddChannel(const std::vector<std::string>& files, const std::string& mode) {
  Channel c;
  c.Name = "canal " + std::to_string(files.size());
  c.Mode = mode;
  for (const auto& f : files) {
    Video v;
    v.Path = f.starts_with("/") ? f : media_ + "/" + f;
    // A nominal second, not probed; a test that depends on real durations has to build its own
    // channel.
    v.Duration = 1;
    c.Videos.push_back(v);
  }
  auto saved = store_->SaveChannel(c);
  EXPECT_TRUE(saved.has_value()) << saved.error().message;
  // Relies on SaveChannel having filled in the new id; the EXPECT above does not stop a failed
  // save from reaching this line.
  return c.ID;
}

std::string EngineFixture::Media(const std::string& name, const std::string& script) {
  const std::string path = media_ + "/" + name;
  WriteFile(path, script);
  return path;
}

// Reads, modifies and writes back the whole record, so fields that the callback leaves alone keep
// their values.
void EngineFixture::ChangeSettings(const std::function<void(Settings&)>& change) {
  Settings s = store_->GetSettings();
  change(s);
  auto saved = store_->SaveSettings(s);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
}

std::vector<EventRow> EngineFixture::Events(std::int64_t channel) {
  std::vector<EventRow> rows;
  auto conn = store_->Lock();
  auto st = conn->Prepare("SELECT kind,message FROM events WHERE channel_id=? ORDER BY id");
  if (!st) return rows;
  st->Bind(1, channel);
  while (true) {
    auto row = st->Step();
    // The outer test catches a failed step, the inner one the end of the rows; both return what
    // was read so far.
    if (!row || !*row) break;
    rows.push_back({st->Text(0), st->Text(1)});
  }
  return rows;
}

std::vector<EventRow> EngineFixture::EventsOf(std::int64_t channel, const std::string& kind) {
  std::vector<EventRow> rows;
  for (auto& e : Events(channel))
    if (e.kind == kind) rows.push_back(e);
  return rows;
}

bool EngineFixture::Desired(std::int64_t channel) {
  auto conn = store_->Lock();
  auto v = conn->QueryInt("SELECT desired FROM channels WHERE id=?", channel);
  // Query failure, absence of a value and any value other than 1 all read as not desired.
  return v && *v && **v == 1;
}

// A path listed twice in the playlist reports its lowest id. {-1, false} means no such entry or a
// failed query, distinct from {0, false} for a file without failures.
std::pair<int, bool> EngineFixture::VideoState(std::int64_t channel, const std::string& path) {
  auto conn = store_->Lock();
  auto st = conn->Prepare("SELECT failures,bad FROM videos WHERE channel_id=? AND path=? ORDER BY id LIMIT 1");
  if (!st) return {-1, false};
  st->Bind(1, channel).Bind(2, std::string_view(path));
  auto row = st->Step();
  if (!row || !*row) return {-1, false};
  return {st->Int(0), st->Int(1) != 0};
}

bool EngineFixture::WaitState(std::int64_t channel, ChannelState state, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return manager_->Snapshot(channel).State == state; }, timeout);
}

}  // namespace tivel::testing
