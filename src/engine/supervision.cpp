// The worker loop of a running channel (supervision.hpp).
#include "engine/supervision.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <random>
#include <system_error>

#include "engine/burst.hpp"
#include "engine/host_check.hpp"
#include "engine/runs.hpp"
#include "engine/probe.hpp"
#include "engine/profile.hpp"
#include "engine/restart_policy.hpp"
#include "engine/stream_dir.hpp"
#include "engine/timeline.hpp"
#include "store/config.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "util/scope_guard.hpp"
#include "util/thread_start.hpp"

namespace tivel {

namespace {

using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// What `probe` answers for the file `input`, which it reads through the
// descriptor opened here, confined to the media tree (its argument is that
// descriptor's path). With a `cache` (guarded by `mu`), the answer is kept
// by path, size and mtime and asked again only for a file that changed;
// bounded, a huge library is probed again after a while, never kept whole.
template <class T, class Probe>
Result<T> probeOnce(const std::string& root, const std::string& input, std::mutex& mu,
                    std::map<std::tuple<std::string, std::int64_t, std::int64_t>, T>* cache, Probe probe) {
  auto media = sys::OpenBeneath(root, input);
  if (!media) return std::unexpected(media.error());
  struct stat st {};
  if (::fstat(media->Get(), &st) != 0) return std::unexpected(SysError(input, errno));
  auto key = std::tuple(input, static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  if (cache) {
    std::lock_guard lk(mu);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
  }
  Result<T> answer = probe(sys::HandedPath(media->Get()));
  if (!answer || !cache) return answer;
  std::lock_guard lk(mu);
  if (cache->size() >= 4096) cache->clear();
  cache->emplace(std::move(key), *answer);
  return answer;
}

constexpr auto kProbeLimit = std::chrono::milliseconds(10000);
// How long a file plays before the next entry is probed (at most half of
// it).
constexpr std::chrono::seconds kPrefetchDelay{5};

}  // namespace

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool SleepOrStop(std::stop_token stop, Steady::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return stop.stop_requested();
}

bool DiskFull(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  constexpr unsigned long long kRoom = 1 << 20;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kRoom;
}

bool PlaylistExists(const std::string& dir) {
  struct stat st {};
  return ::stat(sys::JoinPath(dir, kPlaylistName).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

double CatchUp::Rate(double duration) {
  rate_ = CatchUpRate(cost_, duration);
  return rate_;
}

void CatchUp::Played(Steady::time_point started, Steady::time_point ended, double mediaSeconds) {
  using Secs = std::chrono::duration<double>;
  double cost = std::max(0.0, Secs(ended - started).count() - mediaSeconds / rate_);
  if (afterSuccess_) cost += Secs(started - previousEnd_).count();
  cost_ = cost_ > 0 ? (cost_ + cost) / 2 : cost;
  previousEnd_ = ended;
  afterSuccess_ = true;
}

Manager::Seat::Seat(Manager& manager, std::int64_t id, Worker* worker, std::string dir, bool onDemand)
    : id(id), worker(worker), dir(std::move(dir)), onDemand(onDemand), manager_(manager) {}

const std::string& Manager::Seat::EncoderPath() const { return manager_.encoderPath_; }

const ProcessFactory& Manager::Seat::Factory() const { return manager_.command_; }

const EngineOptions::SpanFloors& Manager::Seat::Floors() const { return manager_.floors_; }

const std::string& Manager::Seat::Dir() const { return dir; }

bool Manager::Seat::OnDemand() const { return onDemand; }

void Manager::Seat::Update(const std::function<void(Runtime&)>& change) { manager_.set(id, change); }

void Manager::Seat::Publish(sys::ChildProcess* process) {
  std::lock_guard lk(manager_.mu_);
  worker->cmd = process;
}

Steady::duration Manager::Seat::UnwatchedFor() { return manager_.unwatchedFor(id); }

bool Manager::Seat::StallIsHostFault(std::chrono::seconds checkInterval) {
  return manager_.stallIsHostFault(id, checkInterval);
}

void Manager::Seat::NotePace(double pace) { manager_.notePace(id, pace); }

void Manager::run(std::stop_token stop, std::int64_t id, Worker* worker) {
  ScopeGuard finished([&] {
    {
      std::lock_guard lk(demandMu_);
      watched_.erase(id);
    }
    notePace(id, std::nullopt);
    set(id, [](Runtime& r) { r.PID = 0; });
    worker->fire.set_value();  // last action: the record may be replaced after it
  });

  bool onDemand;
  {
    std::lock_guard lk(mu_);
    onDemand = worker->onDemand;
  }
  Seat seat(*this, id, worker, StreamDir(store_.Data(), id), onDemand);

  // A channel given up on stops serving at once (players get 404, as from
  // a stopped channel, instead of a playlist that never moves again) and,
  // unless retries are off, stays wanted and is tried again later.
  const auto giveUp = [&](const RestartPolicy::GiveUp& why) {
    RemoveStreamFiles(seat.dir);
    notePace(id, std::nullopt);
    const auto retryAt = scheduleRetry(id, store_.GetSettings().RetrySeconds, why.state == ChannelState::BadFile);
    if (!retryAt) (void)store_.SetDesired(id, false);
    set(id, [&](Runtime& r) {
      r.State = why.state;
      if (why.showReason) r.LastError = why.reason;
      r.PID = 0;
      r.Progress = 0;
      r.Bitrate = 0;
    });
    store_.Event(id, why.event, why.reason);
  };
  if (auto made = sys::MakeDirs(seat.dir); !made) {
    // Where the stream cannot be written nothing plays: the host's fault,
    // shown and tried again like any other give-up.
    giveUp({ChannelState::Offline, EventKind::Error,
            "no se pudo crear el directorio del canal: " + made.error().message, true});
    return;
  }

  // Which entry, what failures cost, how long to wait and when to give up.
  RestartPolicy policy(hostBackoff_);
  // While the host cannot play any file (or the store cannot be read), the
  // channel shows "RESTARTING" and waits, blaming no file and keeping its
  // place. True when stopped meanwhile.
  const auto waitForHost = [&](const RestartPolicy::HostWait& wait) {
    if (wait.record) store_.Event(id, EventKind::FfmpegError, wait.text);
    set(id, [&](Runtime& r) {
      r.State = ChannelState::Restarting;
      r.LastError = wait.text;
      r.PID = 0;
    });
    return SleepOrStop(stop, wait.delay);
  };
  std::set<std::string> announced;
  CatchUp catchUp;
  StreamClock clock(seat.dir, clockStart_);
  // The shape of the last run that listed a segment in the playlist: the
  // next run joins it without a discontinuity (joins.hpp) when its own is
  // the same. Unknown at first, also over a playlist a previous service
  // left.
  std::optional<StreamShape> listedShape;
  // A clock channel follows its timeline: a start, a restart of the service
  // or a crash resumes where the timeline stands now. So does an on-demand
  // one each time it wakes up.
  const bool onClock = FollowsClock(store_.Playout(id));
  double anchor = onClock ? store_.Anchor(id) : 0;
  if (onClock && anchor == 0) {
    anchor = UnixNow();
    (void)store_.SetAnchor(id, anchor);
  }
  std::optional<double> lastCycle;
  std::optional<std::size_t> justPlayed;
  // Where the next run of the entry at `index` (still `path`) goes on after
  // one that failed, in seconds into the file.
  struct Resume {
    std::size_t index;
    std::string path;
    double seek;
  };
  std::optional<Resume> resume;
  // Where the media of the last run began in its file, when that is known
  // exactly: every encoded start, and a copied one at a key frame (a file's
  // start, a burst's, a resumption's). With the run's listed seconds it
  // tells where a failed run's media ends.
  std::optional<double> runFrom;
  for (;;) {
    if (stop.stop_requested()) return;
    const Settings settings = store_.GetSettings();
    if (onDemand) {
      const auto idle = seconds(settings.IdleStopSeconds);
      if (unwatchedFor(id) >= idle) {
        if (!sleepUntilWatched(stop, seat, idle)) return;
        // Asleep the channel changed nothing: what plays on waking is the
        // timeline's, and the settings and playlist are read afresh.
        catchUp.Failed();
        justPlayed.reset();
        continue;
      }
    }
    auto videos = store_.Videos(id);
    if (!videos) {
      catchUp.Failed();
      if (auto wait = policy.OnHostCheck("no se pudo leer la lista de reproducción: " + videos.error().message))
        if (waitForHost(*wait)) return;
      continue;
    }
    if (videos->empty()) {
      giveUp({ChannelState::BadFile, EventKind::AllBad, std::string(RestartPolicy::kEmpty), true});
      return;
    }
    recheckMissing(id, *videos);

    double seek = 0;
    if (onClock) {
      const double now = UnixNow();
      const double cycle = CycleLength(*videos);
      if (lastCycle && cycle != *lastCycle && policy.Next(*videos)) {
        // What plays changed under the timeline (an entry went bad): from
        // now on it is true again with the entry due next starting now.
        anchor = AnchorAt(*videos, policy.Position() % videos->size(), 0, now);
        (void)store_.SetAnchor(id, anchor);
        justPlayed.reset();
      }
      lastCycle = cycle;
      if (auto start = NextOnClock(*videos, anchor, now, justPlayed)) {
        policy.MoveTo(start->index);
        seek = start->seek;
      }
    }

    const auto next = policy.Next(*videos);
    if (!next) {
      giveUp(next.error());
      return;
    }
    const Video* entry = &(*videos)[*next];
    // An encoder that failed midway is followed by one that goes on where
    // the media it listed ends, never earlier: neither the file from its
    // start again nor (a timeline's position being later) a copied
    // picture's key frame before what was already shown.
    std::optional<double> resumed;
    if (resume && resume->index == *next && resume->path == entry->Path) resumed = resume->seek;
    resume.reset();
    if (resumed) seek = *resumed;

    // Without the encoder, the prober or the media no file can play: the
    // channel waits for the host, blaming no file and keeping its place.
    if (auto wait = policy.OnHostCheck(hostProblem(stop))) {
      catchUp.Failed();
      if (waitForHost(*wait)) return;
      continue;
    }
    // A file that is not there is skipped, not failed: marked missing until
    // it comes back, it costs the channel neither a restart nor a wait.
    if (FileAbsent(entry->Path)) {
      if (auto marked = store_.MarkVideo(entry->ID, true, RestartPolicy::kMissing); !marked) {
        catchUp.Failed();
        if (auto wait = policy.OnHostCheck("no se pudo anotar un archivo que falta: " + marked.error().message))
          if (waitForHost(*wait)) return;
        continue;
      }
      store_.Event(id, EventKind::FileMissing, entry->Path);
      policy.Skip();
      justPlayed.reset();
      continue;
    }

    std::string mode = store_.Mode(id);
    auto input = SafePath(root_, entry->Path);
    const auto t0 = Steady::now();
    AttemptOutcome outcome;
    std::jthread prefetch;
    try {
      // While this entry plays, the next playable one is probed.
      prefetch = prefetchAfter(*videos, policy.Position(), input ? *input : std::string(), entry->Duration - seek);
      if (!input) {
        outcome.result = std::unexpected(input.error());
      } else if (auto plan = planFor(stop, id, *input, *entry, seat.dir, mode, announced); !plan) {
        outcome = AttemptOutcome{std::unexpected(plan.error()), true};
      } else {
        plan->readRate = catchUp.Rate(entry->Duration);
        plan->seek = seek;
        // One encoder run of this entry on the channel's one clock, whose
        // media begins at `from` in the file when that is known.
        const auto run = [&](EncodePlan p, std::optional<double> from, std::optional<TimePoint> since) {
          runFrom = from;
          p.clockOffset = clock.Offset(p.continueList);
          // Recorded before the encoder writes. The same parameters on the
          // same clock: players need not reset.
          (void)StartRun(seat.dir, p.continueList,
                         RunRecord{.clockStart = p.clockOffset + kMuxerStart,
                                   .audioRate = p.shape ? p.shape->audioRate : 0,
                                   .joined = p.shape && listedShape && *p.shape == *listedShape,
                                   .file = entry->Path,
                                   .from = from.value_or(p.seek)});
          // The encoder reads the file the service opened, confined to the
          // media tree at the open, never a name a swapped link could move.
          auto media = sys::OpenBeneath(root_, *input);
          if (!media) return AttemptOutcome{std::unexpected(media.error())};
          AttemptOutcome out =
              play(stop, seat, AttemptJob{*entry, sys::HandedPath(media->Get()), mode, p, since}, settings);
          clock.Ended(out.listing);
          (void)EndRun(seat.dir, out.listing, clock.End());
          if (out.listing.segments > 0) listedShape = p.shape;
          return out;
        };
        // A new playlist is filled at once, and the paced run goes on from
        // where the burst's media ends.
        std::optional<BurstSpan> planned;
        if (!plan->continueList) planned = burstFor(stop, *input, *entry, mode, *plan);
        const bool encoded = mode == "transcode";
        // Copied, a seek finds the key frame at or before it: exact only at
        // a key frame (guarded, BurstSpan::kKeyGuard) or the file's start.
        std::optional<double> from;
        if (encoded || plan->seek == 0)
          from = plan->seek;
        else if (resumed)
          from = plan->seek - BurstSpan::kKeyGuard;
        bool paced = true;
        std::optional<TimePoint> burstBegan;
        if (planned) {
          const BurstSpan burst = *planned;
          EncodePlan b = *plan;
          b.seek = burst.Seek();
          b.burst = encoded ? kBurstSeconds : 0;
          b.burstSegments = kBurstSegments;
          burstBegan = Clock::now();
          outcome = run(b, burst.from, std::nullopt);
          if (!outcome.result || outcome.unwatched || outcome.listing.segments == 0) {
            paced = false;  // judged like any other attempt
          } else if (outcome.cut || outcome.listing.segments >= kBurstSegments) {
            plan->continueList = true;
            plan->seek = burst.Resume(outcome.listing.seconds);
            from = burst.from + outcome.listing.seconds;
          } else {
            paced = false;  // the file ended within the burst: played
          }
        }
        if (paced) outcome = run(*plan, from, burstBegan);
      }
    } catch (const std::system_error& e) {
      // A thread start left unguarded (every known one returns its refusal
      // as an error): still the host's fault, never the end of the service.
      outcome = AttemptOutcome{std::unexpected(SysError("hilo", e.code().value())), true};
    }
    if (stop.stop_requested()) return;
    if (outcome.unwatched) continue;  // the loop's next turn puts it to sleep
    if (outcome.result) {
      catchUp.Played(outcome.started, outcome.ended, outcome.played);
      // A file that played to its end is healthy: failures hours apart must
      // not add up to a bad mark.
      store_.ClearFailures(id, entry->Path);
      notePlayed(id);
      justPlayed = policy.Position() % videos->size();
      policy.OnPlayed();
      if (!onClock && policy.Position() % videos->size() == 0)
        reshuffle(id, *videos, policy.Position() / videos->size());
      continue;
    }

    catchUp.Failed();
    justPlayed.reset();
    // What the failed run listed is not played again.
    if (runFrom && outcome.listing.segments > 0 && outcome.listing.whole &&
        *runFrom + outcome.listing.seconds < entry->Duration - 1) {
      const bool copied = mode != "transcode";
      resume = Resume{static_cast<std::size_t>(*next), entry->Path,
                      *runFrom + outcome.listing.seconds + (copied ? BurstSpan::kKeyGuard : 0)};
    }
    // The host is looked at only when neither the attempt nor a full disk
    // already blames it; after a quick failure that is the encoder too,
    // which may fail on every input as it fails on this one.
    const bool noRoom = DiskFull(seat.dir);
    std::optional<std::string> hostSays;
    if (!noRoom && !outcome.hostFault) {
      hostSays = HostProblem(encoderPath_, probePath_, root_);
      if (!hostSays && QuickFailure(outcome)) hostSays = lookAtEncoder(stop);
    }
    const RestartPolicy::Failure failure =
        RestartPolicy::Judge(outcome.result.error().message, outcome.hostFault, noRoom, hostSays);
    const auto elapsed = Steady::now() - t0;
    store_.Event(id, EventKind::FfmpegError, failure.text);
    set(id, [&](Runtime& r) {
      r.State = ChannelState::Restarting;
      r.LastError = failure.text;
      r.PID = 0;
    });

    const RestartPolicy::Decision decision =
        failure.hostFault ? policy.OnHostFault()
                          : policy.OnFileFailed(entry->Path, elapsed, store_.CountFailure(id, *entry),
                                                RestartPolicy::LimitsOf(settings));
    if (decision.markBad) {
      store_.MarkBad(id, entry->Path);
      (void)store_.MarkVideo(entry->ID, false, RestartPolicy::BadReason(outcome.result.error().message));
      store_.Event(id, EventKind::BadFile, entry->Path);
    }
    if (decision.giveUp) {
      giveUp(*decision.giveUp);
      return;
    }
    store_.Event(id, EventKind::WatchdogRestart, failure.text);
    set(id, [](Runtime& r) { ++r.Restarts; });
    if (SleepOrStop(stop, decision.delay)) return;
  }
}

void Manager::reshuffle(std::int64_t id, const std::vector<Video>& videos, std::uint64_t pass) {
  if (videos.size() < 2) return;
  auto channel = store_.ChannelById(id);
  if (!channel || !*channel || (*channel)->Order != "shuffle") return;
  std::vector<Video> next = videos;
  // Seeded by the channel and the pass: the same run of passes after a
  // restart of the service, another order each pass.
  std::mt19937_64 random(static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL + pass);
  std::shuffle(next.begin(), next.end(), random);
  // The pass that ended played the last entry: the new one does not begin
  // with it again.
  if (next.front().Path == videos.back().Path) std::swap(next.front(), next.back());
  // Refused, and left for the next pass, when the playlist changed
  // meanwhile (an edit, a rescan).
  (void)store_.ReplacePlaylist(id, videos, next, std::nullopt, {});
}

std::optional<std::string> Manager::hostProblem(std::stop_token stop) {
  if (auto problem = HostProblem(encoderPath_, probePath_, root_)) return problem;
  if (!encoderCheck_.Broken()) return std::nullopt;
  return lookAtEncoder(std::move(stop));
}

std::optional<std::string> Manager::lookAtEncoder(std::stop_token stop) {
  const EncoderCheck::Verdict verdict = encoderCheck_.Look(std::move(stop));
  if (verdict.changed) {
    if (verdict.problem)
      store_.Event(0, EventKind::EncoderBroken, *verdict.problem + ": ningún archivo se marca mientras tanto");
    else
      store_.Event(0, EventKind::EncoderOk, "El codificador vuelve a funcionar: los canales siguen");
  }
  return verdict.problem;
}

bool QuickFailure(const AttemptOutcome& outcome) {
  if (outcome.result || outcome.listing.segments > 0) return false;
  const std::string& text = outcome.result.error().message;
  return text.starts_with("FFmpeg exit:") || text == "FFmpeg terminó sin reproducción suficiente";
}

bool Manager::sleepUntilWatched(std::stop_token stop, const Seat& seat, Steady::duration idle) {
  notePace(seat.id, std::nullopt);
  RemoveStreamFiles(seat.dir);
  set(seat.id, [](Runtime& r) {
    r.State = ChannelState::Sleeping;
    r.PID = 0;
    r.Current.clear();
    r.Progress = 0;
    r.Bitrate = 0;
  });
  {
    std::unique_lock lk(demandMu_);
    demand_.wait(lk, stop, [&] {
      auto it = watched_.find(seat.id);
      return it != watched_.end() && it->second && Steady::now() - *it->second < idle;
    });
  }
  if (stop.stop_requested()) return false;
  set(seat.id, [](Runtime& r) { r.State = ChannelState::Standby; });
  return true;
}

std::jthread Manager::prefetchAfter(const std::vector<Video>& videos, std::uint64_t position,
                                    const std::string& current, double currentSeconds) {
  const std::size_t n = videos.size();
  for (std::size_t k = 1; k <= n; ++k) {
    const Video& next = videos[(position + k) % n];
    if (next.Bad) continue;
    auto nextInput = SafePath(root_, next.Path);
    // The file starting now is probed for its own start: its next pass (a
    // playlist of one entry) finds it remembered.
    if (!nextInput || *nextInput == current) break;
    // A viewer of a channel just started waits for its encoder's first
    // segment, which a second prober on the processors would delay; the
    // next entry is only needed once this one ends.
    std::chrono::duration<double> delay = kPrefetchDelay;
    if (currentSeconds > 0) delay = std::min(delay, std::chrono::duration<double>(currentSeconds / 2));
    // Only an earlier answer: refused a thread, the entry is probed when its
    // turn comes.
    auto probing = StartThread([this, path = *nextInput, delay](std::stop_token st) {
      if (SleepOrStop(st, std::chrono::duration_cast<Steady::duration>(delay))) return;
      // Its opening's key frames too, which a copy-mode channel looks at.
      if (auto streams = StreamsOf(st, path))
        (void)keyFramesOf(st, path, streams->startTime, streams->startTime + kKeySearch, true);
    });
    if (probing) return std::move(*probing);
    break;
  }
  return {};
}

Result<EncodePlan> Manager::planFor(std::stop_token stop, std::int64_t id, const std::string& input,
                                    const Video& entry, const std::string& dir, std::string& mode,
                                    std::set<std::string>& announced) {
  EncodePlan plan;
  plan.continueList = PlaylistExists(dir);
  auto streams = streamsOf(stop, input);
  if (!streams) {
    // A prober that could not be started, or a thread the host refused,
    // says nothing about the file.
    if (streams.error().message.starts_with(probePath_ + ": ") || IsResourceError(streams.error()))
      return std::unexpected(streams.error());
    // A file whose streams are unknown is never copied: its video may be
    // something no player decodes. Transcoded, the encoder either makes
    // H.264 of it or reports what is wrong with it.
    if (mode != "transcode") {
      mode = "transcode";
      if (announced.insert(entry.Path).second)
        store_.Event(id, EventKind::Transcode,
                     "Se transcodifica " + entry.Path + ": no se pudieron leer sus pistas (" +
                         streams.error().message + ")");
    }
    return plan;
  }
  // What the channel makes of the file's picture and sound (engine/profile).
  const auto output = store_.OutputOf(id);
  const auto settings = store_.GetSettings();
  const auto languages = PreferredLanguages(output, settings);
  const auto lufs =
      output.Loudness ? loudness_.Lookup(input, ChooseAudioTrack(streams->audio, languages)) : std::nullopt;
  auto why = ShapePlan(plan, mode, entry.Path, *streams, output, languages, lufs, settings.LoudnessTarget);
  if (!why && mode != "transcode") {
    if (auto keys = keyFramesOf(stop, input, streams->startTime, streams->startTime + kKeySearch, true)) {
      // Copied, the segments would be longer than the playlist's target,
      // which must not change while it lives. Key frames that could not be
      // read leave the file copied, as before.
      if (auto cut = CutObstacle(*keys)) {
        mode = "transcode";
        why = *cut + ", los segmentos no serían de 4 s";
        // Planned again as the transcode it now is (its sound stays copied).
        (void)ShapePlan(plan, mode, entry.Path, *streams, output, languages, lufs, settings.LoudnessTarget);
      }
    }
  }
  if (why && announced.insert(entry.Path).second)
    store_.Event(id, EventKind::Transcode, "Se transcodifica " + entry.Path + ": " + *why);
  return plan;
}

std::optional<BurstSpan> Manager::burstFor(std::stop_token stop, const std::string& input, const Video& entry,
                                           const std::string& mode, const EncodePlan& plan) {
  // Only a file whose streams are known: the shape of the paced run that
  // joins the burst must be the burst's.
  if (!plan.shape) return std::nullopt;
  const bool copyVideo = mode != "transcode";
  double startTime = 0;
  std::vector<double> keys;
  if (copyVideo) {
    auto streams = streamsOf(stop, input);
    if (!streams) return std::nullopt;
    startTime = streams->startTime;
    const KeySearch search = BurstKeySearch(plan.seek, startTime);
    auto found = keyFramesOf(stop, input, search.from, search.to, search.from == startTime);
    if (!found) return std::nullopt;
    keys = std::move(*found);
  }
  return PlanBurst(plan.seek, entry.Duration, copyVideo, keys, startTime);
}

Result<std::vector<double>> Manager::keyFramesOf(std::stop_token stop, const std::string& input, double from,
                                                 double to, bool opening) {
  return probeOnce(root_, input, probedMu_, opening ? &opening_ : nullptr, [&](const std::string& handed) {
    return KeyFrames(stop, handed, from, to, probePath_, kProbeLimit);
  });
}

std::optional<MediaStreams> Manager::StreamsOf(std::stop_token stop, const std::string& input) {
  auto streams = streamsOf(std::move(stop), input);
  if (!streams) return std::nullopt;
  return std::move(*streams);
}

Result<MediaStreams> Manager::streamsOf(std::stop_token stop, const std::string& input) {
  return probeOnce(root_, input, probedMu_, &probed_, [&](const std::string& handed) {
    return ProbeStreams(stop, handed, probePath_, kProbeLimit);
  });
}

AttemptOutcome Manager::play(std::stop_token stop, Seat& seat, const AttemptJob& job, const Settings& settings) {
  auto watchdog = Watchdog::Start(seat, stop, job, settings);
  if (!watchdog) return std::move(watchdog.error());
  return (*watchdog)->Watch(stop);
}

}  // namespace tivel
