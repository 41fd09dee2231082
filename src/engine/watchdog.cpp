#include "engine/watchdog.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "engine/host_check.hpp"
#include "engine/ownership.hpp"
#include "store/settings.hpp"

namespace tivel {

namespace {

using std::chrono::seconds;

constexpr auto kStaleSegment = seconds(600);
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

Manager::Watchdog::Published::Published(Manager& manager, Worker* worker, sys::ChildProcess* process)
    : manager_(manager), worker_(worker) {
  std::lock_guard lk(manager_.mu_);
  worker_->cmd = process;
}

Manager::Watchdog::Published::~Published() {
  std::lock_guard lk(manager_.mu_);
  worker_->cmd = nullptr;
}

std::expected<std::unique_ptr<Manager::Watchdog>, Manager::Outcome> Manager::Watchdog::Start(
    Manager& manager, std::stop_token stop, const Seat& seat, const Job& job, const Settings& settings) {
  if (auto before = ownedPIDs(seat.dir, manager.encoderPath_); !before.empty())
    return std::unexpected(Outcome{Fail("proceso duplicado antes de inicio: " + FormatPIDs(before))});

  // Taken before the encoder starts: what is on disk now is not its doing.
  HlsWatch watch(seat.dir);
  auto started = EncoderAttempt::Start(manager.command_, std::move(stop), manager.encoderPath_,
                                       ffArgs(job.input, job.mode, seat.dir, job.plan));
  if (!started) return std::unexpected(Outcome{std::unexpected(started.error()), startFailureIsHosts(started.error(), manager.encoderPath_)});
  return std::unique_ptr<Watchdog>(
      new Watchdog(manager, seat, job, settings, std::move(watch), std::move(*started)));
}

Manager::Watchdog::Watchdog(Manager& manager, const Seat& seat, const Job& job, const Settings& settings,
                            HlsWatch watch, std::unique_ptr<EncoderAttempt> attempt)
    : manager_(manager),
      id_(seat.id),
      dir_(seat.dir),
      interval_(settings.CheckInterval),
      idleSpan_(seat.onDemand ? std::optional(seconds(settings.IdleStopSeconds)) : std::nullopt),
      segmentSpan_(std::max<Steady::duration>(seconds(settings.StallSeconds), manager.floors_.segment)),
      progressSpan_(std::max<Steady::duration>(seconds(settings.StallSeconds), manager.floors_.progress)),
      startupSpan_(std::max<Steady::duration>(seconds(settings.StallSeconds), manager.floors_.startup)),
      watch_(std::move(watch)),
      attempt_(std::move(attempt)),
      published_(manager, seat.worker, attempt_->Process()),
      attemptStart_(Steady::now()),
      lastPlaylistChange_(attemptStart_),
      lastSegment_(attemptStart_),
      nextTick_(attemptStart_ + interval_) {
  manager_.set(id_, [&, pid = attempt_->Pid()](Runtime& r) {
    r.PID = pid;
    r.Current = job.entry.Path;
    r.Progress = 0;
    r.Bitrate = 0;
    r.State = ChannelState::Standby;
    r.Duplicates = 0;
  });
}

std::string Manager::Watchdog::stderrTail() const {
  const std::string tail = attempt_->StderrTail();
  return tail.empty() ? std::string() : "; " + tail;
}

Manager::Outcome Manager::Watchdog::Watch(std::stop_token stop) {
  Outcome outcome = watchToEnd(std::move(stop));
  // The encoder is gone: the playlist as it left it.
  (void)watch_.Check(interval_, Clock::now());
  outcome.listing = watch_.Listing();
  return outcome;
}

Manager::Outcome Manager::Watchdog::watchToEnd(std::stop_token stop) {
  for (;;) {
    if (auto exited = attempt_->WaitExit(stop, nextTick_)) {
      if (!*exited) return {Fail("FFmpeg exit: " + exited->error().message + "; " + attempt_->StderrTail())};
      if (Steady::now() - attemptStart_ >= seconds(1))
        return {.started = attemptStart_, .ended = Steady::now(), .played = attempt_->GetProgress().furthest};
      return {Fail("FFmpeg terminó sin reproducción suficiente")};
    }
    if (stop.stop_requested()) {
      attempt_->KillAndWait();
      return {Fail("context canceled")};
    }
    const auto now = Steady::now();
    if (now < nextTick_) continue;
    // Like a ticker: a slow check drops ticks rather than running late ones
    // back to back.
    while (nextTick_ <= now) nextTick_ += interval_;
    if (auto ended = check(now)) return std::move(*ended);
  }
}

std::optional<Manager::Outcome> Manager::Watchdog::check(Steady::time_point now) {
  const auto progress = attempt_->GetProgress();
  const int pid = attempt_->Pid();
  const auto owned = ownedPIDs(dir_, manager_.encoderPath_);
  const int duplicates = owned.size() < 2 ? 0 : static_cast<int>(owned.size()) - 1;
  manager_.set(id_, [&](Runtime& r) { r.Duplicates = duplicates; });
  if (owned.size() > 1) {
    for (int other : owned)
      if (other != pid) ::kill(other, SIGKILL);
    attempt_->KillAndWait();
    return Outcome{Fail("procesos duplicados del canal eliminados")};
  }

  if (idleSpan_ && manager_.unwatchedFor(id_) >= *idleSpan_) {
    attempt_->KillAndWait();
    return Outcome{.unwatched = true};
  }

  if (watch_.HasSegment()) measurePace(progress);

  const auto seen = watch_.Check(interval_, Clock::now());
  if (seen.playlistChanged) lastPlaylistChange_ = now;
  if (seen.newSegment) lastSegment_ = now;

  manager_.set(id_, [&](Runtime& r) {
    r.Progress = progress.furthest;
    r.Bitrate = seen.bitrateKbps;
    if (lastPlaylistChange_ > attemptStart_) {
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
    const bool host = manager_.stallIsHostFault(id_, interval_);
    attempt_->KillAndWait();
    return Outcome{Fail("watchdog: salida HLS o tiempo de reproducción sin avance" + stderrTail()), host};
  }

  PruneSegments(dir_, Clock::now(), kStaleSegment, kUnlistedSegment);
  return std::nullopt;
}

void Manager::Watchdog::measurePace(const EncoderAttempt::Progress& progress) {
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
  if (to - from >= kWindow) manager_.notePace(id_, (media1 - media0) / span.count());
}

}  // namespace tivel
