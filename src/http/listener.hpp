#pragma once
// The network side of the HTTP service: accepts connections, reads requests,
// hands them to Server::Handle and writes the answers. The HTTP library stays
// inside listener.cpp.
#include <chrono>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace tivel::http {

struct Server;

struct ListenOptions {
  // Address to bind; empty means every interface (IPv6 and IPv4 when the
  // host has IPv6, else IPv4 only).
  std::string host;
  // 0 picks a free port (tests); see Listener::Port.
  int port = 0;
  // Network threads; 0 picks from the number of processors (at least 2).
  int threads = 0;
};

// A running listener. Start binds and begins serving at once; the object
// must be shut down (or destroyed, which stops hard) before `server` goes.
class Listener {
 public:
  // Binds and starts serving. Fails with "listen tcp <host>:<port>: <why>"
  // when the address cannot be bound.
  static Result<std::unique_ptr<Listener>> Start(Server& server, const ListenOptions& options);
  virtual ~Listener() = default;

  // The bound port.
  virtual int Port() const = 0;
  // Graceful stop: closes the listening socket at once, lets requests in
  // progress finish (their connections then close), closes idle
  // connections, and gives up after `limit` with "context deadline
  // exceeded". Call once, from any thread but a handler's.
  virtual Result<> Shutdown(std::chrono::steady_clock::duration limit) = 0;
};

}  // namespace tivel::http
