#include "engine/watchdog.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/host_check.hpp"
#include "engine/ownership.hpp"
#include "engine/stream_dir.hpp"
#include "store/settings.hpp"

namespace tivel {

namespace {

using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

constexpr auto kStaleSegment = seconds(600);
// How often an attempt looks for its first playlist between checks.
constexpr auto kQuickLook = std::chrono::milliseconds(250);
// How often a burst's playlist is read: it lists a segment in a fraction
// of a second.
constexpr auto kBurstLook = std::chrono::milliseconds(20);

// See Watchdog::minPlay_: half of what the entry had left to play after
// the seek, at most a second.
Steady::duration minimumPlay(const AttemptJob& job) {
  const Steady::duration full = seconds(1);
  if (!(job.plan.seek > 0) || !(job.entry.Duration > job.plan.seek)) return full;
  const std::chrono::duration<double> half((job.entry.Duration - job.plan.seek) / 2);
  return std::min(full, std::chrono::duration_cast<Steady::duration>(half));
}
// A segment that left the playlist this long after it was written is no
// longer fetched by any player (the playlist spans about 32 s).
constexpr auto kUnlistedSegment = seconds(60);

// Whether the encoder could not be started for a reason of the host's:
// any failure of the process factory itself (the encoder missing or not
// executable, descriptors, memory or processes used up) or a thread it was
// refused. The file was never opened, so it cannot be to blame.
bool startFailureIsHosts(const Error& e, const std::string& encoderPath) {
  return e.message.starts_with(encoderPath + ": ") || IsResourceError(e);
}

}  // namespace

Watchdog::Published::Published(WatchdogHost& host, sys::ChildProcess* process) : host_(host) {
  host_.Publish(process);
}

Watchdog::Published::~Published() { host_.Publish(nullptr); }

std::expected<std::unique_ptr<Watchdog>, AttemptOutcome> Watchdog::Start(WatchdogHost& host, std::stop_token stop,
                                                                       const AttemptJob& job,
                                                                       const Settings& settings) {
  const std::string& dir = host.Dir();
  const std::string& encoder = host.EncoderPath();
  if (auto before = ownedPIDs(dir, encoder); !before.empty())
    return std::unexpected(AttemptOutcome{Fail("proceso duplicado antes de inicio: " + FormatPIDs(before))});

  // Taken before the encoder starts: what is on disk now is not its doing.
  HlsWatch watch(dir);
  auto started =
      EncoderAttempt::Start(host.Factory(), std::move(stop), encoder, ffArgs(job.input, job.mode, dir, job.plan));
  if (!started)
    return std::unexpected(
        AttemptOutcome{std::unexpected(started.error()), startFailureIsHosts(started.error(), encoder)});
  return std::unique_ptr<Watchdog>(new Watchdog(host, job, settings, std::move(watch), std::move(*started)));
}

Watchdog::Watchdog(WatchdogHost& host, const AttemptJob& job, const Settings& settings, HlsWatch watch,
                   std::unique_ptr<EncoderAttempt> attempt)
    : host_(host),
      dir_(host.Dir()),
      interval_(settings.CheckInterval),
      idleSpan_(host.OnDemand() ? std::optional(seconds(settings.IdleStopSeconds)) : std::nullopt),
      segmentSpan_(std::max<Steady::duration>(seconds(settings.StallSeconds), host.Floors().segment)),
      progressSpan_(std::max<Steady::duration>(seconds(settings.StallSeconds), host.Floors().progress)),
      startupSpan_(std::max<Steady::duration>(seconds(settings.StallSeconds), host.Floors().startup)),
      watch_(std::move(watch)),
      attempt_(std::move(attempt)),
      published_(host, attempt_->Process()),
      attemptStart_(Steady::now()),
      attemptStartWall_(job.since.value_or(Clock::now())),
      minPlay_(minimumPlay(job)),
      burstSegments_(job.plan.Bursts() ? std::max<std::size_t>(1, job.plan.burstSegments) : 0),
      lastPlaylistChange_(attemptStart_),
      lastSegment_(attemptStart_),
      nextTick_(attemptStart_ + interval_) {
  host_.Update([&, pid = attempt_->Pid()](Runtime& r) {
    r.PID = pid;
    r.Current = job.entry.Path;
    r.Progress = 0;
    r.Bitrate = 0;
    r.State = ChannelState::Standby;
    r.Duplicates = 0;
  });
}

std::string Watchdog::stderrTail() const {
  const std::string tail = attempt_->StderrTail();
  return tail.empty() ? std::string() : "; " + tail;
}

AttemptOutcome Watchdog::Watch(std::stop_token stop) {
  AttemptOutcome outcome = watchToEnd(std::move(stop));
  // The encoder is gone: the playlist as it left it.
  (void)watch_.Check(interval_, Clock::now());
  outcome.listing = watch_.Listing();
  // A file shorter than a segment lists its one segment as it ends, after
  // the last look: the stream moved all the same.
  if (outcome.result && outcome.listing.segments > 0 && !seenLive_)
    host_.Update([](Runtime& r) {
      r.State = ChannelState::Live;
      r.LastError.clear();
    });
  return outcome;
}

AttemptOutcome Watchdog::watchToEnd(std::stop_token stop) {
  for (;;) {
    const auto wakeAt = burstSegments_ > 0 ? std::min(nextTick_, Steady::now() + kBurstLook)
                        : seenLive_      ? nextTick_
                                         : std::min(nextTick_, Steady::now() + kQuickLook);
    if (auto exited = attempt_->WaitExit(stop, wakeAt)) {
      if (!*exited) return {Fail("FFmpeg exit: " + exited->error().message + "; " + attempt_->StderrTail())};
      // A burst is over in a fraction of a second: what it listed counts.
      if (Steady::now() - attemptStart_ >= minPlay_ || burstSegments_ > 0)
        return {.started = attemptStart_, .ended = Steady::now(), .played = attempt_->GetProgress().furthest};
      return {Fail("FFmpeg terminó sin reproducción suficiente")};
    }
    if (stop.stop_requested()) {
      attempt_->KillAndWait();
      return {Fail("context canceled")};
    }
    if (burstSegments_ > 0 && burstListed()) {
      // Its last segment is whole and listed; the one it was writing is a
      // temporary file that nobody lists.
      attempt_->KillAndWait();
      return {.started = attemptStart_, .ended = Steady::now(), .played = attempt_->GetProgress().furthest,
              .cut = true};
    }
    const auto now = Steady::now();
    if (now < nextTick_) {
      if (!seenLive_) quickLook();
      continue;
    }
    // Like a ticker: a slow check drops ticks rather than running late ones
    // back to back.
    while (nextTick_ <= now) nextTick_ += interval_;
    if (auto ended = check(now)) return std::move(*ended);
  }
}

bool Watchdog::burstListed() {
  (void)watch_.Check(interval_, Clock::now());
  if (watch_.Listing().segments < burstSegments_) return false;
  if (!seenLive_) quickLook();
  return true;
}

void Watchdog::quickLook() {
  struct stat st {};
  if (::stat(StreamPath(dir_, kPlaylistName).c_str(), &st) != 0 || st.st_size == 0) return;
  const TimePoint written{std::chrono::duration_cast<Clock::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  if (written <= attemptStartWall_) return;
  seenLive_ = true;
  host_.Update([furthest = attempt_->GetProgress().furthest](Runtime& r) {
    r.State = ChannelState::Live;
    r.LastError.clear();
    r.Progress = furthest;
  });
}

std::optional<AttemptOutcome> Watchdog::check(Steady::time_point now) {
  const auto progress = attempt_->GetProgress();
  const int pid = attempt_->Pid();
  const auto owned = ownedPIDs(dir_, host_.EncoderPath());
  const int duplicates = owned.size() < 2 ? 0 : static_cast<int>(owned.size()) - 1;
  host_.Update([&](Runtime& r) { r.Duplicates = duplicates; });
  if (owned.size() > 1) {
    for (int other : owned)
      if (other != pid) ::kill(other, SIGKILL);
    attempt_->KillAndWait();
    return AttemptOutcome{Fail("procesos duplicados del canal eliminados")};
  }

  if (idleSpan_ && host_.UnwatchedFor() >= *idleSpan_) {
    attempt_->KillAndWait();
    return AttemptOutcome{.unwatched = true};
  }

  if (watch_.HasSegment()) measurePace(progress);

  const auto seen = watch_.Check(interval_, Clock::now());
  if (seen.playlistChanged) lastPlaylistChange_ = now;
  if (seen.newSegment) lastSegment_ = now;

  host_.Update([&](Runtime& r) {
    r.Progress = progress.furthest;
    r.Bitrate = seen.bitrateKbps;
    if (lastPlaylistChange_ > attemptStart_ || seenLive_) {
      r.State = ChannelState::Live;
      r.LastError.clear();
    }
  });

  // Until its first segment exists an attempt is judged by the start-up
  // span only; from then on playlist, segments and output time must all
  // move.
  const bool stalled = watch_.HasSegment()
                           ? now - lastPlaylistChange_ > segmentSpan_ || now - lastSegment_ > segmentSpan_ ||
                                 now - progress.lastProgress > progressSpan_
                           : now - attemptStart_ > startupSpan_;
  if (stalled) {
    const bool host = host_.StallIsHostFault(interval_);
    attempt_->KillAndWait();
    return AttemptOutcome{Fail("watchdog: salida HLS o tiempo de reproducción sin avance" + stderrTail()), host};
  }

  PruneSegments(dir_, Clock::now(), kStaleSegment, kUnlistedSegment);
  return std::nullopt;
}

void Watchdog::measurePace(const EncoderAttempt::Progress& progress) {
  // Progress lines come every two seconds: measured between the moments
  // they arrived, the pace is exact over any span, not off by a report.
  constexpr auto kWindow = seconds(30);
  if (!paceSamples_.empty() && progress.lastProgress <= paceSamples_.back().first) return;
  paceSamples_.emplace_back(progress.lastProgress, progress.furthest);
  while (paceSamples_.size() > 2 && paceSamples_.back().first - paceSamples_[1].first >= kWindow)
    paceSamples_.pop_front();
  const auto& [from, media0] = paceSamples_.front();
  const auto& [to, media1] = paceSamples_.back();
  const std::chrono::duration<double> span = to - from;
  if (to - from >= kWindow) host_.NotePace((media1 - media0) / span.count());
}

}  // namespace tivel
