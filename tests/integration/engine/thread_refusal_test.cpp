// The host refusing threads (the task limit reached) while channels run:
// every thread the engine starts, for the worker, the prober, the encoder's
// readers and copiers, must take the refusal as a fault of the host: back
// off, try again, say why, and never end the service or blame a file.
#include <chrono>
#include <string>
#include <vector>

#include "engine/probe.hpp"
#include "engine_fixture.hpp"
#include "support/wait_for.hpp"
#include "sys/process.hpp"
#include "thread_refusal.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRefused = "hilo: Resource temporarily unavailable";
constexpr const char* kNotCounted = " (fallo del sistema: no cuenta contra el archivo)";

class ThreadRefusal : public EngineFixture {
 protected:
  void SetUp() override { SetUpEngine(2, 4); }
  void TearDown() override {
    RefuseThreads(0);
    EngineFixture::TearDown();
  }
};

TEST_F(ThreadRefusal, ProcessStartsReportTheRefusalAndLeaveNothingBehind) {
  // The standard-output copier refused; the standard-error copier refused
  // while the first one already runs.
  for (int after : {0, 1}) {
    SCOPED_TRACE(after);
    sys::SpawnOptions o;
    o.stdoutSink = [](std::string_view) {};
    o.stderrSink = [](std::string_view) {};
    o.newProcessGroup = true;
    const auto t0 = std::chrono::steady_clock::now();
    RefuseThreads(1, after);
    auto child = sys::ChildProcess::Spawn("/bin/sleep", {"100"}, std::move(o));
    RefuseThreads(0);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message, "/bin/sleep: " + kRefused);
    // The child was killed and reaped at once, not after the 3 s given to
    // output streams that no copier reads.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }

  // The prober's timer, then each of its copiers.
  for (int after : {0, 1, 2}) {
    SCOPED_TRACE(after);
    RefuseThreads(1, after);
    auto d = Probe({}, Media("x.mkv", "out {}\n"), prober_);
    RefuseThreads(0);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().message.ends_with(kRefused)) << d.error().message;
  }
}

TEST_F(ThreadRefusal, StartTriesAgainThenFailsWithoutEndingAnything) {
  const auto id = AddChannel({Media("a.mkv", "play 100 300\n")});
  RefuseThreads(2);  // a short squeeze: the third request is granted
  ASSERT_TRUE(manager_->Start(id).has_value());
  EXPECT_EQ(ThreadRefusalsLeft(), 0);
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s));
  manager_->Stop(id, false);

  RefuseThreads(1000);
  auto started = manager_->Start(id);
  RefuseThreads(0);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "no se pudo iniciar el canal: " + kRefused);
  EXPECT_FALSE(manager_->Running(id));
  EXPECT_TRUE(Desired(id));  // the host's fault: the next service start resumes it
  const Runtime r = manager_->Snapshot(id);
  EXPECT_EQ(r.State, ChannelState::Offline);
  EXPECT_EQ(r.LastError, started.error().message);

  ASSERT_TRUE(manager_->Start(id).has_value());
  EXPECT_TRUE(WaitState(id, ChannelState::Live, 10s));
}

TEST_F(ThreadRefusal, LiveChannelRidesOutRefusalsAtItsFileChanges) {
  // Any failure counted would mark a file bad; two would open the circuit.
  ChangeSettings([](Settings& s) {
    s.FileFailures = 1;
    s.MaxRestarts = 1;
  });
  const std::string a = Media("a.mkv", "play 8 300\n"), b = Media("b.mkv", "play 8 300\n");
  const auto id = AddChannel({a, b});
  ASSERT_TRUE(manager_->Start(id).has_value());
  // A file change starts about ten threads (the prefetch, the probes'
  // timers and copiers, the encoder's copier, reader and waiter): one
  // refusal after 0 to 9 granted starts hits each of them in turn, and a
  // long run of refusals hits several attempts in a row.
  struct Case {
    int after, refusals;
  };
  std::vector<Case> cases;
  for (int after = 0; after < 10; ++after) cases.push_back({after, 1});
  cases.push_back({0, 20});
  ASSERT_TRUE(WaitState(id, ChannelState::Live, 10s)) << ::testing::PrintToString(Events(id));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.refusals << " refused after " << c.after);
    const int before = manager_->Snapshot(id).PID;
    RefuseThreads(c.refusals, c.after);
    // All refused, and an encoder started since: a refused attempt never
    // shows its process.
    ASSERT_TRUE(WaitFor([&] {
      const int pid = manager_->Snapshot(id).PID;
      return ThreadRefusalsLeft() == 0 && pid > 0 && pid != before;
    }, 20s)) << ::testing::PrintToString(Events(id));
    ASSERT_TRUE(manager_->Running(id));
  }
  EXPECT_TRUE(WaitState(id, ChannelState::Live, 10s));
  EXPECT_TRUE(Desired(id));
  EXPECT_EQ(VideoState(id, a), std::make_pair(0, false));
  EXPECT_EQ(VideoState(id, b), std::make_pair(0, false));
  EXPECT_TRUE(EventsOf(id, "bad_file").empty());
  EXPECT_TRUE(EventsOf(id, "circuit_open").empty());
  const auto errors = EventsOf(id, "ffmpeg_error");
  bool said = false;
  for (const auto& e : errors) {
    EXPECT_TRUE(e.message.ends_with(kNotCounted)) << e.message;
    said |= e.message.find(kRefused) != std::string::npos;
  }
  EXPECT_TRUE(said) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace tivel::testing
