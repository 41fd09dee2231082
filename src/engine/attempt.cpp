#include "engine/attempt.hpp"

#include "engine/hls_watch.hpp"
#include "util/thread_start.hpp"

namespace tivel {

namespace {

constexpr std::size_t kMaxProgressLine = 64 * 1024;

}  // namespace

ProcessFactory DefaultProcessFactory() {
  return [](std::stop_token stop, const std::string& program, const std::vector<std::string>& args,
            sys::OutputSink stderrSink) {
    sys::SpawnOptions o;
    o.newProcessGroup = true;
    o.stdoutPipe = true;
    o.stderrSink = std::move(stderrSink);
    o.cancel = std::move(stop);
    o.waitDelay = std::chrono::seconds(3);
    return sys::ChildProcess::Spawn(program, args, std::move(o));
  };
}

Result<std::unique_ptr<EncoderAttempt>> EncoderAttempt::Start(const ProcessFactory& factory, std::stop_token stop,
                                                              const std::string& program,
                                                              const std::vector<std::string>& args) {
  std::unique_ptr<EncoderAttempt> self(new EncoderAttempt());
  self->log_ = std::make_shared<boundedLog>();
  auto started = factory(std::move(stop), program, args, [log = self->log_](std::string_view b) { log->Write(b); });
  if (!started) return std::unexpected(started.error());
  self->proc_ = std::move(*started);
  self->pid_ = self->proc_->Pid();
  self->progress_.lastProgress = std::chrono::steady_clock::now();
  EncoderAttempt* raw = self.get();
  // A thread the host refuses ends the attempt before it began: the
  // destructor kills and reaps the encoder.
  auto reader = StartThread([raw] {
    raw->readProgress();
    raw->readerDone_.count_down();
  });
  if (!reader) return std::unexpected(reader.error());
  raw->reader_ = std::move(*reader);
  auto waiter = StartThread([raw] {
    Result<> r = raw->proc_->Wait();
    {
      std::lock_guard lk(raw->mu_);
      raw->outcome_ = std::move(r);
    }
    raw->cv_.notify_all();
    // The waiter ends only after the reader, so a joined waiter means both
    // threads are done with the process.
    raw->readerDone_.wait();
  });
  if (!waiter) {
    // Without a waiter the reader is let go here: the encoder is killed and
    // reaped, which ends its output.
    raw->proc_->Kill();
    (void)raw->proc_->Wait();
    return std::unexpected(waiter.error());
  }
  raw->waiter_ = std::move(*waiter);
  return self;
}

EncoderAttempt::~EncoderAttempt() {
  if (proc_) proc_->Kill();
  if (waiter_.joinable()) waiter_.join();
  if (reader_.joinable()) reader_.join();
}

void EncoderAttempt::readProgress() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t got = proc_->ReadStdout(buf, sizeof buf);
    if (got <= 0) return;
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto secs = ParseProgressLine(std::string_view(pending.data() + start, nl - start));
      if (!secs) continue;
      std::lock_guard lk(mu_);
      if (*secs > progress_.furthest) {
        progress_.furthest = *secs;
        progress_.lastProgress = std::chrono::steady_clock::now();
      }
    }
    pending.erase(0, start);
    // An overlong line ends reading; the stall test then ends the attempt.
    if (pending.size() > kMaxProgressLine) return;
  }
}

std::optional<Result<>> EncoderAttempt::WaitExit(std::stop_token stop, SteadyTime until) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, stop, until, [&] { return outcome_.has_value(); });
  return outcome_;
}

Result<> EncoderAttempt::KillAndWait() {
  proc_->Kill();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return outcome_.has_value(); });
  return *outcome_;
}

EncoderAttempt::Progress EncoderAttempt::GetProgress() const {
  std::lock_guard lk(mu_);
  return progress_;
}

}  // namespace tivel
