#pragma once
// A child process started directly (no shell) by fork and exec, owning its
// pipes and, optionally, its own process group.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/unique_fd.hpp"
#include "util/error.hpp"

namespace tivel::sys {

// Receives a chunk of a child's output, in order. Called from a copier thread.
using OutputSink = std::function<void(std::string_view)>;

struct SpawnOptions {
  // The child leads a new process group (its id is the child's pid) and
  // Kill() signals the whole group; otherwise Kill() signals the child alone.
  bool newProcessGroup = false;
  // Standard output as a pipe read through ReadStdout(), which ends once the
  // output has ended and Wait() is done with the streams. When false, it goes
  // to `stdoutSink`, or to /dev/null when that is empty.
  bool stdoutPipe = false;
  OutputSink stdoutSink;
  // Standard error goes to this sink, or to /dev/null when it is empty.
  OutputSink stderrSink;
  // A stop request on this token kills the process (see Kill()).
  std::stop_token cancel;
  // How long Wait() keeps waiting for the output streams to reach their end,
  // counted from the kill request or the process's exit, whichever is first.
  // After that the streams are closed on our side.
  std::chrono::milliseconds waitDelay{3000};
};

// Owns one started child: standard input is /dev/null, no other descriptor
// of ours stays open in it, the signal mask is empty and every signal has its
// default action, the environment and working directory are the caller's.
// Destroying the object kills the child (or its group) and waits for it, so
// a child never outlives its owner unwaited; and the kernel kills the child
// (SIGKILL) when the thread that spawned it ends, so that it dies with the
// service however the service ends, kill -9 included. The spawning thread
// must therefore outlive the child: the worker of a channel, or the thread
// that runs and waits for a probe.
//
// Threads: Wait() is called by one thread; Kill() and ReadStdout() may be
// called from any other thread at the same time.
class ChildProcess {
 public:
  // Starts `program` with `args` (without the program name). An argument
  // "/dev/fd/N" (N >= 3) hands the child our descriptor N, open at the same
  // number, so that the child reads exactly what we opened. On failure
  // returns "<program>: <reason>" ("<program>: hilo: <reason>" when the host
  // refused a thread to copy an output) and nothing is left running.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::string& program, const std::vector<std::string>& args,
                                                     SpawnOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const noexcept { return pid_; }

  // Sends SIGKILL to the child (or its whole group) unless it has already
  // been reaped, and starts the bounded wait for the output streams.
  void Kill();

  // Reads standard output (only with `stdoutPipe`). Returns the byte count,
  // 0 at its end or, once Wait() gave up on the streams, when nothing is
  // left to read at once; -1 on error.
  ssize_t ReadStdout(char* buf, size_t size);

  // Waits for the child to end and reaps it; then waits, within the bound of
  // `waitDelay`, for the output streams to end; once it returns the sinks
  // are no longer called. Returns success for exit status 0, else
  // "exit status <n>" or "signal: <name>". Call from one thread; later calls
  // return the first result.
  Result<> Wait();

  // "exit status <n>" / "signal: <name>" for a wait status; empty for 0.
  static std::string StatusText(int waitStatus);

 private:
  ChildProcess() = default;
  void copy(int fd, const OutputSink& sink, int stream);
  void streamEnded(int stream);

  pid_t pid_ = -1;
  SpawnOptions options_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd stdoutCopy_;  // stdout read end when it goes to a sink
  UniqueFd wake_;        // eventfd: becomes readable when streams are closed

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool reaped_ = false;
  bool waited_ = false;
  std::optional<std::chrono::steady_clock::time_point> boundStart_;
  int openStreams_ = 0;  // streams whose end has not been seen yet
  bool endSeen_[3] = {true, true, true};
  std::atomic<bool> closed_{false};
  Result<> result_;

  std::jthread stdoutCopier_;
  std::jthread stderrCopier_;
  struct OnStop {
    ChildProcess* self;
    void operator()() const { self->Kill(); }
  };
  std::optional<std::stop_callback<OnStop>> onStop_;
};

}  // namespace tivel::sys
