#pragma once
// The worker loop of a running channel (Manager::run and the members it
// calls, in supervision.cpp): it plays the playlist forever, one encoder
// process per entry, and carries out what its RestartPolicy decides after
// every attempt. What is declared here is what that loop is made of besides
// the policy (restart_policy.hpp) and one attempt's watchdog (watchdog.hpp);
// nothing outside the engine needs it.
//
// One turn of the loop, on the worker's thread:
//  1. Stopped: the worker ends. The settings are read afresh; an on-demand
//     channel nobody watched for the idle time drops its stream files and
//     sleeps until a request comes, then starts the turn again.
//  2. The playlist is read afresh; an emptied one ends the worker quietly.
//     A clock channel takes its place from its timeline, and anchors the
//     timeline anew when what plays changed.
//  3. The policy names the entry, or gives up when every entry is marked
//     bad ("BAD FILE", all_bad).
//  4. The host is looked at: while the encoder, the prober or the media are
//     missing, the channel shows "RESTARTING" and waits the host's back-off,
//     one ffmpeg_error event per cause, no file blamed.
//  5. One attempt: the plan from the prober, then the encoder under its
//     watchdog while the next entry is probed in the background.
//  6. A file played to its end forgets its failures and the next entry
//     follows at once; an encoder ended for want of viewers leads to the
//     sleep of step 1. A failure is recorded (ffmpeg_error, "RESTARTING",
//     its text as the last error); the policy then says whether the file is
//     marked bad (bad_file) and whether the worker gives up ("STALLED",
//     circuit_open) or counts a restart (watchdog_restart) and waits.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "engine/manager.hpp"
#include "engine/watchdog.hpp"

namespace tivel {

// A worker's channel as the watchdogs of its attempts reach it: every
// operation goes to the manager under the same lock the manager itself
// would take for it. Made by the worker at its start and used on its
// thread only, for the whole run.
struct Manager::Seat final : WatchdogHost {
  Seat(Manager& manager, std::int64_t id, Worker* worker, std::string dir, bool onDemand);

  const std::int64_t id;
  Worker* const worker;
  const std::string dir;  // the channel's stream directory
  const bool onDemand;    // runs its encoder only while watched

  const std::string& EncoderPath() const override;
  const ProcessFactory& Factory() const override;
  const EngineOptions::SpanFloors& Floors() const override;
  const std::string& Dir() const override;
  bool OnDemand() const override;
  // Manager::set on this channel (mu_).
  void Update(const std::function<void(Runtime&)>& change) override;
  // The record's encoder, under mu_.
  void Publish(sys::ChildProcess* process) override;
  // Manager::unwatchedFor (demandMu_ alone).
  std::chrono::steady_clock::duration UnwatchedFor() override;
  // Manager::stallIsHostFault (stallMu_ alone, then the host's load).
  bool StallIsHostFault(std::chrono::seconds checkInterval) override;
  // Manager::notePace (the pace verdict, then the store).
  void NotePace(double pace) override;

 private:
  Manager& manager_;
};

// What file changes cost the stream, and the read pace that makes up for
// it: the encoder of the next file starts after the previous one ended, so
// a stream read at exactly real time falls behind the wall clock. A value
// of one worker, on its thread.
class CatchUp {
 public:
  using Steady = std::chrono::steady_clock;

  // The read pace for a file of `duration` seconds (CatchUpRate of the
  // smoothed cost); the next Played measures against it.
  double Rate(double duration);
  // A file played to its end: what this change cost is the wait since the
  // previous file ended and the time the encoder spent beyond reading its
  // `mediaSeconds` at the pace it was given.
  void Played(Steady::time_point started, Steady::time_point ended, double mediaSeconds);
  // An attempt failed, or the channel slept: the next success does not
  // follow a file end.
  void Failed() { afterSuccess_ = false; }

 private:
  double cost_ = 0;     // seconds a change costs, smoothed
  double rate_ = 1.0;   // pace given to the current attempt
  Steady::time_point previousEnd_{};  // meaningful while afterSuccess_
  bool afterSuccess_ = false;
};

// Whether a failed attempt failed the way an encoder that cannot play
// anything fails: it exited (with an error, or cleanly at once) before it
// listed a single segment. Such a failure is worth a look at the encoder
// before the file is blamed.
bool QuickFailure(const AttemptOutcome& outcome);

// The wall clock in Unix seconds, as timelines count it.
double UnixNow();

// Waits `d` or until `stop` is requested; true when stopped. Any thread.
bool SleepOrStop(std::stop_token stop, std::chrono::steady_clock::duration d);

// Whether the file system holding `dir` has less than a segment's room
// (1 MiB) left; false when it cannot be asked. Any thread.
bool DiskFull(const std::string& dir);

// Whether `dir` holds a playlist (index.m3u8, a regular file, not empty)
// that the next encoder continues. Any thread.
bool PlaylistExists(const std::string& dir);

}  // namespace tivel
