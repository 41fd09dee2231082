#pragma once
// The loudness of media files: measured once per version of a file (EBU
// R128 integrated loudness, by the encoder's ebur128 filter) and kept in
// the store, so that a channel that evens its sound can give each file the
// gain that brings it to one target.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/ff_args.hpp"
#include "util/error.hpp"

namespace tivel {

class Store;

// The stored loudness of the file at `path` for its present size and
// modification time; nullopt when it was never measured at that version, or
// the file cannot be read. Any thread.
std::optional<double> MeasuredLoudness(Store& store, const std::string& path);

// Measures the integrated loudness of sound track `track` of the file at
// `path` with the encoder at `encoderPath`, reading it as fast as it can;
// killed when `stop` is requested or after `limit`. Errors: the encoder's
// failure with the tail of its standard error, or "sin medida de sonoridad"
// when it printed no summary (a file without sound, or only silence).
// Blocks the calling thread; any thread.
Result<double> MeasureLoudness(std::stop_token stop, const std::string& path, int track,
                               const std::string& encoderPath = kEncoderPath,
                               std::chrono::milliseconds limit = std::chrono::minutes(30));

// Measures files in the background, one at a time, and keeps each measure
// in the store. Owned by the manager; its thread starts with the first file
// asked for and stops (killing a measure under way) when it is destroyed.
class LoudnessMeter {
 public:
  // Files are opened beneath `mediaRoot` and measured with the encoder at
  // `encoderPath`.
  LoudnessMeter(Store& store, std::string mediaRoot, std::string encoderPath);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // The stored loudness of the file at `path` (its present version), or
  // nullopt after putting it in line to be measured (sound track `track`),
  // unless it is in line already or could not be measured before. Any
  // thread; never blocks on a measure.
  std::optional<double> Lookup(const std::string& path, int track);

  // Waits until the line is empty and no measure runs, at most `limit`;
  // whether it is (tests).
  bool Idle(std::chrono::milliseconds limit);

 private:
  void run(std::stop_token stop);
  void measure(std::stop_token stop, const std::string& path, int track);

  Store& store_;
  const std::string root_;
  const std::string encoderPath_;
  std::mutex mu_;  // guards the members below; taken alone
  std::condition_variable_any cv_;
  std::deque<std::pair<std::string, int>> line_;
  std::set<std::string> known_;  // in line, being measured, or failed: not asked again
  bool busy_ = false;
  std::jthread worker_;  // last: stops before the rest goes
};

// Reads the integrated loudness from the summary the ebur128 filter writes
// at its end ("I:  -23.0 LUFS"), the last one when there are several;
// nullopt when there is none or it is not a finite number ("-inf" for
// silence).
std::optional<double> ParseLoudnessSummary(std::string_view log);

}  // namespace tivel
