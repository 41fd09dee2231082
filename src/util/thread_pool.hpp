#pragma once
// A pool of threads for work that may block. It grows on demand up to its
// limit and never shrinks; beyond the limit, work waits in a queue.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tivel {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t maxThreads) : max_(maxThreads) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() { Join(); }

  // Queues `task`; a new thread starts when none is idle and the limit allows.
  void Post(std::function<void()> task);

  // Runs what is queued, then ends the threads. A task posted afterwards
  // still runs, on a thread of its own that the next Join (or the
  // destructor) waits for.
  void Join();

 private:
  void run();

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;  // not yet joined
  std::size_t live_ = 0;              // threads still taking work
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tivel
