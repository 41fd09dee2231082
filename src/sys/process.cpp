#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "util/thread_start.hpp"

extern char** environ;

namespace tivel::sys {

namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

// What the child does between fork and exec, prepared before the fork so
// that the child calls nothing but system calls: no allocation, no lock.
struct ChildPlan {
  const char* program;
  char* const* argv;
  int in, out, err;  // become 0, 1 and 2
  int report;        // close-on-exec pipe: the errno of a failed exec
  bool newGroup;
  pid_t parent;
  // Descriptors handed over at their own numbers, ascending, with the
  // report pipe among them; every other one from 3 up is closed.
  std::array<int, 8> kept{};
  int keptCount = 0;
};

// The descriptor an argument "/dev/fd/N" (N >= 3) hands the child; -1 for
// any other argument.
int handedDescriptor(std::string_view arg) {
  constexpr std::string_view prefix = "/dev/fd/";
  if (!arg.starts_with(prefix)) return -1;
  int fd = -1;
  const char* first = arg.data() + prefix.size();
  const char* last = arg.data() + arg.size();
  auto [end, ec] = std::from_chars(first, last, fd);
  return ec == std::errc{} && end == last && fd >= 3 ? fd : -1;
}

// Runs in the forked child. Never returns.
[[noreturn]] void becomeChild(const ChildPlan& plan) {
  auto failed = [&](int err) {
    (void)!::write(plan.report, &err, sizeof err);
    ::_exit(127);
  };
  if (plan.newGroup && ::setpgid(0, 0) != 0) failed(errno);
  // Every signal back to its default action, before any is let through.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  // Dies with the service however it ends (a kill -9 included). The
  // signal follows the thread that forked, which owns the child until it
  // is reaped; a parent already gone before the call is caught here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed(errno);
  if (::getppid() != plan.parent) ::_exit(127);
  if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0) failed(errno);
  // Descriptors someone opened without close-on-exec (the instance lock, a
  // listening socket) must not stay open in a long-lived child either: all
  // go but the ones handed over, which stay across the exec, and the
  // report pipe, which closes itself at the exec.
  unsigned from = 3;
  for (int i = 0; i < plan.keptCount; ++i) {
    const auto fd = static_cast<unsigned>(plan.kept[i]);
    if (fd > from && ::syscall(SYS_close_range, from, fd - 1, 0u) != 0) failed(errno);
    if (plan.kept[i] != plan.report && ::fcntl(plan.kept[i], F_SETFD, 0) != 0) failed(errno);
    from = fd + 1;
  }
  if (::syscall(SYS_close_range, from, ~0u, 0u) != 0) failed(errno);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failed(errno);
  ::execve(plan.program, plan.argv, environ);
  failed(errno);
  ::_exit(127);  // not reached: failed() exits
}

std::string signalName(int sig) {
  // Lower-case names, as process failures are shown to the user.
  static constexpr const char* kNames[] = {
      nullptr,           "hangup",          "interrupt",        "quit",
      "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
      "floating point exception", "killed", "user defined signal 1", "segmentation fault",
      "user defined signal 2", "broken pipe", "alarm clock", "terminated"};
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

}  // namespace

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string ChildProcess::StatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
  return "exit status -1";
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& program,
                                                          const std::vector<std::string>& args, SpawnOptions options) {
  std::unique_ptr<ChildProcess> self(new ChildProcess());
  auto fail = [&](int err) { return std::unexpected(SysError(program, err)); };

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return fail(errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(errno);

  std::optional<Pipe> out, err;
  if (options.stdoutPipe || options.stdoutSink) {
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  }
  if (options.stderrSink) {
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    err = std::move(*p);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto report = MakePipe();
  if (!report) return std::unexpected(report.error());
  ChildPlan plan{program.c_str(),
                 argv.data(),
                 devNull.Get(),
                 out ? out->write.Get() : devNull.Get(),
                 err ? err->write.Get() : devNull.Get(),
                 report->write.Get(),
                 options.newProcessGroup,
                 ::getpid()};
  plan.kept[plan.keptCount++] = plan.report;
  for (const auto& a : args) {
    const int fd = handedDescriptor(a);
    if (fd < 0) continue;
    if (plan.keptCount == static_cast<int>(plan.kept.size())) return fail(EMFILE);
    // The descriptors that become 0-2 are ours until the child's dup2; one
    // of them handed over would be gone by then.
    if (fd == devNull.Get() || fd == plan.out || fd == plan.err || fd == plan.report) return fail(EBADF);
    plan.kept[plan.keptCount++] = fd;
  }
  std::sort(plan.kept.begin(), plan.kept.begin() + plan.keptCount);
  plan.keptCount = static_cast<int>(std::unique(plan.kept.begin(), plan.kept.begin() + plan.keptCount) - plan.kept.begin());
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return fail(forkError);
  report->write.Reset();
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(report->read.Get(), &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // The exec failed: the child has exited, and is reaped here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(execError != 0 ? execError : EIO);
  }

  self->pid_ = pid;
  self->wake_ = std::move(wake);
  if (out) {
    out->write.Reset();
    if (options.stdoutPipe) {
      // Read by the caller at its own pace; Wait() does not wait for it.
      self->stdout_ = std::move(out->read);
    } else {
      self->stdoutCopy_ = std::move(out->read);
      self->endSeen_[kStdout] = false;
      ++self->openStreams_;
    }
  }
  if (err) {
    err->write.Reset();
    self->stderr_ = std::move(err->read);
    self->endSeen_[kStderr] = false;
    ++self->openStreams_;
  }
  self->options_ = std::move(options);
  ChildProcess* raw = self.get();
  // A copier the host refuses to start fails the whole start: its stream
  // (and one whose copier was not tried yet) is given up as ended, so that
  // the destructor kills and reaps the child without waiting for it.
  auto refused = [&](const Error& why, bool stdoutToo) {
    if (stdoutToo) raw->streamEnded(kStdout);
    raw->streamEnded(kStderr);
    return std::unexpected(why.Wrap(program + ": "));
  };
  if (raw->stdoutCopy_) {
    auto copier = StartThread([raw] { raw->copy(raw->stdoutCopy_.Get(), raw->options_.stdoutSink, kStdout); });
    if (!copier) return refused(copier.error(), true);
    raw->stdoutCopier_ = std::move(*copier);
  }
  if (raw->stderr_) {
    auto copier = StartThread([raw] { raw->copy(raw->stderr_.Get(), raw->options_.stderrSink, kStderr); });
    if (!copier) return refused(copier.error(), false);
    raw->stderrCopier_ = std::move(*copier);
  }
  // Registered last: a token already stopped kills the child right here.
  raw->onStop_.emplace(raw->options_.cancel, OnStop{raw});
  return self;
}

ChildProcess::~ChildProcess() {
  onStop_.reset();  // waits for a stop callback that is running now
  bool waited;
  {
    std::lock_guard lk(mu_);
    waited = waited_;
  }
  if (!waited) {
    Kill();
    (void)Wait();
  }
  closed_ = true;
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }
  if (stdoutCopier_.joinable()) stdoutCopier_.join();
  if (stderrCopier_.joinable()) stderrCopier_.join();
}

void ChildProcess::Kill() {
  std::lock_guard lk(mu_);
  if (reaped_ || pid_ <= 0) return;
  // Until the child is reaped its pid (and so its group id) cannot be reused.
  ::kill(options_.newProcessGroup ? -pid_ : pid_, SIGKILL);
  if (!boundStart_) {
    boundStart_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
}

void ChildProcess::streamEnded(int stream) {
  std::lock_guard lk(mu_);
  if (endSeen_[stream]) return;
  endSeen_[stream] = true;
  --openStreams_;
  cv_.notify_all();
}

ssize_t ChildProcess::ReadStdout(char* buf, size_t size) {
  if (!stdout_) return -1;
  for (;;) {
    pollfd fds[2] = {{stdout_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // What the child wrote before it ended is still delivered.
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(stdout_.Get(), buf, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
    if (closed_) return 0;
  }
}

void ChildProcess::copy(int fd, const OutputSink& sink, int stream) {
  char buf[8192];
  for (;;) {
    if (closed_) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (closed_) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  streamEnded(stream);
}

Result<> ChildProcess::Wait() {
  {
    std::lock_guard lk(mu_);
    if (waited_) return result_;
  }
  // Wait for the end without reaping, so that the pid stays reserved while
  // Kill() may still signal it.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int waitErr = rc != 0 ? errno : 0;

  std::unique_lock lk(mu_);
  int status = 0;
  if (waitErr == 0) {
    // Whatever the leader left behind in its group goes with it.
    if (options_.newProcessGroup) ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
  const auto now = std::chrono::steady_clock::now();
  const auto start = boundStart_ ? std::min(*boundStart_, now) : now;
  cv_.wait_until(lk, start + options_.waitDelay, [&] { return openStreams_ == 0; });
  closed_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);

  if (waitErr != 0) {
    result_ = std::unexpected(SysError("wait", waitErr));
  } else {
    std::string text = StatusText(status);
    if (text.empty())
      result_ = {};
    else
      result_ = std::unexpected(Error{std::move(text)});
  }
  waited_ = true;
  Result<> result = result_;
  lk.unlock();
  // The copiers end at once now; afterwards no sink is called any more.
  if (stdoutCopier_.joinable()) stdoutCopier_.join();
  if (stderrCopier_.joinable()) stderrCopier_.join();
  return result;
}

}  // namespace tivel::sys
