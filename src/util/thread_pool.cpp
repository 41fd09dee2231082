#include "util/thread_pool.hpp"

namespace tivel {

void ThreadPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ == 0 && live_ < max_) {
    ++live_;
    threads_.emplace_back([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

void ThreadPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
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
    if (stopping_) {
      --live_;
      return;
    }
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
}

}  // namespace tivel
