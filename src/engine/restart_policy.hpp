#pragma once
// The restart policy of a channel's worker, as a value: which entry plays
// next, what a failed attempt costs the file and the channel, how long the
// worker waits before its next attempt, and when it gives up.
//
// It starts no thread and reads no clock, file or database: the worker
// tells it what happened (how long the attempt ran, the failures the store
// now counts against the file, what the host looks like) and carries out
// what it answers, in the order given. Owned and called by one worker's
// thread only (supervision.cpp); tests drive it directly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/circuit.hpp"
#include "store/events.hpp"
#include "store/records.hpp"

namespace tivel {

struct Settings;

class RestartPolicy {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Waits after faults of the host in a row grow by one step each, up to
  // this many steps.
  static constexpr int kHostSteps = 6;
  // Why a worker gives up, as its event and the panel say it.
  static constexpr std::string_view kCircuitOpen =
      "Límite de reinicios consecutivos alcanzado; intervención manual requerida";
  static constexpr std::string_view kAllBad = "Todos los archivos están marcados como problemáticos";
  // Why a worker gives up on a playlist that has no entry at all (a folder
  // emptied, a playlist deleted under it).
  static constexpr std::string_view kEmpty = "La lista de reproducción está vacía";
  // Put before an attempt's error when the disk of the stream directory has
  // no room left.
  static constexpr std::string_view kDiskFull = "No queda espacio en el disco";
  // Why an entry whose file is not there is skipped, as the editor says it.
  static constexpr std::string_view kMissing =
      "El archivo no existe (¿movido, renombrado o en un disco sin montar?)";
  // Put after the text of every failure the file is not blamed for.
  static constexpr std::string_view kNotCounted = " (fallo del sistema: no cuenta contra el archivo)";

  // What the settings allow; the worker reads them afresh before every
  // attempt, so a change applies from the next failure on.
  struct Limits {
    int maxRestarts = 3;   // failures of one entry in a row allowed before the circuit opens
    int fileFailures = 2;  // failures stored against a file that mark it bad
    bool skipBad = true;   // whether files are marked bad at all
  };
  // Why an entry is marked bad, in the words the editor shows, from the
  // text of the failure that marked it (its details stay in the activity
  // log: the encoder's own words are English and technical).
  static std::string BadReason(std::string_view failure);

  // The limits in `settings` (max_restarts, file_failures, skip_bad).
  static Limits LimitsOf(const Settings& settings);

  // Why the worker gives up: the channel shows `state`, is no longer
  // desired, and an `event` with the message `reason` is recorded.
  struct GiveUp {
    ChannelState state;
    EventKind event;
    std::string reason;
    // Whether the runtime's last error becomes `reason`. An open circuit
    // leaves it at the failure that opened it, which says more.
    bool showReason;
  };

  // A failed attempt as the worker records it.
  struct Failure {
    // The message of its ffmpeg_error and watchdog_restart events, and the
    // runtime's last error.
    std::string text;
    // The host is to blame: neither the file nor the circuit pays for it.
    bool hostFault = false;
  };

  // What the worker does after a failed attempt: marks the entry bad (in
  // the store, with a bad_file event) when `markBad`, then either gives up
  // or records a watchdog_restart, counts a restart and waits `delay`
  // before its next turn.
  struct Decision {
    bool markBad = false;  // the policy has already moved past the entry
    std::optional<GiveUp> giveUp;
    Duration delay{};
  };

  // What the worker does while the host cannot play any file: shows
  // `text` as its last error, records it as an ffmpeg_error event when
  // `record` (a long wait is one event, not one per look) and looks again
  // after `delay`. The file keeps its place and pays nothing.
  struct HostWait {
    std::string text;
    bool record = false;
    Duration delay{};
  };

  // A policy at the playlist's start whose first wait for the host is
  // `hostBackoff` (EngineOptions::hostBackoff).
  explicit RestartPolicy(std::chrono::milliseconds hostBackoff) : hostBackoff_(hostBackoff) {}

  // How many entries the worker has moved past since it started (of which
  // the playlist position is the rest modulo the playlist's length).
  std::uint64_t Position() const { return position_; }
  // A clock channel's timeline puts the next start at entry `index`.
  void MoveTo(std::size_t index) { position_ = index; }
  // The index of the first entry of `videos` (not empty) neither marked bad
  // nor missing at the position or after it, cyclically; the position moves
  // onto it. Fails with the all-bad give-up ("BAD FILE", all_bad) when none
  // is left: kAllBad when every entry is bad, else NothingPlayable's reason.
  std::expected<std::size_t, GiveUp> Next(const std::vector<Video>& videos);
  // The entry at the position is skipped without a failure (its file is
  // missing): the position moves past it.
  void Skip() { ++position_; }
  // Why nothing of a playlist whose entries are all bad or missing can
  // play, in the words the panel shows: kAllBad when none is missing.
  static std::string NothingPlayable(const std::vector<Video>& videos);

  // The look at the host before an attempt: `problem` says why no file can
  // play now (HostProblem), nullopt when one can. Returns the wait while
  // one cannot (each look in a row one step longer), nullopt when the
  // attempt may go ahead.
  std::optional<HostWait> OnHostCheck(const std::optional<std::string>& problem);

  // The attempt played its file to the end: the position moves to the
  // next entry, and no earlier failure or host fault counts any more.
  void OnPlayed();

  // How a failed attempt is recorded. `message` is its error, `hostFault`
  // whether the attempt itself blamed the host, `diskFull` whether the
  // stream directory's disk has no room left (named first: it is the cause
  // of any error it comes with), and `hostProblem` what HostProblem says
  // after the attempt, looked at only when neither of the others already
  // blames the host (the worker need not look for it then).
  static Failure Judge(std::string_view message, bool hostFault, bool diskFull,
                       const std::optional<std::string>& hostProblem);
  // A failure the file pays for: entry `path` failed `elapsed` after its
  // attempt started, and the store now counts `storedFailures` against it.
  // The wait is one second per failure of the entry in a row; the circuit
  // opens once those exceed `limits.maxRestarts`.
  Decision OnFileFailed(std::string_view path, Duration elapsed, int storedFailures, const Limits& limits);
  // A failure the host is to blame for: the wait grows one step per fault
  // of the host in a row (up to kHostSteps); no file, no circuit.
  Decision OnHostFault();

 private:
  Duration nextHostWait();

  const std::chrono::milliseconds hostBackoff_;
  std::uint64_t position_ = 0;
  RestartCircuit circuit_;
  int hostFaults_ = 0;  // faults of the host since the last file played to its end, up to kHostSteps
  // While the channel waits for the host: what it last recorded it waits
  // for; empty once a look found the host ready.
  std::string waitingFor_;
};

}  // namespace tivel
