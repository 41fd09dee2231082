#pragma once
// One encoder attempt: the started encoder process with the threads that
// read its progress and wait for its end. The type owns all of them and
// tears them down in the one safe order, whatever way the attempt ends.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/bounded_log.hpp"
#include "sys/process.hpp"
#include "util/error.hpp"

namespace tivel {

// Creates one started encoder process from the worker's cancellation, the
// program path and its arguments; `stderrSink` receives its standard error.
// The process must be bound to `stop` (a stop request kills its group), lead
// its own process group and have its standard output readable through
// ReadStdout().
using ProcessFactory = std::function<Result<std::unique_ptr<sys::ChildProcess>>(
    std::stop_token stop, const std::string& program, const std::vector<std::string>& args,
    sys::OutputSink stderrSink)>;

// The ordinary factory: fork and exec in a new process group, /dev/null stdin,
// stdout as a pipe, SIGKILL to the group on stop, 3 s bound on the final wait.
ProcessFactory DefaultProcessFactory();

class EncoderAttempt {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Starts `program` through `factory` bound to `stop`, with its standard
  // error kept in a boundedLog, and starts the progress reader and the
  // waiter. Errors: the factory's, or "hilo: <reason>" when the host refused
  // one of the threads (the encoder is then killed and reaped).
  static Result<std::unique_ptr<EncoderAttempt>> Start(const ProcessFactory& factory, std::stop_token stop,
                                                       const std::string& program,
                                                       const std::vector<std::string>& args);
  // Kills the encoder's group if it still runs, then joins the waiter and the
  // reader before the process handle goes: nothing outlives the object.
  ~EncoderAttempt();
  EncoderAttempt(const EncoderAttempt&) = delete;
  EncoderAttempt& operator=(const EncoderAttempt&) = delete;

  int Pid() const { return pid_; }
  sys::ChildProcess* Process() const { return proc_.get(); }

  // Waits until the encoder has ended (its outcome: success for exit status
  // 0), `until` has passed or `stop` is requested (nullopt for both).
  std::optional<Result<>> WaitExit(std::stop_token stop, SteadyTime until);
  // Runs the cancel action (SIGKILL to the group) and returns the outcome
  // once the encoder has ended.
  Result<> KillAndWait();

  struct Progress {
    double furthest = 0;      // highest output time reported, seconds
    SteadyTime lastProgress;  // when it last grew (initially: the start)
  };
  Progress GetProgress() const;
  // The last bytes of the encoder's standard error.
  std::string StderrTail() const { return log_->String(); }

 private:
  EncoderAttempt() = default;
  void readProgress();

  std::shared_ptr<boundedLog> log_;
  std::unique_ptr<sys::ChildProcess> proc_;
  int pid_ = 0;

  mutable std::mutex mu_;  // guards everything below up to the threads
  std::condition_variable_any cv_;
  std::optional<Result<>> outcome_;  // set once by the waiter
  Progress progress_;

  std::latch readerDone_{1};
  std::jthread reader_;
  std::jthread waiter_;
};

}  // namespace tivel
