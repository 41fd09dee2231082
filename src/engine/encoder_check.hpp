#pragma once
// Whether the encoder can play anything at all. An encoder that fails on
// every input (a broken upgrade of the system's FFmpeg, a missing library)
// looks, file by file, like a run of bad files: each would be blamed and
// marked, and nothing would come back when the encoder is mended. After a
// quick failure the worker asks this check, which encodes a tiny input the
// service makes itself (a generated picture and tone, no file involved);
// while that fails the failures are the host's, and channels wait for the
// encoder instead of marking their files.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tivel {

class EncoderCheck {
 public:
  using Steady = std::chrono::steady_clock;

  // What a look at the encoder found.
  struct Verdict {
    // Why the encoder cannot play anything ("codificador averiado: …"),
    // nullopt when it works.
    std::optional<std::string> problem;
    // The look found the encoder broken where it was working, or working
    // where it was broken: the caller records the change once.
    bool changed = false;
  };

  // Checks the encoder at `encoderPath`; a result younger than `reuse` is
  // given again instead of running a new check, so that many channels
  // failing at once run it once. `limit` bounds one run.
  explicit EncoderCheck(std::string encoderPath, std::chrono::milliseconds reuse = std::chrono::seconds(30),
                        std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Looks at the encoder now (or gives the recent result). A run that could
  // not finish (stopped, out of time, a thread refused) proves nothing and
  // leaves the verdict as it was. Blocks for the run; any thread, one run at
  // a time.
  Verdict Look(std::stop_token stop);
  // Whether the last look found the encoder broken. Any thread; never
  // waits for a run.
  bool Broken() const;

  // The arguments of the check: a generated 0.4-s picture and tone encoded
  // as a channel's would be (H.264, AAC, MPEG-TS), written nowhere.
  static std::vector<std::string> Args();

 private:
  const std::string encoderPath_;
  const std::chrono::milliseconds reuse_;
  const std::chrono::milliseconds limit_;

  mutable std::mutex mu_;  // one run at a time; guards the fields below
  std::optional<std::string> problem_;
  std::optional<Steady::time_point> lookedAt_;
  std::atomic<bool> broken_{false};  // problem_ has a value; read without mu_
};

}  // namespace tivel
