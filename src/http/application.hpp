#pragma once
// What the listener serves: the application behind the transport. The
// listener knows no path of its own; every rule that depends on a route (how
// much body it takes, what must let it in first, where its handler runs)
// comes from here.
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tivel::http {

class Application {
 public:
  virtual ~Application() = default;

  // Runs the whole root handler for one request on the calling thread (a
  // network thread for Exec::Inline routes, else a worker of the pool).
  virtual Response Handle(Request& req) = 0;
  // Where the request's handler runs, also noted on the request
  // (Request::Runs) for its handler. Network thread; quick.
  virtual Exec ExecFor(Request& req) const = 0;
  // The body rule of the request's route, from its method and raw path;
  // the header is in, the body not yet. Network thread; quick.
  virtual BodyRule BodyFor(const Request& req) const = 0;
  // For an unguarded route with a body, before any of it is read: nullopt
  // to go on, or the refusal to send (the body then stays unread). Network
  // thread; quick and never blocking.
  virtual std::optional<Response> Admit(Request& req) = 0;
  // For a guarded route with a body, before any of it is read: whether the
  // client may make us read it. May block (it runs on the worker pool).
  virtual bool Guard(const Request& req) = 0;
};

}  // namespace tivel::http
