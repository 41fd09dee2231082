#pragma once
// A pool of threads for work that may block. It grows on demand up to its
// limit and shrinks again when its threads find nothing to do; beyond the
// limit, work waits in a queue. A thread that cannot be started (the host's
// task limit, memory) is a fault of the host, not of the work: the pool
// backs off, says why, and goes on with the threads it has.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tivel {

// Starts a thread running `body`; throws std::system_error when the host
// refuses one. The default is std::thread's constructor; tests inject one
// that fails.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
ThreadStarter DefaultThreadStarter();

// Waits between attempts to start a thread after one failed: from 50 ms,
// doubling, to at most 5 s; back to the start after a success. Not
// thread-safe; its owner's lock guards it.
class StartBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether an attempt may be made at `now`.
  bool Ready(Clock::time_point now) const { return now >= retryAt_; }
  // A failed attempt at `now`: the next waits longer. Returns true when
  // this failure begins an episode (the first since the last success), so
  // that the caller reports it once rather than at every retry.
  bool Failed(Clock::time_point now);
  void Succeeded() { delay_ = {}; retryAt_ = {}; }
  // The wait after the last failure (0 before any).
  std::chrono::milliseconds Delay() const { return delay_; }

 private:
  std::chrono::milliseconds delay_{0};
  Clock::time_point retryAt_{};
};

class ThreadPool {
 public:
  struct Options {
    // A thread that waited this long without work ends.
    std::chrono::milliseconds idle = std::chrono::seconds(10);
    ThreadStarter start;
    // Told, once per episode, why a thread could not be started. Called
    // without the pool's lock, from the thread that posted.
    std::function<void(const std::string&)> note;
    // Called when the last thread has ended for want of work (a burst is
    // over), by that thread, without the pool's lock: where memory the
    // burst's threads held can be given back.
    std::function<void()> drained;
  };

  explicit ThreadPool(std::size_t maxThreads) : ThreadPool(maxThreads, Options{}) {}
  ThreadPool(std::size_t maxThreads, Options options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() { Join(); }

  // Queues `task`; a new thread starts when none is idle and the limit
  // allows. Returns false, and drops the task, only when no thread runs
  // and none could be started: the caller then refuses the work. Any
  // thread.
  [[nodiscard]] bool Post(std::function<void()> task);

  // Runs what is queued, then ends the threads. A task posted afterwards
  // still runs, on a thread of its own that the next Join (or the
  // destructor) waits for.
  void Join();

  // Threads alive now, busy or idle.
  std::size_t Threads();

 private:
  void run();
  // Joins the threads that have ended by themselves. Caller holds no lock.
  void reap();

  const std::size_t max_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;         // not yet joined
  std::vector<std::thread::id> finished_;    // ended by themselves, not yet joined
  std::size_t live_ = 0;                     // threads still taking work
  std::size_t idle_ = 0;
  bool stopping_ = false;
  StartBackoff backoff_;
};

}  // namespace tivel
