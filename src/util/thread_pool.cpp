#include "util/thread_pool.hpp"

#include <algorithm>
#include <system_error>

namespace tivel {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{50};
constexpr std::chrono::milliseconds kLongestDelay{5000};

}  // namespace

ThreadStarter DefaultThreadStarter() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

// Successive failures wait 50, 100, 200 and so on up to 3200 ms, then 5000 ms.
bool StartBackoff::Failed(Clock::time_point now) {
  const bool first = delay_ == std::chrono::milliseconds{0};
  delay_ = first ? kFirstDelay : std::min(kLongestDelay, delay_ * 2);
  retryAt_ = now + delay_;
  return first;
}

ThreadPool::ThreadPool(std::size_t maxThreads, Options options) : max_(maxThreads), options_(std::move(options)) {}

bool ThreadPool::Post(std::function<void()> task) {
  reap();
  std::string why;
  bool queued = true;
  {
    std::unique_lock lock(mu_);
    // An idle thread takes a queued task only once it has woken: each task
    // already queued has claimed one of them, so a further task queues
    // only while one is left unclaimed, or at the limit.
    if (idle_ > queue_.size() || live_ >= max_) {
      queue_.push_back(std::move(task));
      cv_.notify_one();
      return true;
    }
    const auto now = StartBackoff::Clock::now();
    bool started = false;
    if (backoff_.Ready(now)) {
      try {
        auto body = [this] { run(); };
        threads_.push_back(options_.start ? options_.start(body) : std::thread(body));
        started = true;
        ++live_;
        backoff_.Succeeded();
      } catch (const std::system_error& e) {
        if (backoff_.Failed(now)) why = e.what();
      }
    }
    if (started || live_ > 0) {
      // Without a new thread the task waits for one of those running.
      queue_.push_back(std::move(task));
      cv_.notify_one();
    } else {
      queued = false;
    }
  }
  if (!why.empty() && options_.note) options_.note("no se pudo iniciar un hilo de trabajo: " + why);
  return queued;
}

void ThreadPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Tasks still running may post more and so add threads; the loop repeats until none is left.
  // Joining happens outside the lock, which the workers need to finish.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      finished_.clear();
    }
    if (threads.empty()) return;
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
}

std::size_t ThreadPool::Threads() {
  std::lock_guard lock(mu_);
  return live_;
}

void ThreadPool::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (finished_.empty()) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::ranges::find(finished_, it->get_id()) != finished_.end()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    finished_.clear();
  }
  // They have let go of the lock for good and are returning.
  for (auto& t : ended) t.join();
}

void ThreadPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool waited = cv_.wait_for(lock, options_.idle) == std::cv_status::timeout;
    --idle_;
    // Work that came while the wait ran out is still taken.
    if (waited && queue_.empty() && !stopping_) {
      finished_.push_back(std::this_thread::get_id());
      break;
    }
  }
  const bool drained = --live_ == 0 && !stopping_;
  lock.unlock();
  if (drained && options_.drained) options_.drained();
}

}  // namespace tivel
