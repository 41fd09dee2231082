#pragma once
// Starting a thread where the host may refuse one. At the task limit of the
// service or its user, or without memory for a stack, std::thread throws
// std::system_error; thrown from deep inside a worker (or from a thread
// nobody joins on the way out) it ends the whole service. Every thread the
// service starts while it runs goes through StartThread, which turns the
// refusal into an ordinary error the caller backs off from.
#include <system_error>
#include <thread>
#include <utility>

#include "util/error.hpp"

namespace tivel {

// Starts `body` (a callable, taking a std::stop_token or nothing) on a new
// std::jthread. When the host refuses the thread, returns "hilo: <reason>",
// the reason being the errno text ("Resource temporarily unavailable" at
// the task limit). Any thread.
template <typename F>
Result<std::jthread> StartThread(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(SysError("hilo", e.code().value()));
  }
}

}  // namespace tivel
