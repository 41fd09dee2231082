#pragma once
// Logins, server-side sessions and the session guard of the API.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>
#include <memory>

#include "sys/fs.hpp"
#include "util/time.hpp"

namespace tivel {
class Store;
}

namespace tivel::http {

class Request;
class Response;
class Router;

using sys::NewToken;
// Lower-case hex SHA-256 of `text` (session tokens at rest, poster names).
std::string digest(std::string_view text);
// Byte-for-byte comparison whose time does not depend on where the texts
// differ (only on their lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// A login let in before its body is read: it holds one of the four slots
// (given back when the last holder lets go) and its attempt is counted.
class LoginTicket;

// Logins with a per-address attempt table and four admission slots; the
// session cookie "tivel_session" and the CSRF header "X-CSRF-Token". All
// members may be called from any thread; `mu` guards only the attempt table
// and is never held during bcrypt, decoding or database work.
class Auth {
 public:
  // Computes the dummy bcrypt hash (cost 12) once.
  Auth(Store& store, bool secure);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // POST /api/login (public): {"username","password"} -> cookie + {"csrf"}.
  // Uses the ticket the listener took (Request::Admission) or admits the
  // request itself. A body over kMaxLoginBody is answered 400 and is not
  // an attempt.
  void Login(const Request& req, Response& res);
  // Admission of a login, before anything of its body is read: takes a
  // slot ("Servidor ocupado; reintente" when none is free) and counts the
  // attempt of `addr` ("Demasiados intentos; espere 15 minutos" past the
  // limit). On refusal writes the 429 to `res` and returns null.
  std::shared_ptr<LoginTicket> AdmitLogin(const std::string& addr, Response& res);
  // GET /api/session (guarded): {"csrf","version"}.
  void Session(const Request& req, Response& res);
  // POST /api/logout (guarded): deletes the session, expires the cookie.
  void Logout(const Request& req, Response& res);
  // The session guard: true when the request may go on to the inner router;
  // false after writing 401 or 403.
  bool Protect(const Request& req, Response& res);

  // Test seam: the clock used for the attempt window and session expiry.
  void SetClockForTest(std::function<TimePoint()> now) { now_ = std::move(now); }

 private:
  friend class LoginTicket;
  struct attempt {
    int Count = 0;
    TimePoint Since{};
  };

  Store& S;
  bool Secure;
  std::mutex mu;                             // guards attempts
  std::map<std::string, attempt> attempts;   // keyed by client address
  std::string dummy;                         // bcrypt hash compared for unknown users
  std::mutex slotsMu_;                       // guards slotsUsed_
  int slotsUsed_ = 0;                        // logins in progress, at most 4
  std::function<TimePoint()> now_;

  std::string cookie(std::string_view value, int maxAge) const;
};

}  // namespace tivel::http
