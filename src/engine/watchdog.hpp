#pragma once
// One encoder attempt of a channel's worker under the watchdog: the checks
// before the start, the encoder with its threads, its place in the worker's
// record, and the periodic check of progress, duplicates and HLS output.
// Only the worker loop (supervision.cpp) uses it; what it reaches of the
// manager goes through the WatchdogHost the worker lends it.
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/attempt.hpp"
#include "engine/ff_args.hpp"
#include "engine/hls_watch.hpp"
#include "engine/manager.hpp"
#include "engine/stream_clock.hpp"
#include "store/records.hpp"
#include "util/error.hpp"

namespace tivel {

struct Settings;

// How one attempt ended. `hostFault`: the cause lies with the host (no
// descriptors, memory or thread to start the encoder, a full disk, an
// overloaded host stalling encoders, the encoder, the prober or the media
// gone), so the file and the circuit do not pay for it.
struct AttemptOutcome {
  Result<> result;
  bool hostFault = false;
  // For an encoder that ran: when it was started and when it ended, and
  // the seconds of media it wrote.
  std::chrono::steady_clock::time_point started{}, ended{};
  double played = 0;
  // What it listed in the playlist (nothing for one that did not start).
  RunListing listing;
  // An on-demand channel's encoder stopped because nobody watched it for
  // the idle time: neither a success nor a failure.
  bool unwatched = false;
  // A burst that the watchdog ended once it had listed its segments: a
  // paced run continues it (a burst's encoder that ends by itself has
  // reached the end of its -t or of its file).
  bool cut = false;
};

// What one attempt plays.
struct AttemptJob {
  const Video& entry;  // the playlist entry as stored
  std::string input;   // its path, resolved under the media root
  std::string mode;    // the effective encoder mode
  EncodePlan plan;
  // The paced run after a burst goes on with what the burst listed a moment
  // before: a playlist written since the burst began counts as this
  // attempt's, so that the channel shows LIVE again at the first look.
  std::optional<TimePoint> since = std::nullopt;
};

// What a watchdog reaches outside its attempt: the engine's encoder and the
// channel whose attempt it watches. A channel's worker lends its own to
// each attempt and outlives it; every call comes from that worker's thread.
class WatchdogHost {
 public:
  // The encoder every attempt runs, also what the scan for duplicates of
  // the channel's encoder looks for.
  virtual const std::string& EncoderPath() const = 0;
  // Starts that encoder.
  virtual const ProcessFactory& Factory() const = 0;
  // The floors under the configured stall span.
  virtual const EngineOptions::SpanFloors& Floors() const = 0;
  // The channel's stream directory.
  virtual const std::string& Dir() const = 0;
  // Whether the channel runs its encoder only while someone watches it.
  virtual bool OnDemand() const = 0;

  // Applies `change` to the channel's runtime under the manager's lock;
  // nothing when the worker has no record any more.
  virtual void Update(const std::function<void(Runtime&)>& change) = 0;
  // Points the worker's record at the running encoder, so that a stop can
  // reach it, or lets go of it (nullptr); under the manager's lock.
  virtual void Publish(sys::ChildProcess* process) = 0;
  // How long ago the last request for the channel's stream came (the
  // longest span when none came). Takes the demand lock alone.
  virtual std::chrono::steady_clock::duration UnwatchedFor() = 0;
  // Records a stall of the channel's encoder and tells whether the host is
  // to blame: it is overloaded, or two other channels stalled within the
  // last two check intervals.
  virtual bool StallIsHostFault(std::chrono::seconds checkInterval) = 0;
  // The channel's encoder lately wrote `pace` seconds of media per second.
  virtual void NotePace(double pace) = 0;

 protected:
  ~WatchdogHost() = default;
};

class Watchdog {
 public:
  using Steady = std::chrono::steady_clock;

  // Starts the attempt of `job` for `host`'s channel. Fails, as the
  // attempt's outcome, with "proceso duplicado antes de inicio: %v" when
  // encoders already write the channel's directory (none is started), or
  // with the process factory's error or a refused thread (a host fault: the
  // encoder missing or not executable, descriptors, memory, processes or
  // threads used up; the file was never opened). On success the encoder
  // runs, the worker's record points at it and its runtime shows the new
  // attempt. Worker thread only; `host` must outlive the watchdog.
  static std::expected<std::unique_ptr<Watchdog>, AttemptOutcome> Start(WatchdogHost& host, std::stop_token stop,
                                                                        const AttemptJob& job,
                                                                        const Settings& settings);
  // Watches the attempt until it ends: the encoder exits (success when it
  // exited cleanly after at least a second), `stop` is requested ("context
  // canceled"), a check finds duplicates or a stall, or nobody watched an
  // on-demand channel for the idle time (the outcome says `unwatched`). The encoder has ended
  // and been reaped when this returns; the outcome tells what it listed in
  // the playlist. Call once.
  AttemptOutcome Watch(std::stop_token stop);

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
    Published(WatchdogHost& host, sys::ChildProcess* process);
    ~Published();
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

   private:
    WatchdogHost& host_;
  };

  Watchdog(WatchdogHost& host, const AttemptJob& job, const Settings& settings, HlsWatch watch,
           std::unique_ptr<EncoderAttempt> attempt);
  // Watch() up to the encoder's end.
  AttemptOutcome watchToEnd(std::stop_token stop);
  // Between checks, until the attempt's first playlist is written: whether
  // it is there now, and then the channel shows LIVE at once instead of at
  // the next check, seconds later.
  void quickLook();
  // For a burst: whether it has listed its segments.
  bool burstListed();
  // The periodic check at `now`; the outcome when it ends the attempt.
  std::optional<AttemptOutcome> check(Steady::time_point now);
  // "; " and the encoder's last standard-error bytes, or "" when it wrote none.
  std::string stderrTail() const;
  // Renews the channel's pace from the encoder's progress over the last
  // half minute.
  void measurePace(const EncoderAttempt::Progress& progress);

  WatchdogHost& host_;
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
  const TimePoint attemptStartWall_;
  // How long a clean exit must come after the start for the file to count
  // as played: a second, or less for an attempt that starts so near its
  // entry's end that less was meant to play.
  const Steady::duration minPlay_;
  // A burst (EncodePlan::Bursts) ends once it has listed this many
  // segments, or when the encoder ends by itself; 0 for a paced run.
  const std::size_t burstSegments_;
  // The playlist has been seen rewritten by this attempt: the channel shows
  // LIVE, and the quick looks between checks are over.
  bool seenLive_ = false;
  Steady::time_point lastPlaylistChange_;
  Steady::time_point lastSegment_;
  Steady::time_point nextTick_;
  // (when the output time last grew, that output time), oldest first,
  // spanning at least the pace window.
  std::deque<std::pair<Steady::time_point, double>> paceSamples_;
};

}  // namespace tivel
