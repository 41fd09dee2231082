#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <system_error>
#include <thread>

#include "support/wait_for.hpp"

namespace tivel {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPoolTest, RunsEveryTaskWithinItsLimitIncludingTasksPostedByTasks) {
  std::atomic<int> running = 0, peak = 0, done = 0;
  auto work = [&] {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    ++done;
  };
  {
    ThreadPool pool(3);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(pool.Post([&] {
        work();
        EXPECT_TRUE(pool.Post(work));  // handlers hand work on while the pool may be joining
      }));
    pool.Join();
    EXPECT_EQ(done.load(), 40);
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 2) << "independent tasks ran side by side";

    // Work posted after a Join still runs, and the destructor waits for it.
    EXPECT_TRUE(pool.Post(work));
  }
  EXPECT_EQ(done.load(), 41);
}

// A task posted while the only idle thread has been handed another one,
// and has not woken yet, gets a thread of its own rather than waiting behind
// a task that may block for long (one waiting for it, here).
TEST(ThreadPoolTest, ATaskPostedWhileEveryThreadIsClaimedStartsAThread) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // One thread, idle.
    ThreadPool pool(8, {.idle = 10s});
    std::atomic<bool> warm = false;
    ASSERT_TRUE(pool.Post([&] { warm = true; }));
    ASSERT_TRUE(testing::WaitFor([&] { return warm.load(); }, 2s));
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pool.Threads(), 1u);

    std::atomic<bool> second = false, firstDone = false;
    ASSERT_TRUE(pool.Post([&] { firstDone = testing::WaitFor([&] { return second.load(); }, 2s); }));
    ASSERT_TRUE(pool.Post([&] { second = true; }));
    ASSERT_TRUE(testing::WaitFor([&] { return firstDone.load(); }, 3s)) << "the second task waited behind the first";
  }
}

TEST(ThreadPoolTest, ThreadsWithoutWorkEndAndThePoolGrowsAgain) {
  // Told once per burst, when its last thread has gone.
  std::atomic<int> drained = 0;
  ThreadPool pool(8, {.idle = 100ms, .drained = [&] { ++drained; }});
  for (int round = 0; round < 2; ++round) {
    std::latch started(8), release(1);
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(pool.Post([&] {
        started.count_down();
        release.wait();
      }));
    started.wait();
    EXPECT_EQ(pool.Threads(), 8u) << "round " << round;
    release.count_down();
    EXPECT_TRUE(testing::WaitFor([&] { return pool.Threads() == 0; }, 5s)) << "round " << round << ": "
                                                                           << pool.Threads() << " threads stay";
    EXPECT_TRUE(testing::WaitFor([&] { return drained.load() == round + 1; }, 1s)) << drained.load();
  }
  pool.Join();
  EXPECT_EQ(drained.load(), 2) << "a pool being joined is no burst that ended";
}

// A starter that the host refuses `failures` times, as pthread_create does
// at the task limit, then starts threads.
struct FlakyStarter {
  std::atomic<int> failures;
  std::atomic<int> attempts{0};
  ThreadStarter Get() {
    return [this](std::function<void()> body) {
      ++attempts;
      if (failures.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
      return std::thread(std::move(body));
    };
  }
};

TEST(ThreadPoolTest, AThreadTheHostRefusesIsRetriedAfterABackOffAndNeverEndsTheProcess) {
  FlakyStarter flaky{.failures = 3};
  std::vector<std::string> notes;
  std::mutex notesMu;
  ThreadPool pool(4, {.idle = 10s, .start = flaky.Get(), .note = [&](const std::string& why) {
                        std::lock_guard lock(notesMu);
                        notes.push_back(why);
                      }});
  std::atomic<int> ran = 0;
  // No thread runs and none starts: the work is refused, not queued for
  // nobody.
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  // Within the back-off no new attempt is made.
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(flaky.attempts.load(), 1);
  // It is tried again, with growing waits, until the host gives a thread.
  EXPECT_TRUE(testing::WaitFor([&] { return pool.Post([&] { ++ran; }); }, 5s));
  EXPECT_EQ(flaky.attempts.load(), 4);
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load() == 1; }, 5s));
  {
    std::lock_guard lock(notesMu);
    ASSERT_EQ(notes.size(), 1u) << "said once per episode";
    EXPECT_TRUE(notes[0].starts_with("no se pudo iniciar un hilo de trabajo: pthread_create")) << notes[0];
  }

  // With a thread running, refused starts leave the work queued for it.
  flaky.failures = 1000;
  std::latch busy(1), release(1);
  ASSERT_TRUE(pool.Post([&] {
    busy.count_down();
    release.wait();
  }));
  busy.wait();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Post([&] { ++ran; }));
  release.count_down();
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load() == 6; }, 5s));
  EXPECT_EQ(pool.Threads(), 1u);
}

}  // namespace
}  // namespace tivel
