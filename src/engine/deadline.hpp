#pragma once
// A cancellation for a run of an outside program (the prober, the
// encoder's self-check): it ends when the caller's token is stopped or when
// a time limit passes, remembering which came first.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "util/error.hpp"
#include "util/thread_start.hpp"

namespace tivel {

// Owned by the thread that runs the program; the timer is its own thread.
class Deadline {
 public:
  explicit Deadline(std::stop_token parent) : onParent_(parent, Ender{this, "context canceled"}) {}
  // Starts counting `limit`; the error when the host refused the timer's
  // thread. Call once.
  Result<> Arm(std::chrono::milliseconds limit) {
    auto timer = StartThread([this, limit](std::stop_token own) {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, own, limit, [] { return false; }) && !own.stop_requested())
        end("context deadline exceeded");
    });
    if (!timer) return std::unexpected(timer.error());
    timer_ = std::move(*timer);
    return {};
  }
  ~Deadline() {
    if (!timer_.joinable()) return;
    timer_.request_stop();
    timer_.join();
  }
  std::stop_token Token() const { return source_.get_token(); }
  bool Ended() const { return source_.stop_requested(); }
  std::string Cause() const {
    std::lock_guard lk(causeMu_);
    return cause_;
  }

 private:
  struct Ender {
    Deadline* self;
    const char* why;
    void operator()() const { self->end(why); }
  };
  void end(const char* why) {
    {
      std::lock_guard lk(causeMu_);
      if (cause_.empty()) cause_ = why;
    }
    source_.request_stop();
  }

  std::stop_source source_;
  mutable std::mutex causeMu_;  // guards cause_
  std::string cause_;
  std::mutex mu_;  // for the timer's wait only
  std::condition_variable_any cv_;
  std::stop_callback<Ender> onParent_;
  std::jthread timer_;
};

}  // namespace tivel
