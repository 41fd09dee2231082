#pragma once
// The channel manager: one supervised worker per running channel, each
// playing its playlist forever through one encoder process per entry.
//
// Threads per running channel: the worker, and per encoder attempt a
// progress reader, a waiter and a standard-error copier.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/attempt.hpp"
#include "engine/burst.hpp"
#include "engine/encoder_check.hpp"
#include "engine/ff_args.hpp"
#include "engine/loudness.hpp"
#include "engine/realtime.hpp"
#include "engine/stream_clock.hpp"
#include "store/records.hpp"
#include "sys/process.hpp"
#include "util/error.hpp"

namespace tivel {

class Store;
struct Settings;
struct AttemptJob;      // engine/watchdog.hpp
struct AttemptOutcome;  // engine/watchdog.hpp

// How the engine reaches the outside programs and the host. Tests replace
// any of them.
struct EngineOptions {
  // The program started for every playlist entry, and the executable the
  // ownership scan looks for.
  std::string encoderPath = kEncoderPath;
  // The prober asked for each file's codecs before it plays.
  std::string probePath = kProbePath;
  // Starts the encoder (empty: DefaultProcessFactory()).
  ProcessFactory factory;
  // The host's load per processor (empty: the 1-minute load average of
  // /proc/loadavg over the online processors).
  std::function<double()> hostLoad;
  // Floors under the configured stall span. Segments come every 4 s (a
  // copied file with long key-frame intervals: up to about 10 s) and
  // progress lines every 2 s, so a smaller span would kill healthy
  // encoders. Until its first segment exists an attempt is judged by the
  // start-up span only: opening a file and filling the first segment takes
  // longer than any later segment, the more so on a busy host.
  struct SpanFloors {
    std::chrono::seconds segment{12};
    std::chrono::seconds progress{8};
    std::chrono::seconds startup{30};
  } floors;
  // The first wait after a fault of the host (the encoder, the prober or the
  // media missing, descriptors or memory used up); each further fault in a
  // row waits one such step longer, up to six steps.
  std::chrono::milliseconds hostBackoff{5000};
  // How long a look at the encoder (EncoderCheck) is taken as still true:
  // many channels failing at once check it once, and a broken encoder is
  // looked at again at most this often.
  std::chrono::milliseconds encoderCheckReuse{30000};
  // For tests only: where the clock of a fresh playlist starts, in seconds,
  // instead of at the encoder's own origin, so that a test can watch the
  // 33-bit clock wrap within a minute (about 95443.7 s). The service sets it
  // from its environment (TIVEL_TEST_CLOCK_START), never from a request or
  // the database.
  std::optional<double> clockStart;
};

class Manager {
 public:
  // A manager over `store` whose playlist paths are confined to `mediaRoot`.
  Manager(Store& store, std::string mediaRoot, EngineOptions options = {});
  ~Manager();  // Shutdown() if the caller did not.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts channel `id`: errors "servicio deteniéndose", "canal ya activo",
  // "canal inexistente", "playlist vacía", why no entry can play (every one
  // marked bad, or missing: entries whose files are back lose that mark
  // first), "procesos propietarios existentes: [..]; detener primero", the database
  // error, or "no se pudo iniciar el canal: hilo: <reason>" when the host
  // refused the worker's thread three times within about 300 ms (the
  // channel then stays desired, and its runtime shows the error). Any
  // thread.
  Result<> Start(std::int64_t id);
  // Stops channel `id` and waits for its worker to end; `persist` also
  // clears the desired flag and records the stop event. Then kills every
  // encoder still writing the channel's directory (also leftovers of an
  // earlier run) and removes its playlist and segment files. Never fails.
  // Any thread but a worker's.
  void Stop(std::int64_t id, bool persist);
  // Stops every worker without touching desired flags; refuses later starts.
  // Any thread.
  void Shutdown();
  // Channel `id` is deleted: its ended worker's record and any retry are
  // dropped, so that nothing of it is shown for another channel. Call after
  // Stop(id, …). Any thread but a worker's.
  void Forget(std::int64_t id);
  // At service start, before Restore(): the service holds the data
  // directory's lock, so encoders found writing into its stream directories
  // are leftovers of an earlier instance that ended without stopping them
  // (a crash, kill -9). Kills their groups, waits up to `limit` for them to
  // go and records an `encoder_leftover` event per channel. Returns the ids
  // of the processes that were still there after the wait (normally none).
  // Any thread.
  std::vector<int> ReclaimLeftovers(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // At service start: starts every desired channel when autostart is on;
  // a channel that cannot start gets an `error` event. Any thread.
  void Restore();
  // The live state of channel `id` (derived from its last event when it has
  // no worker record). Any thread.
  Runtime Snapshot(std::int64_t id);
  // Whether channel `id` has a worker whose task has not ended. Any thread.
  bool Running(std::int64_t id);
  // Someone asks for channel `id`'s stream now (its playlist, a segment, its
  // continuous stream). An on-demand channel that sleeps wakes up: its
  // encoder starts at the timeline's position; one that runs stays awake
  // for the idle time setting from now. True when the channel runs on
  // demand (asleep or awake), so that the caller may wait for its playlist.
  // Never blocks. Any thread.
  bool Watched(std::int64_t id);
  // The streams of the media file `input` from the prober, remembered by
  // path, size and modification time (the next entry is probed while the
  // current one plays, so a file change does not wait for the prober);
  // nullopt when the file cannot be probed. Any thread.
  std::optional<MediaStreams> StreamsOf(std::stop_token stop, const std::string& input);
  // A number that changes whenever a channel's state, encoder, file, last
  // error or retry changes (not its progress or rate), so that a panel can
  // ask cheaply whether to draw again. Any thread; takes no lock.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_relaxed); }
  // Whether the host keeps real time: how many running encoders are behind
  // it and, past capacity, the Spanish warning the panel shows. Any thread.
  RealTime::Verdict Pace() const { return realtime_.Current(); }

 private:
  struct Worker {
    std::promise<void> fire;         // fired once, as the task's last action
    std::shared_future<void> done;   // fire's future
    Runtime runtime;                 // guarded by mu_
    sys::ChildProcess* cmd = nullptr;  // guarded by mu_; the running encoder
    // Runs its encoder only while watched (set at the start, guarded by mu_).
    bool onDemand = false;
    std::jthread task;               // its stop source is the worker's cancel
  };

  static bool fired(const Worker& w);
  // Applies `change` to the runtime of channel `id`'s worker record under
  // the lock; nothing when there is no record.
  void set(std::int64_t id, const std::function<void(Runtime&)>& change);
  // Start() under mu_: `retrying` when the manager tries again a channel
  // its worker gave up on (a `retry` event instead of `start`).
  Result<> startLocked(std::int64_t id, bool retrying);
  // Channel `id`'s worker gave up on it (`allBad`: no entry was left to
  // play): when it is tried again, the first wait `firstWait` seconds and
  // each give-up in a row a longer one. nullopt when it is not (retries off,
  // or no thread for them): the channel then stops being wanted.
  std::optional<TimePoint> scheduleRetry(std::int64_t id, int firstWait, bool allBad);
  // scheduleRetry with mu_ held.
  std::optional<TimePoint> scheduleRetryLocked(std::int64_t id, int firstWait, bool allBad);
  // The retry thread: starts each channel whose retry is due.
  void retryLoop(std::stop_token stop);
  // Tries channel `id` again: files that came back lose their marks (and,
  // after an all-bad give-up, the bad marks go, to be earned again), then
  // the channel starts; still unplayable, it waits the next step.
  void retry(std::int64_t id);
  // retries_ changed: the retry thread and the panel's generation learn it.
  // With mu_ held.
  void retriesChanged();
  // A pass of channel `id`'s playlist `videos` ended (its `pass`-th): a
  // channel in shuffled order gets a new order for the next one, each
  // entry once. Channels that follow the clock keep theirs (their guide
  // must stay true). Worker threads.
  void reshuffle(std::int64_t id, const std::vector<Video>& videos, std::uint64_t pass);
  // A file of channel `id` played to its end: its give-ups no longer count.
  void notePlayed(std::int64_t id);
  // Entries of `videos` marked missing whose files are there again lose the
  // mark (in `videos` and the store, with a file_back event).
  void recheckMissing(std::int64_t id, std::vector<Video>& videos);
  // Why no file can play now: HostProblem, or the encoder failing its own
  // check (looked at again while it fails). Worker threads.
  std::optional<std::string> hostProblem(std::stop_token stop);
  // The encoder's check (EncoderCheck::Look), with its change recorded once
  // as a system event.
  std::optional<std::string> lookAtEncoder(std::stop_token stop);
  // The worker's task: plays the playlist until stopped or given up
  // (supervision.hpp). What to do after each attempt is its
  // RestartPolicy's; one attempt is a Watchdog's.
  void run(std::stop_token stop, std::int64_t id, Worker* worker);
  // A worker's channel: its id, record and stream directory, and what the
  // watchdogs of its attempts reach of the manager (supervision.hpp).
  struct Seat;
  // Runs one attempt of `job` to its end.
  AttemptOutcome play(std::stop_token stop, Seat& seat, const AttemptJob& job, const Settings& settings);
  // The plan and effective mode for `input`: continue an existing playlist,
  // add silent audio, copy audio in copy mode when it can be, cap a
  // transcoded video at its source's rate, transcode a copy-mode file whose
  // video cannot be copied (recorded once per worker run and path in
  // `announced`). Fails, as a fault of the host, when the prober could not
  // be started or the host refused it a thread.
  Result<EncodePlan> planFor(std::stop_token stop, std::int64_t id, const std::string& input, const Video& entry,
                             const std::string& dir, std::string& mode, std::set<std::string>& announced);
  // Where the burst that fills a new playlist for `entry` reads (burst.hpp),
  // for a run of `plan` in `mode`; nullopt for none: a file too short, not
  // probed, or whose copied picture's key frames could not be found.
  // The key frames of the first video stream of `input` between `from` and
  // `to` on its clock; those of its opening kKeySearch seconds are kept
  // like its streams (by path, size and mtime).
  Result<std::vector<double>> keyFramesOf(std::stop_token stop, const std::string& input, double from, double to,
                                          bool opening);
  std::optional<BurstSpan> burstFor(std::stop_token stop, const std::string& input, const Video& entry,
                                    const std::string& mode, const EncodePlan& plan);
  // How long ago the last request for on-demand channel `id` came (the
  // longest span when none came).
  std::chrono::steady_clock::duration unwatchedFor(std::int64_t id);
  // An on-demand channel nobody watches: drops its stream files (a viewer
  // who comes back gets a fresh playlist at the timeline's position, not
  // minutes-old segments), shows it asleep and waits for a request. False
  // when the worker is stopped meanwhile.
  bool sleepUntilWatched(std::stop_token stop, const Seat& seat, std::chrono::steady_clock::duration idle);
  // StreamsOf with the prober's error.
  Result<MediaStreams> streamsOf(std::stop_token stop, const std::string& input);
  // Starts probing the first playable entry after `position` in the
  // background, so that its codecs are known when its turn comes; no thread
  // when the host refuses one, nor when that entry is `current` (the file
  // starting now, probed for its own start). The probe waits until the
  // current file has played a while (`currentSeconds`: how long it plays,
  // 0 when unknown), so it never competes with the start of its encoder.
  std::jthread prefetchAfter(const std::vector<Video>& videos, std::uint64_t position, const std::string& current,
                             double currentSeconds);

  // Records a watchdog stall of channel `id` and tells whether the host is
  // to blame: the host is overloaded, or two other channels stalled within
  // the last two check intervals (one cause shared by many channels at the
  // same moment is not theirs).
  bool stallIsHostFault(std::int64_t id, std::chrono::seconds checkInterval);
  // Channel `id`'s encoder lately wrote `pace` seconds of media per second
  // (nullopt: the channel has no encoder any more); the verdict on the
  // host is renewed and a change of it recorded once, as a system event.
  void notePace(std::int64_t id, std::optional<double> pace);

  Store& store_;
  const std::string root_;
  const std::string encoderPath_;
  const std::string probePath_;
  const ProcessFactory command_;
  const std::function<double()> hostLoad_;
  const EngineOptions::SpanFloors floors_;
  const std::chrono::milliseconds hostBackoff_;
  const std::optional<double> clockStart_;

  std::mutex probedMu_;  // guards probed_ and opening_; taken alone
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, MediaStreams> probed_;
  // The key frames of each file's first kKeySearch seconds, by the same key.
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, std::vector<double>> opening_;

  RealTime realtime_;  // guards itself

  std::mutex stallMu_;  // guards recentStalls_; taken alone
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> recentStalls_;

  // The running on-demand channels and when a request for each last came
  // (none yet at a worker's start, so the channel starts asleep). Watched()
  // runs on the network threads: it takes this lock alone, never mu_;
  // Start() takes it within mu_.
  std::mutex demandMu_;
  std::map<std::int64_t, std::optional<std::chrono::steady_clock::time_point>> watched_;
  std::condition_variable_any demand_;  // a request came; with demandMu_

  EncoderCheck encoderCheck_;  // guards itself
  std::atomic<std::uint64_t> generation_{0};  // see Generation()

  // Guards workers_, closed_, every worker's runtime and cmd, and the
  // retries below. Nests after the server's lock and before the store's
  // connection, never the reverse.
  std::mutex mu_;
  std::map<std::int64_t, std::unique_ptr<Worker>> workers_;
  bool closed_ = false;
  // Channels given up on but still wanted, and when each is tried again.
  struct Retry {
    std::chrono::steady_clock::time_point due;
    TimePoint at;         // `due` on the wall clock, as the runtime shows it
    bool allBad = false;  // no entry was left to play
  };
  std::map<std::int64_t, Retry> retries_;
  // Give-ups of each channel since one of its files last played to its end:
  // each waits longer than the one before.
  std::map<std::int64_t, int> giveUps_;
  std::uint64_t retryGeneration_ = 0;  // counts changes of retries_, for retryLoop's waits
  std::condition_variable_any retryCv_;  // with mu_
  std::jthread retrier_;  // retryLoop, started with the first retry; joined outside mu_

  // Measures the files of channels that even their sound (guards itself).
  // Last: its thread stops before anything it could use goes.
  LoudnessMeter loudness_;
};

}  // namespace tivel
