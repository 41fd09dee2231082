#pragma once
// The restart circuit of a channel's worker, a part of its RestartPolicy:
// when restarting is given up.
//
// Only failures of one playlist entry in a row count. A channel whose
// entries fail one after the other while a later one would play is not
// stuck: each failing entry is marked bad after its own failures and the
// worker moves on, so counting across entries would stop a channel that
// still has a playable entry (two damaged files of three, two failures each,
// already exceed three restarts). What the circuit stops is one entry that
// keeps failing and is not skipped (skipping off, or more failures needed to
// mark it than restarts allowed). A channel whose every entry fails ends
// when the last one is marked bad.
#include <chrono>
#include <string>
#include <string_view>

namespace tivel {

class RestartCircuit {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A failure this long after its attempt started no longer follows a
  // quick restart: the count starts again.
  static constexpr Duration kReset = std::chrono::seconds(60);

  // An attempt of `entry` failed `elapsed` after it started. Returns the
  // failures of that entry in a row (1 after another entry, after a success
  // or after an attempt that lasted more than kReset); the circuit is open
  // when that exceeds the channel's maximum of restarts.
  int Failed(std::string_view entry, Duration elapsed);
  // An attempt played its file to the end: nothing counts any more.
  void Succeeded();

 private:
  std::string entry_;  // whose failures count; empty after a success
  int count_ = 0;
};

}  // namespace tivel
