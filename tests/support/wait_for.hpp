#pragma once
#include <chrono>
#include <functional>

namespace tivel::testing {

// Polls `predicate` every 50 ms until it returns true or `timeout` passes.
// Returns the predicate's last answer.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

}  // namespace tivel::testing
