#pragma once
// The `serve` command: runs the service until SIGTERM or SIGINT.
#include <string>

#include "util/error.hpp"

namespace tivel {

class Store;

// Runs the service over the open `store` of `dataDir` (the instance lock is
// already held): loads config.json ("ejecute init primero: %w"), builds the
// Server, starts the backup scheduler, restores the channels that should
// run, and serves HTTP on every interface at the configured port until
// SIGTERM or SIGINT, then drains requests for at most 30 seconds and stops
// every channel worker (desired flags untouched). Returns nothing after an
// orderly stop; the listen error, the drain time-out, or the listener's own
// failure when it stops serving by itself (then without waiting for a
// signal). Writes the
// start-up line on standard error. Call from the main thread only.
// The environment variable TIVEL_LISTEN_HOST, when set, narrows the listener
// to that address (tests bind to 127.0.0.1 only). While the listener runs,
// the tuner's discovery answers on UDP port 65001 of the same address
// (IPv4); when that port cannot be bound the service logs why and goes on.
Result<> Serve(Store& store, const std::string& dataDir);

}  // namespace tivel
