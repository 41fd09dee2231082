// The manager and its supervision loop with fake encoders that fail on
// purpose: each fault must end in the right state, event and message, and no
// process may be left behind.
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "engine/ownership.hpp"
#include "engine/restart_policy.hpp"
#include "engine_fixture.hpp"
#include "support/wait_for.hpp"
#include "sys/process.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These texts are compared whole with events and with the runtime's last error, so a change of
// wording in the engine has to be made here as well.
constexpr const char* kWatchdog = "watchdog: salida HLS o tiempo de reproducción sin avance";
constexpr const char* kCircuit = "Límite de reinicios consecutivos alcanzado; intervención manual requerida";
constexpr const char* kAllBad = "Todos los archivos están marcados como problemáticos";

// Starts the fake encoder by hand, as an encoder left over from an earlier
// run of the service would be: writing into `dir`.
std::unique_ptr<sys::ChildProcess> foreignEncoder(const std::string& encoder, const std::string& script,
                                                  const std::string& dir) {
  // In a process group of its own the encoder stays outside the group of the test program, so a
  // signal to either group does not reach the other.
  sys::SpawnOptions o;
  o.newProcessGroup = true;
  // The playlist path is the one place where `dir` appears in the spawned process. It ties the
  // encoder to a channel: tests pass StreamDirOf(id) for one that must be found as that channel's,
  // and another folder for one that must be left alone.
  auto child = sys::ChildProcess::Spawn(encoder, {"-i", script, dir + "/index.m3u8"}, std::move(o));
  // A fatal ASSERT needs a function that returns void, so a failed spawn is reported here and
  // comes back as null. Callers must assert on the pointer before they use it.
  EXPECT_TRUE(child.has_value());
  return child ? std::move(*child) : nullptr;
}

// Fixture for the tests that need no special engine options: the engine is ready when the test
// body begins. The other two fixtures leave SetUpEngine to the test, because the values or options
// differ there.
class ManagerFake : public EngineFixture {
 protected:
  // A check every 2 s and a stall limit of 4 s. The timeouts of the waits below are chosen for
  // these short spans, so raising them here can make those waits run out.
  void SetUp() override { SetUpEngine(2, 4); }
};

TEST_F(ManagerFake, StartChecksComeInOrderAndWriteNothingOnFailure) {
  // No channel has been added yet, so the unknown id is refused before there is any playlist to
  // look at.
  EXPECT_EQ(manager_->Start(999).error().message, "canal inexistente");

  const auto empty = AddChannel({Media("a.mkv", "play 100 500\n")});
  {
    // The channel is added with one file and then emptied in SQL. The braces end the hold on the
    // store before Start is called, since the manager works on that same store.
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("DELETE FROM videos WHERE channel_id=?", empty).has_value());
  }
  EXPECT_EQ(manager_->Start(empty).error().message, "playlist vacía");
  // A refused start must leave no trace: with the desired flag set, a later Restore would try this
  // channel again.
  EXPECT_FALSE(Desired(empty));
  EXPECT_TRUE(Events(empty).empty());
  EXPECT_EQ(manager_->Snapshot(empty).State, ChannelState::Offline);

  const auto id = AddChannel({Media("b.mkv", "play 100 500\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  EXPECT_TRUE(Desired(id));
  EXPECT_TRUE(manager_->Running(id));
  const Runtime first = manager_->Snapshot(id);
  // Start returns as soon as the worker exists. Live comes later, once the encoder's output moves,
  // so the snapshot taken right after the call still says Standby.
  EXPECT_EQ(first.State, ChannelState::Standby);
  EXPECT_NE(first.Started, TimePoint{});
  EXPECT_EQ(manager_->Start(id).error().message, "canal ya activo");
  // One row only: the second Start was refused as already active and wrote nothing.
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"}}));

  manager_->Shutdown();
  EXPECT_FALSE(manager_->Running(id));
  EXPECT_TRUE(Desired(id));  // the next service start resumes it
  EXPECT_EQ(manager_->Start(id).error().message, "servicio deteniéndose");
  // The state tells what runs now, not what is wanted: the channel is Offline while its desired
  // flag is still set.
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Offline);
}

// An encoder that writes into the channel's folder without a worker makes Start refuse and name
// its pid. Stop is the way out, because it looks for processes by folder and not only for the
// worker's own child.
TEST_F(ManagerFake, LeftoverEncoderBlocksStartUntilStopKillsIt) {
  const auto id = AddChannel({Media("a.mkv", "play 100 500\n")});
  fs::create_directories(StreamDirOf(id));
  auto leftover = foreignEncoder(encoder_, Media("hang.mkv", "hang\n"), StreamDirOf(id));
  ASSERT_TRUE(leftover);
  const int pid = leftover->Pid();
  // Another channel whose directory shares the prefix is not affected.
  const auto other = AddChannel({Media("c.mkv", "play 100 500\n")});
  // The new process may become visible to the scan only a moment after Spawn returns. Without this
  // wait Start could look too early, find nothing and succeed.
  ASSERT_TRUE(WaitFor([&] { return !ownedPIDs(StreamDirOf(id), encoder_).empty(); }, 20s));

  EXPECT_EQ(manager_->Start(id).error().message,
            "procesos propietarios existentes: [" + std::to_string(pid) + "]; detener primero");
  EXPECT_FALSE(Desired(id));
  ASSERT_TRUE(manager_->Start(other).has_value());

  // No worker runs for this channel, yet Stop still does its full work: it kills the leftover and
  // writes the "stop" event.
  manager_->Stop(id, true);
  // The leftover is a child of the test and not of the manager, so the test has to reap it. The
  // text also shows that SIGKILL ended it and not a normal exit.
  EXPECT_EQ(leftover->Wait().error().message, "signal: killed");
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"stop", "Canal detenido"}}));
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Offline);

  // The same call that was refused above now succeeds, so the stop left nothing in the folder that
  // blocks a start.
  ASSERT_TRUE(manager_->Start(id).has_value());
  EXPECT_TRUE(WaitState(id, ChannelState::Live, 10s));
}

TEST_F(ManagerFake, StopKillsTheWholeGroupAndRemovesTheStreamFiles) {
  const auto id = AddChannel({Media("a.mkv", "child-hang helper.pid\nplay 200 300\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  // LIVE as soon as the first playlist is written; progress and rate come
  // with the next check.
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s));
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).Bitrate > 0; }, 10s));
  const Runtime live = manager_->Snapshot(id);
  EXPECT_GT(live.PID, 0);
  EXPECT_EQ(live.Current, media_ + "/a.mkv");
  EXPECT_GT(live.Progress, 0);
  EXPECT_GT(live.Bitrate, 0);
  EXPECT_EQ(live.LastError, "");
  int helper = 0;
  std::ifstream(media_ + "/helper.pid") >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::getpgid(helper), live.PID);

  manager_->Stop(id, true);
  EXPECT_FALSE(manager_->Running(id));
  EXPECT_TRUE(Gone(live.PID));
  EXPECT_TRUE(WaitFor([&] { return Gone(helper); }, 5s));
  const Runtime stopped = manager_->Snapshot(id);
  EXPECT_EQ(stopped.State, ChannelState::Offline);
  EXPECT_EQ(stopped.PID, 0);
  EXPECT_EQ(stopped.Current, live.Current);  // the rest is kept
  EXPECT_FALSE(Desired(id));
  // Nothing of the stream is left for the sweep: no playlist, no segment,
  // finished or half-written; what is not the stream's stays.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(StreamDirOf(id))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(left(), std::vector<std::string>{});
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"}, {"stop", "Canal detenido"}}));
  // Stopping again, or a channel that never ran, still completes, and takes
  // what an earlier run left with it.
  for (const char* name : {"index.m3u8", "index.m3u8.tmp", "segment-7.ts", "segment-8.ts.tmp", "notes.txt"})
    WriteFile(fs::path(StreamDirOf(id)) / name, "x");
  manager_->Stop(id, false);
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Offline);
  EXPECT_EQ(left(), std::vector<std::string>{"notes.txt"});
}

// Three ways to stall, one verdict. The second case shows that progress reports alone do not
// satisfy the watchdog, the third that killing does not depend on the encoder obeying SIGTERM.
TEST_F(ManagerFake, StalledEncodersAreKilledAndRestarted) {
  struct Case {
    const char* name;
    const char* script;
  };
  // Hangs silently; reports progress but writes no segment; ignores SIGTERM.
  static constexpr Case kCases[] = {
      {"hang", "hang\n"},
      {"progress-only", "progress 1000 200\n"},
      {"ignore-term", "ignore-term\nhang\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto id = AddChannel({Media(std::string(c.name) + ".mkv", c.script)});
    ASSERT_TRUE(manager_->Start(id).has_value());
    // The pid stays 0 until the worker has spawned its encoder, and it is needed as the mark that
    // tells the first encoder from the next.
    ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).PID > 0; }, 5s));
    const int first = manager_->Snapshot(id).PID;
    const TimePoint started = manager_->Snapshot(id).Started;
    // This event comes after the kill and after "ffmpeg_error", so once it is there the old
    // process must be gone and both lists below have a first element.
    ASSERT_TRUE(WaitFor([&] { return !EventsOf(id, "watchdog_restart").empty(); }, 15s));
    EXPECT_TRUE(Gone(first));
    EXPECT_EQ(EventsOf(id, "ffmpeg_error")[0].message, kWatchdog);
    EXPECT_EQ(EventsOf(id, "watchdog_restart")[0].message, kWatchdog);
    EXPECT_EQ(manager_->Snapshot(id).LastError, kWatchdog);
    // The count follows its event.
    EXPECT_TRUE(WaitFor([&] { return manager_->Snapshot(id).Restarts >= 1; }, 2s));
    // The next attempt runs a new encoder.
    EXPECT_TRUE(WaitFor([&] { auto r = manager_->Snapshot(id); return r.PID > 0 && r.PID != first; }, 5s));
    EXPECT_EQ(manager_->Snapshot(id).Started, started);  // restarts are not starts
    // Each channel is stopped before the next case begins, so no encoder of an earlier case keeps
    // stalling beside it.
    manager_->Stop(id, true);
    EXPECT_EQ(manager_->Snapshot(id).LastError, kWatchdog);  // survives the stop
  }
}

// A file needs two failures to be marked bad. The worker tries it, tries it again, marks it and
// moves on to the next entry, where it goes Live.
TEST_F(ManagerFake, CrashingFileIsMarkedBadAndSkipped) {
  const std::string crash = Media("crash.mkv", "err Invalid data found when processing input\nexit 1\n");
  const std::string good = Media("good.mkv", "play 100 300\n");
  const auto id = AddChannel({crash, good});
  ASSERT_TRUE(manager_->Start(id).has_value());
  // Both conditions are needed: the entry becomes current before its encoder has produced
  // anything, and the last error is cleared only by going Live.
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).Current == good && manager_->Snapshot(id).State == ChannelState::Live; },
                      15s));

  // The encoder's exit status comes first, then what it wrote to stderr, with the final newline
  // kept. A comparison without the newline would fail.
  const std::string text = "FFmpeg exit: exit status 1; Invalid data found when processing input\n";
  // Each failure writes "ffmpeg_error" and then "watchdog_restart". On the second failure
  // "bad_file" comes between the two, so the file is already marked when the restart is recorded.
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"},
                                               {"ffmpeg_error", text},
                                               {"watchdog_restart", text},
                                               {"ffmpeg_error", text},
                                               {"bad_file", crash},
                                               {"watchdog_restart", text}}));
  // The pair holds the failure count and the bad flag: two failures, marked.
  EXPECT_EQ(VideoState(id, crash), std::make_pair(2, true));
  EXPECT_EQ(VideoState(id, good), std::make_pair(0, false));
  const Runtime r = manager_->Snapshot(id);
  EXPECT_EQ(r.Restarts, 2);
  EXPECT_EQ(r.LastError, "");  // cleared by going live
}

TEST_F(ManagerFake, QuickFailuresOfOneEntryOpenTheCircuit) {
  // More failures are needed to mark the file than restarts allowed: the
  // worker stays on it and gives up after the fourth.
  // With retries off the give-up is final.
  ChangeSettings([](Settings& s) {
    s.FileFailures = 10;
    s.RetrySeconds = 0;
  });
  const std::string a = Media("a.mkv", "err boom\nexit 1\n");
  const auto id = AddChannel({a, Media("b.mkv", "play 100 300\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return !manager_->Running(id); }, 20s));

  const std::string ea = "FFmpeg exit: exit status 1; boom\n";
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"},
                                               {"ffmpeg_error", ea},
                                               {"watchdog_restart", ea},
                                               {"ffmpeg_error", ea},
                                               {"watchdog_restart", ea},
                                               {"ffmpeg_error", ea},
                                               {"watchdog_restart", ea},
                                               {"ffmpeg_error", ea},
                                               {"circuit_open", kCircuit}}));
  Runtime r = manager_->Snapshot(id);
  EXPECT_EQ(r.State, ChannelState::Stalled);
  EXPECT_EQ(r.LastError, ea);
  EXPECT_EQ(r.PID, 0);
  EXPECT_EQ(r.Restarts, 3);
  EXPECT_FALSE(Desired(id));
  EXPECT_EQ(VideoState(id, a), std::make_pair(4, false));

  // After a service restart the state comes from the last event.
  manager_ = std::make_unique<Manager>(*store_, media_, EngineOptions{.encoderPath = encoder_, .probePath = prober_});
  r = manager_->Snapshot(id);
  EXPECT_EQ(r.State, ChannelState::Stalled);
  EXPECT_EQ(r.LastError, kCircuit);
}

TEST_F(ManagerFake, EveryEntryFailingEndsWithAllBad) {
  ChangeSettings([](Settings& s) { s.RetrySeconds = 0; });
  const std::string a = Media("a.mkv", "err boom\nexit 1\n");
  const std::string b = Media("b.mkv", "exit 0\n");  // clean, but far too short
  const auto id = AddChannel({a, b});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return !manager_->Running(id); }, 20s));

  const std::string ea = "FFmpeg exit: exit status 1; boom\n";
  const std::string eb = "FFmpeg terminó sin reproducción suficiente";
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"},
                                               {"ffmpeg_error", ea},
                                               {"watchdog_restart", ea},
                                               {"ffmpeg_error", ea},
                                               {"bad_file", a},
                                               {"watchdog_restart", ea},
                                               {"ffmpeg_error", eb},
                                               {"watchdog_restart", eb},
                                               {"ffmpeg_error", eb},
                                               {"bad_file", b},
                                               {"watchdog_restart", eb},
                                               {"all_bad", kAllBad}}));
  Runtime r = manager_->Snapshot(id);
  EXPECT_EQ(r.State, ChannelState::BadFile);
  EXPECT_EQ(r.LastError, kAllBad);
  EXPECT_EQ(r.Restarts, 4);
  EXPECT_FALSE(Desired(id));
  const EngineOptions options{.encoderPath = encoder_, .probePath = prober_};
  manager_ = std::make_unique<Manager>(*store_, media_, options);
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::BadFile);

  // Every entry is bad now: a start says so instead of starting.
  const auto before = Events(id).size();
  auto refused = manager_->Start(id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            std::string(kAllBad) + ": rehabilítelos («Rehabilitar archivos») antes de iniciar el canal");
  EXPECT_FALSE(manager_->Running(id));
  EXPECT_EQ(Events(id).size(), before);
  EXPECT_FALSE(Desired(id));
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::BadFile);
}

// Two damaged files of three, two failures each, are four quick restarts in
// a row; the third file still plays, so the channel stays on the air.
TEST_F(ManagerFake, DamagedEntriesDoNotStopAChannelWhoseOtherEntryPlays) {
  const std::string a = Media("a.mkv", "err Invalid data found when processing input\nexit 1\n");
  const std::string b = Media("b.mkv", "err moov atom not found\nexit 1\n");
  const std::string c = Media("c.mkv", "play 100 300\n");
  const auto id = AddChannel({a, b, c});
  ASSERT_TRUE(manager_->Start(id).has_value());
  // The wait also ends when the worker gives up, so a wrong circuit break fails at once with the
  // list of events and not after the full 20 s.
  ASSERT_TRUE(WaitFor([&] {
    const Runtime r = manager_->Snapshot(id);
    return (r.Current == c && r.State == ChannelState::Live) || !manager_->Running(id);
  }, 20s)) << ::testing::PrintToString(Events(id));
  EXPECT_TRUE(manager_->Running(id)) << ::testing::PrintToString(Events(id));
  EXPECT_EQ(manager_->Snapshot(id).Current, c);
  EXPECT_TRUE(Desired(id));
  EXPECT_TRUE(EventsOf(id, "circuit_open").empty());
  EXPECT_EQ(EventsOf(id, "bad_file"), (std::vector<EventRow>{{"bad_file", a}, {"bad_file", b}}));
  // Two damaged files with two failures each give four, one more than the number of restarts after
  // which a single failing entry would stop the channel.
  EXPECT_EQ(EventsOf(id, "ffmpeg_error").size(), 4u);
  EXPECT_EQ(VideoState(id, c), std::make_pair(0, false));
}

// With SkipBad off no file is marked and the worker never moves past the failing one, so the
// restart limit is what ends the channel.
TEST_F(ManagerFake, WithoutSkipBadAFailingFileIsRetriedUntilTheLimit) {
  ChangeSettings([](Settings& s) {
    s.SkipBad = false;
    s.MaxRestarts = 2;
  });
  const std::string a = Media("a.mkv", "exit 1\n");
  const auto id = AddChannel({a, Media("b.mkv", "play 100 300\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return !manager_->Running(id); }, 15s));
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Stalled);
  // The first attempt and two restarts make three failures; the third finds the limit of two used
  // up.
  EXPECT_EQ(EventsOf(id, "ffmpeg_error").size(), 3u);
  EXPECT_TRUE(EventsOf(id, "bad_file").empty());
  // Failures are still counted with SkipBad off, but the flag stays off even beyond the two that
  // would normally set it.
  EXPECT_EQ(VideoState(id, a), std::make_pair(3, false));
}

TEST_F(ManagerFake, UnplayablePathsFailWithoutAnEncoder) {
  ChangeSettings([](Settings& s) { s.FileFailures = 1; });
  fs::create_directories(tmp_ / "outside");
  WriteFile(tmp_ / "outside/x.mkv", "play 100 300\n");
  fs::create_symlink(tmp_ / "outside/x.mkv", media_ + "/link.mkv");
  const std::string outside = (tmp_ / "outside/x.mkv").string();
  const std::string link = media_ + "/link.mkv";
  const std::string missing = media_ + "/missing.mkv";
  const std::string good = Media("good.mkv", "play 100 300\n");
  const auto id = AddChannel({outside, link, missing, good});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).Current == good; }, 15s));

  // Outside the media root is the entry's fault; a file that is not there
  // is skipped without a failure, marked missing with its reason.
  const auto errors = EventsOf(id, "ffmpeg_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "ruta fuera de medios");
  EXPECT_EQ(errors[1].message, "ruta fuera de medios");
  EXPECT_EQ(EventsOf(id, "bad_file"), (std::vector<EventRow>{{"bad_file", outside}, {"bad_file", link}}));
  EXPECT_EQ(EventsOf(id, "file_missing"), (std::vector<EventRow>{{"file_missing", missing}}));
  EXPECT_EQ(VideoState(id, missing), std::make_pair(0, false));
  auto videos = store_->Videos(id);
  ASSERT_TRUE(videos.has_value());
  EXPECT_EQ((*videos)[0].Reason, "Está fuera de la carpeta de medios");
  EXPECT_TRUE((*videos)[2].Missing);
  EXPECT_EQ((*videos)[2].Reason, RestartPolicy::kMissing);
}

// The foreign encoder appears while the channel is already Live, so it is found by a periodic
// check. In that case both encoders are killed, since two writers share one stream folder.
TEST_F(ManagerFake, DuplicateEncoderIsSeenAndBothAreKilled) {
  const auto id = AddChannel({Media("a.mkv", "play 1000 300\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s));
  const int own = manager_->Snapshot(id).PID;

  auto foreign = foreignEncoder(encoder_, Media("hang.mkv", "hang\n"), StreamDirOf(id));
  ASSERT_TRUE(foreign);
  // The duplicate count can be back at 0 by the time the error event is visible, so the highest
  // value seen while polling is kept.
  int seen = 0;
  ASSERT_TRUE(WaitFor([&] {
    seen = std::max(seen, manager_->Snapshot(id).Duplicates);
    return !EventsOf(id, "ffmpeg_error").empty();
  }, 10s));
  EXPECT_EQ(EventsOf(id, "ffmpeg_error")[0].message, "procesos duplicados del canal eliminados");
  EXPECT_EQ(foreign->Wait().error().message, "signal: killed");
  EXPECT_TRUE(Gone(own));
  // The channel's own encoder is not part of the count: two processes in the folder make one
  // duplicate.
  EXPECT_EQ(seen, 1);
  // The channel goes on with a new encoder of its own.
  EXPECT_TRUE(WaitFor([&] { auto r = manager_->Snapshot(id); return r.PID > 0 && r.PID != own; }, 10s));
}

// The counterpart of the test above: when the foreign encoder is there before an attempt begins,
// the attempt fails and names its pid, and the process is left alive until Stop.
TEST_F(ManagerFake, EncoderAlreadyWritingBeforeAnAttemptIsNotKilled) {
  // The file keeps failing at once, so some attempt after the foreign
  // encoder's start finds it, however slowly that start goes.
  ChangeSettings([](Settings& s) {
    // Ten restarts and no marking keep the worker retrying its only file long enough for an
    // attempt to meet the foreign encoder.
    s.MaxRestarts = 10;
    s.SkipBad = false;
  });
  const auto id = AddChannel({Media("a.mkv", "exit 1\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return !EventsOf(id, "watchdog_restart").empty(); }, 10s));
  // During the back-off of the first failure a foreign encoder appears.
  auto foreign = foreignEncoder(encoder_, Media("hang.mkv", "hang\n"), StreamDirOf(id));
  ASSERT_TRUE(foreign);
  const std::string text = "proceso duplicado antes de inicio: [" + std::to_string(foreign->Pid()) + "]";
  ASSERT_TRUE(WaitFor([&] {
    // Ordinary exits of the failing file are mixed in with the message looked for, so the whole
    // list is searched and not just its end.
    for (const auto& e : EventsOf(id, "ffmpeg_error"))
      if (e.message == text) return true;
    return false;
  }, 15s)) << ::testing::PrintToString(Events(id));
  EXPECT_FALSE(Gone(foreign->Pid()));
  manager_->Stop(id, true);  // the scan on stop kills it
  EXPECT_EQ(foreign->Wait().error().message, "signal: killed");
}

TEST_F(ManagerFake, StopDuringBackOffEndsAtOnceWithoutMoreEvents) {
  ChangeSettings([](Settings& s) {
    // With so many restarts allowed and no marking, neither the circuit nor a bad file can end the
    // worker before Stop does.
    s.MaxRestarts = 20;
    s.SkipBad = false;
  });
  const auto id = AddChannel({Media("a.mkv", "exit 1\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return EventsOf(id, "watchdog_restart").size() == 3; }, 15s));
  // Taken while the worker waits between attempts. An attempt made after Stop would add at least
  // one more event and change this number.
  const auto before = Events(id).size();
  manager_->Stop(id, false);  // inside a 3 s back-off
  EXPECT_FALSE(manager_->Running(id));
  EXPECT_EQ(Events(id).size(), before);
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Offline);
  // Stop was called with false, so the channel is still wanted and a later Restore may start it
  // again.
  EXPECT_TRUE(Desired(id));
}

TEST_F(ManagerFake, EmptiedPlaylistGivesUpSayingSo) {
  const auto id = AddChannel({Media("a.mkv", "play 4 300\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).PID > 0; }, 5s));
  {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("DELETE FROM videos WHERE channel_id=?", id).has_value());
  }
  ASSERT_TRUE(WaitFor([&] { return !manager_->Running(id); }, 10s));
  const Runtime r = manager_->Snapshot(id);
  EXPECT_EQ(r.PID, 0);
  EXPECT_EQ(r.State, ChannelState::BadFile);
  EXPECT_EQ(r.LastError, RestartPolicy::kEmpty);
  EXPECT_NE(r.RetryAt, TimePoint{});
  EXPECT_TRUE(Desired(id));
  EXPECT_EQ(Events(id).back(), (EventRow{"all_bad", std::string(RestartPolicy::kEmpty)}));
}

TEST_F(ManagerFake, StreamDirectoryThatCannotBeCreatedEndsOffline) {
  const auto id = AddChannel({Media("a.mkv", "play 100 300\n")});
  WriteFile(StreamDirOf(id), "not a directory");
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return !manager_->Running(id); }, 5s));
  const Runtime r = manager_->Snapshot(id);
  const std::string said = "no se pudo crear el directorio del canal: mkdir " + StreamDirOf(id) + ": Not a directory";
  EXPECT_EQ(r.State, ChannelState::Offline);
  EXPECT_EQ(r.LastError, said);
  EXPECT_EQ(Events(id).back(), (EventRow{"error", said}));
  EXPECT_TRUE(Desired(id));  // tried again later, as the host may mend it
}

// The host takes away what every file needs, then gives it back: the
// channel waits, says why, blames no file, keeps its desired flag and plays
// again by itself.
TEST_F(ManagerFake, ChannelWaitsOutAMissingEncoderProberOrMediaFolderAndResumes) {
  struct Case {
    const char* name;
    std::function<bool()> take;  // false: this host cannot do it (skipped)
    std::function<void()> give;
    std::string said;  // what the runtime's last error starts with
  };
  const std::string bin = (tmp_ / "bin").string();
  const std::string hidden = (tmp_ / "hidden").string();
  const std::vector<Case> cases = {
      {"encoder removed", [&] { return ::rename(encoder_.c_str(), hidden.c_str()) == 0; },
       [&] { fs::rename(hidden, encoder_); },
       "codificador no disponible: " + encoder_ + ": No such file or directory"},
      {"encoder not executable",
       [&] {
         fs::permissions(encoder_, fs::perms(0644));
         return true;
       },
       [&] { fs::permissions(encoder_, fs::perms(0755)); },
       "codificador no disponible: " + encoder_ + ": Permission denied"},
      {"prober removed", [&] { return ::rename(prober_.c_str(), hidden.c_str()) == 0; },
       [&] { fs::rename(hidden, prober_); },
       "analizador no disponible: " + prober_ + ": No such file or directory"},
      {"media folder gone", [&] { return ::rename(media_.c_str(), hidden.c_str()) == 0; },
       [&] { fs::rename(hidden, media_); },
       "carpeta de medios no disponible: " + media_ + ": No such file or directory"},
      // An encoder that fails on everything (a broken upgrade): the check
      // on its own generated input fails too, so no file is blamed.
      {"encoder broken",
       [&] {
         fs::rename(encoder_, hidden);
         WriteFile(encoder_, "#!/bin/sh\necho roto >&2\nexit 1\n");
         fs::permissions(encoder_, fs::perms::owner_all);
         return true;
       },
       [&] {
         fs::remove(encoder_);
         fs::rename(hidden, encoder_);
       },
       "codificador averiado: exit status 1: roto"},
      // A disk not mounted yet: its mount point is an empty folder.
      {"media disk not mounted", [&] { return ::mount("tmpfs", media_.c_str(), "tmpfs", 0, "size=64k") == 0; },
       [&] { ::umount2(media_.c_str(), MNT_DETACH); },
       "carpeta de medios vacía (¿disco sin montar?): " + media_},
  };
  // Any failure counted would mark a file bad, and two would open the circuit.
  ChangeSettings([](Settings& s) {
    s.FileFailures = 1;
    s.MaxRestarts = 1;
  });
  const std::string a = Media("a.mkv", "play 8 300\n"), b = Media("b.mkv", "play 8 300\n");
  const auto id = AddChannel({a, b});
  ASSERT_TRUE(manager_->Start(id).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s)) << ::testing::PrintToString(Events(id));
    const auto before = EventsOf(id, "ffmpeg_error").size();
    if (!c.take()) {
      std::cout << c.name << ": not possible on this host, skipped\n";
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).LastError.starts_with(c.said); }, 10s))
        << manager_->Snapshot(id).LastError;
    // Waits of 0.1, 0.2, ... 0.6 s: several looks at the host, one event.
    std::this_thread::sleep_for(1500ms);
    const Runtime waiting = manager_->Snapshot(id);
    EXPECT_EQ(waiting.State, ChannelState::Restarting);
    EXPECT_EQ(waiting.LastError, c.said + " (fallo del sistema: no cuenta contra el archivo)");
    EXPECT_EQ(waiting.PID, 0);
    EXPECT_TRUE(manager_->Running(id));
    EXPECT_TRUE(Desired(id));
    const auto errors = EventsOf(id, "ffmpeg_error");
    ASSERT_GT(errors.size(), before);
    EXPECT_LE(errors.size(), before + 2) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors.back().message, waiting.LastError);

    c.give();
    const int last = waiting.PID;
    EXPECT_TRUE(WaitFor([&] {
      const Runtime r = manager_->Snapshot(id);
      return r.State == ChannelState::Live && r.PID != last;
    }, 10s)) << ::testing::PrintToString(Events(id));
    EXPECT_EQ(manager_->Snapshot(id).LastError, "");
  }
  EXPECT_EQ(VideoState(id, a), std::make_pair(0, false));
  EXPECT_EQ(VideoState(id, b), std::make_pair(0, false));
  EXPECT_TRUE(EventsOf(id, "bad_file").empty());
  EXPECT_TRUE(EventsOf(id, "circuit_open").empty());
  for (const auto& e : EventsOf(id, "ffmpeg_error"))
    EXPECT_TRUE(e.message.ends_with(" (fallo del sistema: no cuenta contra el archivo)")) << e.message;
  // The broken encoder and its mending are said once each, for the system.
  EXPECT_EQ(EventsOf(0, "encoder_broken"),
            (std::vector<EventRow>{{"encoder_broken",
                                    "codificador averiado: exit status 1: roto: ningún archivo se marca mientras tanto"}}));
  EXPECT_EQ(EventsOf(0, "encoder_ok").size(), 1u);
}

// A folder of the media root swapped again and again with a link to a
// folder outside while the channel starts encoder after encoder: whatever
// the moment, no encoder and no probe reads the outside file.
TEST_F(ManagerFake, AFolderSwappedForALinkDuringStartsNeverLeadsAnEncoderOutside) {
  ChangeSettings([](Settings& s) {
    s.SkipBad = false;
    s.MaxRestarts = 20;
  });
  fs::create_directories(media_ + "/show");
  const std::string inside = Media("show/a.mkv", "play 3 400\n");
  fs::create_directories(tmp_ / "outside");
  WriteFile(tmp_ / "outside" / "a.mkv", "err OUTSIDE\nexit 1\n");
  fs::create_symlink(tmp_ / "outside", media_ + "/link");
  // Eight channels on the same file: many starts in a few seconds.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(AddChannel({inside}));
  for (auto id : ids) ASSERT_TRUE(manager_->Start(id).has_value());
  std::atomic<int> swaps{0};
  {
    // The folder is a link to the outside for a moment now and then, so
    // that most checks pass and some opens come after a swap.
    std::jthread swapper([&](std::stop_token stop) {
      const std::string show = media_ + "/show", link = media_ + "/link";
      while (!stop.stop_requested()) {
        if (::renameat2(AT_FDCWD, show.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) continue;
        std::this_thread::sleep_for(std::chrono::microseconds(700));
        (void)::renameat2(AT_FDCWD, show.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        ++swaps;
        std::this_thread::sleep_for(std::chrono::microseconds(2500));
      }
    });
    std::this_thread::sleep_for(8s);
  }
  std::size_t starts = 0;
  for (auto id : ids) {
    manager_->Stop(id, true);
    for (const auto& e : Events(id)) EXPECT_EQ(e.message.find("OUTSIDE"), std::string::npos) << e.message;
    starts += EventsOf(id, "ffmpeg_error").size();
  }
  EXPECT_GT(swaps.load(), 100);
  std::cout << "swaps " << swaps.load() << ", failed attempts " << starts << "\n";
}

// A channel in shuffled order plays each pass in a new order, every entry
// once a pass and the last of a pass not first in the next.
TEST_F(ManagerFake, AShuffledChannelPlaysEachPassInANewOrder) {
  Channel c;
  c.Name = "Barajado";
  c.Order = "shuffle";
  for (const char* name : {"a.mkv", "b.mkv", "c.mkv", "d.mkv"}) c.Videos.push_back(Video{.Path = Media(name, "play 1 1050\n")});
  ASSERT_TRUE(store_->SaveChannel(c).has_value());
  ASSERT_TRUE(manager_->Start(c.ID).has_value());
  std::vector<std::string> played;
  ASSERT_TRUE(WaitFor([&] {
    const std::string now = manager_->Snapshot(c.ID).Current;
    if (!now.empty() && (played.empty() || played.back() != now)) played.push_back(now);
    return played.size() >= 12;
  }, 40s)) << ::testing::PrintToString(played);
  std::vector<std::vector<std::string>> passes;
  for (std::size_t i = 0; i + 4 <= 12; i += 4) passes.emplace_back(played.begin() + i, played.begin() + i + 4);
  for (auto pass : passes) {
    std::sort(pass.begin(), pass.end());
    EXPECT_EQ(std::adjacent_find(pass.begin(), pass.end()), pass.end()) << ::testing::PrintToString(played);
  }
  EXPECT_TRUE(passes[1] != passes[0] || passes[2] != passes[1]) << ::testing::PrintToString(played);
  EXPECT_NE(passes[1].front(), passes[0].back());
  EXPECT_NE(passes[2].front(), passes[1].back());
}

// A playlist the store cannot read is the host's trouble, not the end of
// the worker: it waits, says so, and plays on once the store answers.
TEST_F(ManagerFake, AnUnreadablePlaylistIsWaitedOutLikeTheHost) {
  const auto id = AddChannel({Media("a.mkv", "play 4 300\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s));
  {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("ALTER TABLE videos RENAME TO videos_away").has_value());
  }
  ASSERT_TRUE(WaitFor([&] {
    return manager_->Snapshot(id).LastError.starts_with("no se pudo leer la lista de reproducción: ");
  }, 10s)) << manager_->Snapshot(id).LastError;
  EXPECT_TRUE(manager_->Running(id));
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Restarting);
  {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("ALTER TABLE videos_away RENAME TO videos").has_value());
  }
  const int before = manager_->Snapshot(id).PID;
  EXPECT_TRUE(WaitFor([&] {
    const Runtime r = manager_->Snapshot(id);
    return r.State == ChannelState::Live && r.PID != before;
  }, 10s)) << ::testing::PrintToString(Events(id));
  EXPECT_EQ(EventsOf(id, "ffmpeg_error").size(), 1u);
}

// The channel's files move away (a folder renamed, a share gone): each is
// marked missing, not bad, and when none is left the worker gives up, the
// channel stops serving and stays wanted. A retry while the files are away
// waits longer; once they are back the next retry puts it on air.
TEST_F(ManagerFake, AChannelWhoseFilesWentAwayComesBackByItself) {
  ChangeSettings([](Settings& s) {
    s.RetrySeconds = 1;
    s.FileFailures = 1;
    s.MaxRestarts = 1;
  });
  fs::create_directories(media_ + "/show");
  const std::string a = Media("show/a.mkv", "play 6 300\n"), b = Media("show/b.mkv", "play 6 300\n");
  Media("other.mkv", "play 1 300\n");  // the media root itself stays mounted
  const auto id = AddChannel({a, b});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s));
  fs::rename(media_ + "/show", media_ + "/away");
  ASSERT_TRUE(WaitFor([&] { return !manager_->Running(id); }, 15s)) << ::testing::PrintToString(Events(id));

  const Runtime gaveUp = manager_->Snapshot(id);
  EXPECT_EQ(gaveUp.State, ChannelState::BadFile);
  EXPECT_EQ(gaveUp.LastError, "Ningún archivo se puede reproducir: 2 no se encuentran");
  EXPECT_NE(gaveUp.RetryAt, TimePoint{});
  EXPECT_TRUE(Desired(id));
  EXPECT_FALSE(fs::exists(StreamDirOf(id) + "/index.m3u8"));
  EXPECT_EQ(EventsOf(id, "file_missing"), (std::vector<EventRow>{{"file_missing", b}, {"file_missing", a}}));
  // A start by hand says why instead of starting.
  EXPECT_EQ(manager_->Start(id).error().message, "Ningún archivo se puede reproducir: 2 no se encuentran");

  // The first retry finds nothing and waits the next, longer step.
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).RetryAt > gaveUp.RetryAt; }, 5s));
  EXPECT_FALSE(manager_->Running(id));
  fs::rename(media_ + "/away", media_ + "/show");
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 15s)) << ::testing::PrintToString(Events(id));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 7s);
  EXPECT_EQ(EventsOf(id, "retry").size(), 1u);
  EXPECT_EQ(EventsOf(id, "file_back").size(), 2u);
  EXPECT_TRUE(EventsOf(id, "bad_file").empty());
  EXPECT_EQ(VideoState(id, a), std::make_pair(0, false));
  EXPECT_EQ(manager_->Snapshot(id).RetryAt, TimePoint{});

  // Stopped by hand while waiting for a retry, it is not tried again.
  fs::rename(media_ + "/show", media_ + "/away");
  ASSERT_TRUE(WaitFor([&] { return !manager_->Running(id); }, 15s));
  manager_->Stop(id, true);
  fs::rename(media_ + "/away", media_ + "/show");
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(manager_->Running(id));
  EXPECT_FALSE(Desired(id));
  EXPECT_EQ(EventsOf(id, "retry").size(), 1u);
}

// The restart circuit opened: the channel stays wanted, is tried again by
// itself, and a file that plays to its end makes it as good as new.
TEST_F(ManagerFake, AStalledChannelIsTriedAgainAndDeletedOneLeavesNothing) {
  ChangeSettings([](Settings& s) {
    s.RetrySeconds = 1;
    s.FileFailures = 10;
    s.MaxRestarts = 1;
  });
  const std::string flaky = Media("flaky.mkv", "err boom\nexit 1\n");
  const auto id = AddChannel({flaky});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).State == ChannelState::Stalled; }, 15s));
  EXPECT_TRUE(Desired(id));
  WriteFile(flaky, "play 100 300\n");  // mended
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 15s)) << ::testing::PrintToString(Events(id));
  EXPECT_EQ(Events(id).back().kind, "retry");

  // Deleted, the channel's record goes with it.
  manager_->Stop(id, true);
  manager_->Forget(id);
  const Runtime after = manager_->Snapshot(id);
  EXPECT_EQ(after.State, ChannelState::Offline);
  EXPECT_EQ(after.Restarts, 0);
  EXPECT_EQ(after.LastError, "");
}

TEST_F(ManagerFake, ChecksRemoveStaleSegmentsOnly) {
  const auto id = AddChannel({Media("a.mkv", "play 1000 300\n")});
  const fs::path dir = StreamDirOf(id);
  fs::create_directories(dir);
  // 700 s is past the ten-minute limit of 600 s, so these files are stale whatever the playlist
  // says.
  const auto old = fs::file_time_type::clock::now() - 700s;
  // Recent enough for both rules: the ten-minute one and the one for
  // segments that have left the playlist.
  const auto recent = fs::file_time_type::clock::now() - 30s;
  // `old` picks the file's time and `removed` is the expected outcome.
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  // The name must begin with "segment-" in lower case; what follows may be nothing or end in
  // ".tmp". "segment" without the dash and "Segment-3.ts" stay although they are old, and
  // segment-2.ts stays because it is recent.
  static constexpr Case kCases[] = {
      {"segment-1.ts", true, true},      {"segment-", true, true},        {"segment-1.ts.tmp", true, true},
      {"segment-2.ts", false, false},    {"segment", true, false},        {"other.ts", true, false},
      {"Segment-3.ts", true, false},
  };
  for (const auto& c : kCases) {
    WriteFile(dir / c.name, "x");
    // Set after the file is written, since writing would bring its time back to now.
    fs::last_write_time(dir / c.name, c.old ? old : recent);
  }
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(dir / "segment-1.ts"); }, 10s));
  for (const auto& c : kCases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

TEST_F(ManagerFake, RestoreStartsDesiredChannelsOnlyWithAutostart) {
  const auto a = AddChannel({Media("a.mkv", "play 100 300\n")});
  const auto b = AddChannel({Media("b.mkv", "play 100 300\n")});
  const auto idle = AddChannel({Media("c.mkv", "play 100 300\n")});
  {
    auto conn = store_->Lock();
    // The flag is set in SQL and not through Start, as it would stand after a service that ended
    // with channels wanted. The third channel keeps it off.
    ASSERT_TRUE(conn->Run("UPDATE channels SET desired=1 WHERE id IN (?,?)", a, b).has_value());
    ASSERT_TRUE(conn->Run("DELETE FROM videos WHERE channel_id=?", b).has_value());
  }
  ChangeSettings([](Settings& s) { s.Autostart = false; });
  // Without autostart Restore does not even try: the channel with the empty playlist gets no error
  // event either.
  manager_->Restore();
  EXPECT_FALSE(manager_->Running(a));
  EXPECT_TRUE(Events(a).empty());
  EXPECT_TRUE(Events(b).empty());

  ChangeSettings([](Settings& s) { s.Autostart = true; });
  manager_->Restore();
  EXPECT_TRUE(manager_->Running(a));
  EXPECT_FALSE(manager_->Running(b));
  EXPECT_FALSE(manager_->Running(idle));
  // Start called directly reports an empty playlist only in its result and writes nothing. Restore
  // leaves it as an event on the channel.
  EXPECT_EQ(Events(b), (std::vector<EventRow>{{"error", "playlist vacía"}}));
}

TEST_F(ManagerFake, ConcurrentStartsCreateOneWorker) {
  const auto id = AddChannel({Media("a.mkv", "play 100 300\n")});
  std::atomic<int> ok{0};
  {
    // The threads join when the vector is destroyed at the end of the block, so the count and the
    // events are read only after all four calls have returned.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&] {
        if (manager_->Start(id)) ++ok;
      });
  }
  EXPECT_EQ(ok.load(), 1);
  // One success alone could hide a second worker; the single "start" event shows that the losing
  // calls did not get that far.
  EXPECT_EQ(EventsOf(id, "start").size(), 1u);
}

TEST_F(ManagerFake, FilePlayedToItsEndForgetsEarlierFailures) {
  // Short enough to end within the test, while the second file goes on. Only the first one is
  // played to its end.
  const std::string a = Media("a.mkv", "play 4 300\n");
  const std::string b = Media("b.mkv", "play 1000 300\n");
  const auto id = AddChannel({a, b});
  {
    auto conn = store_->Lock();
    // One failure on each file, just below the two that mark a file bad.
    ASSERT_TRUE(conn->Run("UPDATE videos SET failures=1 WHERE channel_id=?", id).has_value());
  }
  ASSERT_TRUE(manager_->Start(id).has_value());
  // The second file becoming current means that the first has ended and its count has been dealt
  // with.
  ASSERT_TRUE(WaitFor([&] { return manager_->Snapshot(id).Current == b; }, 10s));
  // A failure hours later is then the first one again, not the one that
  // marks a healthy file bad.
  EXPECT_EQ(VideoState(id, a), std::make_pair(0, false));
  // Starting to play is not enough to clear the count: this file is still running and keeps its
  // one failure.
  EXPECT_EQ(VideoState(id, b), std::make_pair(1, false));
}

// Follows an on-demand channel through its whole cycle: asleep after Start, awake on a request,
// kept awake by more of them, asleep again when they cease, stopped. The second channel keeps the
// default playout for comparison.
TEST_F(ManagerFake, OnDemandChannelRunsItsEncoderOnlyWhileWatched) {
  ChangeSettings([](Settings& s) { s.IdleStopSeconds = 10; });
  const auto id = AddChannel({Media("a.mkv", "play 1000 300\n")});
  const auto looping = AddChannel({Media("b.mkv", "play 1000 300\n")});
  {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("UPDATE channels SET playout='on_demand' WHERE id=?", id).has_value());
  }
  EXPECT_FALSE(manager_->Watched(id));  // not started: nothing to wake
  // What an earlier run left is not what a viewer who comes later sees.
  const fs::path dir = StreamDirOf(id);
  fs::create_directories(dir);
  WriteFile(dir / "index.m3u8", "#EXTM3U\n#EXTINF:4.0,\nsegment-3.ts\n");
  WriteFile(dir / "segment-3.ts", "x");

  // Started, it sleeps: desired, running, no encoder, no stream.
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitState(id, ChannelState::Sleeping, 5s));
  EXPECT_TRUE(manager_->Running(id));
  EXPECT_TRUE(Desired(id));
  EXPECT_EQ(manager_->Snapshot(id).PID, 0);
  // The other channel has not been started yet, so no encoder process at all may exist at this
  // point.
  EXPECT_TRUE(ProcessesRunning(encoder_).empty());
  EXPECT_FALSE(fs::exists(dir / "index.m3u8"));
  EXPECT_FALSE(fs::exists(dir / "segment-3.ts"));

  // A request wakes it; requests keep it awake past the idle time.
  EXPECT_TRUE(manager_->Watched(id));
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s)) << ::testing::PrintToString(Events(id));
  const int pid = manager_->Snapshot(id).PID;
  ASSERT_GT(pid, 0);
  auto lastRequest = std::chrono::steady_clock::now();
  // 12 s of requests, one a second, against an idle time of 10 s: an encoder that ignored the
  // requests would be stopped before the loop ends.
  for (auto until = lastRequest + 12s; std::chrono::steady_clock::now() < until;) {
    // Taken just before the call, so it is never later than the moment the manager starts counting
    // from. The check for at least 10 s below relies on that.
    lastRequest = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager_->Watched(id));
    std::this_thread::sleep_for(1s);
  }
  // The same pid shows that the encoder ran through without a stop and a new start in between.
  EXPECT_EQ(manager_->Snapshot(id).PID, pid);
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Live);

  // Unwatched for the idle time, the encoder ends and the channel sleeps
  // again; sleeping is neither a failure nor a restart.
  ASSERT_TRUE(WaitState(id, ChannelState::Sleeping, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - lastRequest, 10s);
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(fs::exists(dir / "index.m3u8"));
  const Runtime asleep = manager_->Snapshot(id);
  EXPECT_EQ(asleep.PID, 0);
  EXPECT_EQ(asleep.Restarts, 0);
  EXPECT_EQ(asleep.LastError, "");
  // Falling asleep, waking and falling asleep again write no event; only the start is recorded.
  EXPECT_EQ(Events(id), (std::vector<EventRow>{{"start", "Canal iniciado"}}));
  EXPECT_TRUE(Desired(id));

  // A sleeping channel stops at once; a looping one is never asleep.
  manager_->Stop(id, true);
  EXPECT_FALSE(manager_->Running(id));
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Offline);
  ASSERT_TRUE(manager_->Start(looping).has_value());
  // The result is true only for a started on-demand channel. A looping one gives false even while
  // its worker runs.
  EXPECT_FALSE(manager_->Watched(looping));
  ASSERT_TRUE(WaitState(looping, ChannelState::Live, 10s));
}

TEST_F(ManagerFake, StoredIntervalOutOfRangeCannotMakeAWorkerSpin) {
  {
    // As a restored archive or a hand-edited database may hold it.
    auto conn = store_->Lock();
    // Writing the JSON directly goes around whatever a normal change of the settings would check,
    // so the values have to be corrected when they are read.
    ASSERT_TRUE(conn->Run("UPDATE settings SET json=json_set(json,'$.check_interval',0,'$.stall_seconds',-5)").has_value());
  }
  const Settings s = store_->GetSettings();
  // The stored 0 is read as 2 and the -5 below as 4, the smallest spans allowed.
  EXPECT_EQ(s.CheckInterval, 2);
  EXPECT_EQ(s.StallSeconds, 4);
  const auto id = AddChannel({Media("a.mkv", "play 1000 300\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s));
  manager_->Stop(id, true);  // returns: the worker waits between checks
  EXPECT_FALSE(manager_->Running(id));
}

// Has no SetUp of its own, because its test changes the engine options before the manager is
// built.
class ManagerFloors : public EngineFixture {};

TEST_F(ManagerFloors, SmallestAllowedSpansKeepAHealthyEncoder) {
  // Check every 2 s, stall after 4 s: less than one 4-second segment. With
  // the engine's own floors the first segment and the next ones still
  // arrive in time.
  SetUpEngine(2, 4, "", [](EngineOptions& o) { o.floors = {}; });
  // Silent for 3 s and then 4 s for each segment: with a stall limit of 4 s taken literally, a
  // healthy encoder would be killed before its output could move.
  const auto id = AddChannel({Media("a.mkv", "sleep 3000\nplay 100 4000\n")});
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 20s));
  // 14 s cover about seven checks and three segments, enough for a limit that is too tight to show
  // itself.
  std::this_thread::sleep_for(14s);
  EXPECT_TRUE(EventsOf(id, "ffmpeg_error").empty()) << ::testing::PrintToString(Events(id));
  EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Live);
}

// Leaves the set-up to each test, since they need different stall limits, and one of them builds a
// new engine for every case.
class ManagerHostFaults : public EngineFixture {};

TEST_F(ManagerHostFaults, FailuresOfTheHostAreNotCountedAgainstFiles) {
  // `host` plants the fault in the engine options before the manager exists. `script` is what the
  // file would do if an encoder ran.
  struct Case {
    const char* name;
    std::function<void(EngineOptions&)> host;
    const char* script;
    std::string prefix;  // of the error text
  };
  const Case kCases[] = {
      {"overloaded host stalls the encoder", [](EngineOptions& o) { o.hostLoad = [] { return 12.5; }; },
       "err Past duration too large\nhang\n", "watchdog: salida HLS o tiempo de reproducción sin avance; Past duration too large\n"},
      {"no descriptors left to start it",
       [](EngineOptions& o) {
         // Takes the place of the real spawn and fails as the system does when the process has run
         // out of file descriptors; no encoder is ever started.
         o.factory = [](std::stop_token, const std::string& program, const std::vector<std::string>&,
                        sys::OutputSink) -> Result<std::unique_ptr<sys::ChildProcess>> {
           return std::unexpected(SysError(program, EMFILE));
         };
       },
       "play 100 300\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUpEngine(2, 4, "", c.host);
    // The tightest limits: a single counted failure would mark the only file, and a second restart
    // would be refused.
    ChangeSettings([](Settings& s) { s.MaxRestarts = 1; s.FileFailures = 1; });
    const std::string a = Media("a.mkv", c.script);
    const auto id = AddChannel({a});
    ASSERT_TRUE(manager_->Start(id).has_value());
    // Two failures in a row would open the circuit and one would mark the
    // file bad, were they counted.
    ASSERT_TRUE(WaitFor([&] { return EventsOf(id, "watchdog_restart").size() >= 2; }, 30s))
        << ::testing::PrintToString(Events(id));
    EXPECT_TRUE(manager_->Running(id));
    EXPECT_EQ(VideoState(id, a), std::make_pair(0, false));
    EXPECT_TRUE(EventsOf(id, "bad_file").empty());
    const std::string text = EventsOf(id, "ffmpeg_error")[0].message;
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_TRUE(text.ends_with(" (fallo del sistema: no cuenta contra el archivo)")) << text;
    manager_->Stop(id, true);
    // Called by hand to take the engine down between cases. The framework calls it once more after
    // the test body, so it has to work a second time and with the store already gone.
    TearDown();
    store_.reset();
  }
}

TEST_F(ManagerHostFaults, ManyChannelsStallingTogetherAreTheHostsFault) {
  SetUpEngine(2, 4);
  std::vector<std::int64_t> ids;
  // Every channel gets a file of its own, so the failure counts added up below belong to different
  // files.
  for (int i = 0; i < 4; ++i) ids.push_back(AddChannel({Media("h" + std::to_string(i) + ".mkv", "hang\n")}));
  for (auto id : ids) ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return !EventsOf(id, "ffmpeg_error").empty(); });
  }, 20s));
  // The first stalls of the window count; once two other channels stalled
  // within it, the next ones do not.
  int counted = 0;
  // Current names the file the channel was last on, and the first value of the pair is its failure
  // count.
  for (auto id : ids) counted += VideoState(id, manager_->Snapshot(id).Current).first;
  // The first stall sees no other stalled channel and the second sees one, so these may count. The
  // third and fourth see at least two and must not.
  EXPECT_LE(counted, 2);
}

TEST_F(ManagerHostFaults, ChannelsFallingBehindRealTimeRaiseOneWarningAndNoBlame) {
  // With a stall limit of 20 s the slow but moving output stays far from the watchdog, so only the
  // pace measurement can notice it.
  SetUpEngine(2, 20);
  // Output keeps moving, at 60 % of real time: the watchdog has nothing to
  // object to, but the host is past its capacity.
  std::vector<std::int64_t> ids;
  // The last number of the script is the pace in percent of real time; it comes back as the 60 %
  // in the warning.
  for (int i = 0; i < 3; ++i)
    ids.push_back(AddChannel({Media("s" + std::to_string(i) + ".mkv", "play 200 1000 60\n")}));
  const auto quick = AddChannel({Media("q.mkv", "play 200 1000\n")});
  for (auto id : ids) ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(manager_->Start(quick).has_value());
  ASSERT_TRUE(WaitFor([&] { return manager_->Pace().overloaded; }, 60s));
  const auto v = manager_->Pace();
  // The quick channel is measured as well, which gives the "3 de 4" of the text.
  EXPECT_EQ(v.measured, 4);
  EXPECT_EQ(v.behind, 3);
  EXPECT_EQ(v.warning,
            "El servidor no da abasto: 3 de 4 canales van por detrás del tiempo real (el más lento al 60 %)");
  std::this_thread::sleep_for(6s);  // more checks of every channel
  // The warning belongs to the host and is stored under channel id 0. Further checks while the
  // overload lasts must not repeat it.
  EXPECT_EQ(EventsOf(0, "overload"), (std::vector<EventRow>{{"overload", v.warning}}));
  for (auto id : ids) {
    EXPECT_EQ(manager_->Snapshot(id).State, ChannelState::Live);
    EXPECT_TRUE(EventsOf(id, "ffmpeg_error").empty()) << ::testing::PrintToString(Events(id));
  }
  // Stopped channels no longer count.
  for (auto id : ids) manager_->Stop(id, true);
  EXPECT_EQ(manager_->Pace().behind, 0);
  // Only the quick channel is still running.
  EXPECT_EQ(manager_->Pace().measured, 1);
}

TEST_F(ManagerFake, FullDiskIsNamedAsTheCauseAndNotCountedAgainstTheFile) {
  const std::string a = Media("a.mkv", "play 1000 300\n");
  const auto id = AddChannel({a});
  const std::string dir = StreamDirOf(id);
  fs::create_directories(dir);
  // Mounted over the folder the channel will use, so that only its stream runs out of space.
  // Mounting needs privileges; without them the test is skipped before there is anything to
  // unmount.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    // The destructor also runs when an ASSERT leaves the test early. MNT_DETACH takes the mount
    // away even if a process still has a file open in it.
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    // A short write still counts as progress. The loop ends only when write accepts nothing more,
    // at the latest after 64 chunks of 4 KiB in the 256 KiB.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  ChangeSettings([](Settings& s) { s.FileFailures = 1; });
  ASSERT_TRUE(manager_->Start(id).has_value());
  ASSERT_TRUE(WaitFor([&] { return !EventsOf(id, "ffmpeg_error").empty(); }, 20s));
  const std::string text = EventsOf(id, "ffmpeg_error")[0].message;
  // The cause found by the engine stands in front of the encoder's own words, so the reader sees
  // the full disk first.
  EXPECT_TRUE(text.starts_with("No queda espacio en el disco; ")) << text;
  EXPECT_TRUE(text.ends_with(" (fallo del sistema: no cuenta contra el archivo)")) << text;
  EXPECT_EQ(manager_->Snapshot(id).LastError, text);
  EXPECT_EQ(VideoState(id, a), std::make_pair(0, false));
  // Ends the worker and its encoder while the small file system is still mounted; the unmount
  // follows when the test returns.
  manager_->Stop(id, true);
}

// What a new service does before it starts any channel: encoders in the stream folders of known
// channels are killed and recorded, and any other process of the same program is left alone.
TEST_F(ManagerFake, LeftoversOfAnEarlierInstanceAreReclaimedAtStart) {
  const auto a = AddChannel({Media("a.mkv", "play 1000 300\n")});
  const auto b = AddChannel({Media("b.mkv", "play 1000 300\n")});
  fs::create_directories(StreamDirOf(a));
  fs::create_directories(StreamDirOf(b));
  // An encoder for each channel, as a killed service leaves them, and one
  // writing somewhere else, which is none of ours.
  auto leftA = foreignEncoder(encoder_, Media("ha.mkv", "ignore-term\nhang\n"), StreamDirOf(a));
  auto leftB = foreignEncoder(encoder_, Media("hb.mkv", "hang\n"), StreamDirOf(b));
  fs::create_directories(tmp_ / "elsewhere");
  auto other = foreignEncoder(encoder_, Media("hc.mkv", "hang\n"), (tmp_ / "elsewhere").string());
  ASSERT_TRUE(leftA && leftB && other);
  // Both leftovers must be visible to the scan first, or the reclaim could run too early and miss
  // one.
  ASSERT_TRUE(WaitFor([&] { return ownedPIDs(StreamDirOf(a), encoder_).size() == 1 &&
                                   ownedPIDs(StreamDirOf(b), encoder_).size() == 1; }, 5s));

  // The result is empty although two encoders were killed, so it is not a list of what was ended;
  // those pids are found in the events.
  EXPECT_TRUE(manager_->ReclaimLeftovers().empty());
  // This one ignores SIGTERM, so only SIGKILL can have ended it.
  EXPECT_EQ(leftA->Wait().error().message, "signal: killed");
  EXPECT_EQ(leftB->Wait().error().message, "signal: killed");
  EXPECT_FALSE(Gone(other->Pid()));
  EXPECT_EQ(EventsOf(a, "encoder_leftover"),
            (std::vector<EventRow>{{"encoder_leftover", "Codificadores de una ejecución anterior terminados: [" +
                                                            std::to_string(leftA->Pid()) + "]"}}));
  // Start refuses a channel whose folder still has an encoder, so both successes confirm that the
  // folders are free.
  ASSERT_TRUE(manager_->Start(a).has_value());
  ASSERT_TRUE(manager_->Start(b).has_value());
  // The manager does not touch this process, so the test has to end it.
  other->Kill();
}

}  // namespace
}  // namespace tivel::testing
