/*
 * Remembers one entry and one counter, so a failure of another entry discards the earlier count.
 */
#include "engine/circuit.hpp"

namespace tivel {

int RestartCircuit::Failed(std::string_view entry, Duration elapsed) {
  if (entry != entry_ || elapsed > kReset) {
    entry_ = entry;
    count_ = 0;
  }
  return ++count_;
}

void RestartCircuit::Succeeded() {
  entry_.clear();
  count_ = 0;
}

}  // namespace tivel
