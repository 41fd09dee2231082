#pragma once
// Runs an action when a scope ends, on every way out, unless dismissed.
#include <type_traits>
#include <utility>

namespace tivel {

// Calls `action` once from its destructor unless Dismiss() was called first.
// The action must not throw. Not copyable or movable: it belongs to the
// scope that declared it.
template <typename Action>
class ScopeGuard {
 public:
  explicit ScopeGuard(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
      : action_(std::move(action)) {}
  ~ScopeGuard() {
    if (armed_) action_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The action will not run.
  void Dismiss() noexcept { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace tivel
