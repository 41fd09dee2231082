/*
 * Test-runs the encoder on a short generated picture and tone and remembers the outcome. Look
 * holds its mutex for the whole run, so concurrent callers wait and then share the stored verdict
 * while it is younger than reuse_. A run cut short by the deadline or a stop leaves verdict and
 * time as they were, so the next call tries again.
 */
#include "engine/encoder_check.hpp"

#include <vector>

#include "engine/bounded_log.hpp"
#include "engine/deadline.hpp"
#include "sys/process.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

// The part of the encoder's complaint put into the problem's text.
constexpr std::size_t kStderrInMessage = 600;

}  // namespace

EncoderCheck::EncoderCheck(std::string encoderPath, std::chrono::milliseconds reuse, std::chrono::milliseconds limit)
    : encoderPath_(std::move(encoderPath)), reuse_(reuse), limit_(limit) {}

std::vector<std::string> EncoderCheck::Args() {
  return {"-nostdin", "-hide_banner", "-loglevel", "error",
          "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=0.4",
          "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=0.4",
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
          "-c:a", "aac", "-ac", "2", "-f", "mpegts", "-y", "/dev/null"};
}

EncoderCheck::Verdict EncoderCheck::Look(std::stop_token stop) {
  std::lock_guard lk(mu_);
  const auto now = Steady::now();
  if (lookedAt_ && now - *lookedAt_ < reuse_) return {problem_, false};

  Deadline deadline(stop);
  if (auto armed = deadline.Arm(limit_); !armed) return {problem_, false};
  // Declared before the child, so it is destroyed after it: the sink writes here through a
  // reference.
  boundedLog err;
  sys::SpawnOptions options;
  options.newProcessGroup = true;
  options.stderrSink = [&err](std::string_view b) { err.Write(b); };
  options.cancel = deadline.Token();
  std::optional<std::string> problem;
  auto child = sys::ChildProcess::Spawn(encoderPath_, Args(), std::move(options));
  if (!child) {
    problem = "codificador averiado: " + child.error().message;
  } else if (auto ran = (*child)->Wait(); !ran) {
    // Killed by our own deadline or stop: the encoder may just be slow on
    // a busy host, which is no proof of anything.
    if (deadline.Ended()) return {problem_, false};
    std::string text = "codificador averiado: " + ran.error().message;
    const std::string tail = err.String();
    std::string_view trimmed = TrimSpace(tail);
    // Keeps the end of the output: of 1000 bytes the first 400 are dropped.
    if (trimmed.size() > kStderrInMessage) trimmed = trimmed.substr(trimmed.size() - kStderrInMessage);
    if (!trimmed.empty()) text += ": " + std::string(trimmed);
    problem = std::move(text);
  }
  // Compares only failing against working; a different error text on a repeated failure is not a
  // change.
  const bool changed = problem.has_value() != problem_.has_value();
  problem_ = std::move(problem);
  broken_ = problem_.has_value();
  // Read again because the run itself takes time: reuse_ counts from its end.
  lookedAt_ = Steady::now();
  return {problem_, changed};
}

bool EncoderCheck::Broken() const { return broken_; }

}  // namespace tivel
