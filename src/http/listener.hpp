#pragma once
// The network side of the HTTP service: accepts connections, reads requests,
// hands them to Server::Handle and writes the answers. The HTTP library stays
// inside listener.cpp.
#include <chrono>
#include <memory>
#include <optional>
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
  // Connections served at once; further clients wait in the listen backlog.
  // 0 derives the cap from the descriptor limit, keeping descriptors in
  // reserve for encoders, playlists and the database.
  int maxConnections = 0;
};

// A running listener. Start binds and begins serving at once; the object
// must be shut down (or destroyed, which stops hard) before `server` goes.
//
// What every connection gets: the request header within 5 seconds of its
// first byte and 32 KiB (else 408 or 431, then close); the whole request
// within 60 seconds; 60 seconds idle between keep-alive requests. Bodies
// are read only up to the limit of their route (none on public routes,
// 2 MiB under /api/, 48 MiB for the import upload) and, under /api/ apart
// from the login, only after the session guard has passed; a body over its
// limit is never read: the handler sees Request::BodyTooLarge() and the
// connection closes after the answer. Malformed requests get 400 and close.
// Files go out with sendfile.
class Listener {
 public:
  // Raises the soft descriptor limit to the hard one, binds and starts
  // serving. Fails with "listen tcp <host>:<port>: <why>" when the address
  // cannot be bound.
  static Result<std::unique_ptr<Listener>> Start(Server& server, const ListenOptions& options);
  virtual ~Listener() = default;

  // The bound port.
  virtual int Port() const = 0;
  // The cap on connections served at once.
  virtual int MaxConnections() const = 0;
  // Graceful stop: closes the listening socket at once, lets requests in
  // progress finish (their connections then close), closes idle
  // connections, and gives up after `limit` with "context deadline
  // exceeded"; then asks the handlers still running to stop (Request::Stop)
  // and waits for them. Call once, from any thread but a handler's.
  virtual Result<> Shutdown(std::chrono::steady_clock::duration limit) = 0;

  // A descriptor that becomes readable once the listener has stopped
  // serving on its own (a network thread ended, or the listening socket
  // failed with an error that retrying cannot mend); for poll().
  virtual int FailureFD() const = 0;
  // Why the listener stopped serving; nullopt while it serves.
  virtual std::optional<Error> Failure() const = 0;
};

}  // namespace tivel::http
