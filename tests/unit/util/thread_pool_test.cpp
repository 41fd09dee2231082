#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tivel {
namespace {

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
      pool.Post([&] {
        work();
        pool.Post(work);  // handlers hand work on while the pool may be joining
      });
    pool.Join();
    EXPECT_EQ(done.load(), 40);
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 2) << "independent tasks ran side by side";

    // Work posted after a Join still runs, and the destructor waits for it.
    pool.Post(work);
  }
  EXPECT_EQ(done.load(), 41);
}

}  // namespace
}  // namespace tivel
