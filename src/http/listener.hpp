#pragma once
// The network side of the HTTP service: accepts connections, reads requests,
// hands them to the application (Application::Handle) and writes the
// answers. The HTTP library stays inside listener.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/application.hpp"
#include "util/error.hpp"
#include "util/thread_pool.hpp"

namespace tivel::http {

struct ListenOptions {
  // Address to bind; empty means every interface (IPv6 and IPv4 when the
  // host has IPv6, else IPv4 only).
  std::string host;
  // 0 picks a free port (tests); see Listener::Port.
  int port = 0;
  // Network threads; 0 picks from the number of processors (at least 2).
  int threads = 0;
  // Connections served at once. At the cap the connection idle the longest
  // is closed to make room for a new client, or the new client is answered
  // 503 when none is idle. 0 derives the cap from the descriptor limit,
  // keeping descriptors in reserve for encoders, playlists and the database
  // (ConnectionCap).
  int maxConnections = 0;
  // Connections served at once for one client address; past it a new
  // connection is answered 503 and closed. 0 derives it from the cap
  // (PerAddressCap).
  int maxPerAddress = 0;
  // Whether a client address is a reverse proxy in front of the service,
  // which may hold ProxyAddressCap connections instead. Called on the
  // accept strand for each connection; must be quick. Empty: none is.
  std::function<bool(std::string_view host)> proxy;
  // Bytes of request bodies held in memory by all connections together;
  // a request whose body would pass it is answered 503 and the connection
  // closes, its body unread. 0 means kBodyBudget.
  std::size_t bodyBudget = 0;
  // How network threads and the handlers' worker threads start (tests
  // inject one that fails); empty: std::thread.
  ThreadStarter startThread;
  // A worker thread idle this long ends; 0 means ten seconds.
  std::chrono::milliseconds workerIdle{0};
};

// Request bodies held at once, all connections together: one import
// upload and a few dozen JSON bodies.
inline constexpr std::size_t kBodyBudget = 96 * 1024 * 1024;

// The connections served at once under a limit of `descriptors` open
// files: each may hold a socket and a file, and a quarter of the limit
// (at least 256) stays for the channels: encoders' pipes, playlists and
// live copies being read, the database and its journal, backups.
int ConnectionCap(std::uint64_t descriptors);
// The connections one client address may hold at once under a cap of
// `connections`: a sixteenth of them, at least 16, so that a handful of
// addresses cannot fill the table with connections that are not idle
// (idle ones make room for new clients).
int PerAddressCap(int connections);
// The share of an address ListenOptions::proxy names: a quarter of the cap,
// at least 16. A cache in front of the service is one address for all its
// viewers; it keeps few connections per viewer, and a quarter is thousands.
int ProxyAddressCap(int connections);

// A running listener. Start binds and begins serving at once; the object
// must be shut down (or destroyed, which stops hard) before `app` goes.
//
// What every connection gets: the request header within 5 seconds of its
// first byte and 32 KiB (else 408 or 431, then close); the whole request
// within 60 seconds; 60 seconds idle between keep-alive requests. Bodies
// are read only up to the limit of their route (Application::BodyFor),
// and only once the request has been let in: a guarded route by the
// application's guard (Application::Guard), any other by its admission
// (Application::Admit), within the route's time; and only while the body
// budget has room for them. A body over its limit is never read: the
// handler sees Request::BodyTooLarge() and the connection closes after the
// answer. Malformed requests get 400 and close; when no worker thread can
// be had, 503. Files go out with sendfile; a shared body (Response::Share)
// is sent from its one copy.
class Listener {
 public:
  // Raises the soft descriptor limit to the hard one, binds and starts
  // serving. Fails with "listen tcp <host>:<port>: <why>" when the address
  // cannot be bound.
  static Result<std::unique_ptr<Listener>> Start(Application& app, const ListenOptions& options);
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
