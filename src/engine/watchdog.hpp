#pragma once
// One encoder attempt of a channel's worker under the watchdog: the checks
// before the start, the encoder with its threads, its place in the worker's
// record, and the periodic check of progress, duplicates and HLS output.
// Only the worker loop (supervision.cpp) uses it.
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/attempt.hpp"
#include "engine/hls_watch.hpp"
#include "engine/manager.hpp"

namespace tivel {

class Manager::Watchdog {
 public:
  using Steady = std::chrono::steady_clock;

  // Starts the attempt of `job`. Fails, as the attempt's outcome, with
  // "proceso duplicado antes de inicio: %v" when encoders already write the
  // channel's directory (none is started), or with the process factory's
  // error or a refused thread (a host fault: the encoder missing or not
  // executable, descriptors, memory, processes or threads used up; the file
  // was never opened). On success the encoder runs, the worker's record
  // points at it and its runtime shows the new attempt. Worker thread only.
  static std::expected<std::unique_ptr<Watchdog>, Outcome> Start(Manager& manager, std::stop_token stop,
                                                                 const Seat& seat, const Job& job,
                                                                 const Settings& settings);
  // Watches the attempt until it ends: the encoder exits (success when it
  // exited cleanly after at least a second), `stop` is requested ("context
  // canceled"), a check finds duplicates or a stall, or nobody watched an
  // on-demand channel for the idle time (the outcome says `unwatched`). The encoder has ended
  // and been reaped when this returns; the outcome tells what it listed in
  // the playlist. Call once.
  Outcome Watch(std::stop_token stop);

  // Kills the encoder if it still runs, after the worker's record has let
  // go of it.
  ~Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // Points the worker's record at the running encoder (so that Stop can
  // reach it) from construction to destruction.
  class Published {
   public:
    Published(Manager& manager, Worker* worker, sys::ChildProcess* process);
    ~Published();
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

   private:
    Manager& manager_;
    Worker* worker_;
  };

  Watchdog(Manager& manager, const Seat& seat, const Job& job, const Settings& settings, HlsWatch watch,
           std::unique_ptr<EncoderAttempt> attempt);
  // Watch() up to the encoder's end.
  Outcome watchToEnd(std::stop_token stop);
  // The periodic check at `now`; the outcome when it ends the attempt.
  std::optional<Outcome> check(Steady::time_point now);
  // "; " and the encoder's last standard-error bytes, or "" when it wrote none.
  std::string stderrTail() const;
  // Renews the channel's pace from the encoder's progress over the last
  // half minute.
  void measurePace(const EncoderAttempt::Progress& progress);

  Manager& manager_;
  const std::int64_t id_;
  const std::string dir_;
  const std::chrono::seconds interval_;
  // An on-demand channel's encoder ends after this long without a request.
  const std::optional<std::chrono::seconds> idleSpan_;
  const Steady::duration segmentSpan_, progressSpan_, startupSpan_;

  // The three parts below are declared in the order they come into being,
  // so they are destroyed backwards: the worker's record lets go of the
  // process first, then the attempt kills the encoder, reaps it and joins
  // its reader and waiter, and the directory watch (taken before the
  // encoder started, so older files never count as its progress) goes last.
  HlsWatch watch_;
  std::unique_ptr<EncoderAttempt> attempt_;
  Published published_;

  const Steady::time_point attemptStart_;
  Steady::time_point lastPlaylistChange_;
  Steady::time_point lastSegment_;
  Steady::time_point nextTick_;
  // (when the output time last grew, that output time), oldest first,
  // spanning at least the pace window.
  std::deque<std::pair<Steady::time_point, double>> paceSamples_;
};

}  // namespace tivel
