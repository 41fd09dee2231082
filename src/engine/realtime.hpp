#pragma once
// Whether the host keeps real time: each running encoder's pace (seconds of
// media written per second of wall time, over the last half minute) and the
// host's load decide one verdict for the whole service. Past capacity every
// channel falls behind at once while its output still moves, which the
// watchdog cannot see; this is where the service notices it, says so once,
// and keeps the blame off the files.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tivel {

class RealTime {
 public:
  using Steady = std::chrono::steady_clock;

  // A channel whose pace is under this is behind real time.
  static constexpr double kBehind = 0.95;
  // Runnable tasks per processor past which the host is overloaded whatever
  // the encoders report.
  static constexpr double kLoadLimit = 4.0;
  // How long the host must look overloaded before the warning comes, so
  // that the first channels measured after a start do not speak for all.
  static constexpr auto kConfirm = std::chrono::seconds(10);
  // How long the host must keep real time again before the warning goes.
  static constexpr auto kRecovery = std::chrono::seconds(60);
  // A pace not renewed for this long is forgotten (its encoder ended).
  static constexpr auto kFresh = std::chrono::seconds(90);

  struct Verdict {
    int measured = 0;    // channels with a recent pace
    int behind = 0;      // of those, how many are behind real time
    double slowest = 1;  // the lowest recent pace (1 without any)
    double load = 0;     // runnable tasks per processor
    bool overloaded = false;
    // "El servidor no da abasto: …" while overloaded, else empty.
    std::string warning;
  };

  // Channel `id`'s encoder wrote media at `pace` times real time lately.
  // Any thread.
  void Note(std::int64_t id, double pace, Steady::time_point now);
  // Channel `id` has no running encoder any more. Any thread.
  void Forget(std::int64_t id);
  // Decides the verdict at `now` with the host's `load` per processor. When
  // the service enters or leaves overload, the text of the one activity-log
  // line that says so; nullopt otherwise. Any thread.
  std::optional<std::string> Evaluate(Steady::time_point now, double load);
  // The verdict of the last Evaluate. Any thread.
  Verdict Current() const;

 private:
  Verdict judge(Steady::time_point now, double load);

  mutable std::mutex mu_;  // guards everything below; taken alone
  struct Pace {
    double pace = 1;
    Steady::time_point at;
  };
  std::map<std::int64_t, Pace> paces_;
  Verdict current_;
  std::optional<Steady::time_point> troubleSince_;  // while not overloaded: since when it looks so
  std::optional<Steady::time_point> soundSince_;    // while overloaded: since when the host looks sound
};

// The Spanish warning for `v` (which must be overloaded).
std::string OverloadWarning(const RealTime::Verdict& v);

}  // namespace tivel
