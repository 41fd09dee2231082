/*
 * Polls on the steady clock, so changes of the system time do not alter the wait.
 */
#include "support/wait_for.hpp"

#include <thread>

namespace tivel::testing {

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A last try at the deadline, and the only one with a zero timeout.
  return predicate();
}

}  // namespace tivel::testing
