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

// Logins with a per-client attempt table and four password-check slots;
// the session cookie "tivel_session" and the CSRF header "X-CSRF-Token".
// All members may be called from any thread; `mu` guards only the attempt
// table and is never held during bcrypt, decoding or database work.
class Auth {
 public:
  // Computes the dummy bcrypt hash (cost 12) once.
  Auth(Store& store, bool secure);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // POST /api/login (public): {"username","password"} -> cookie + {"csrf"}.
  // Runs once the listener has read the whole body. A body over
  // kMaxLoginBody (400) or one that does not decode (400) is no attempt.
  // Otherwise the client's attempt is counted ("Demasiados intentos;
  // espere 15 minutos" once it has had eight in the window) and the
  // password is checked in one of four slots ("Servidor ocupado;
  // reintente" when none is free, and then not counted).
  void Login(const Request& req, Response& res);
  // The client a request comes from: its peer, or the client named by
  // X-Forwarded-For when the peer is one of the trusted proxies of the
  // settings.
  std::string ClientOf(const Request& req) const;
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
  struct attempt {
    int Count = 0;
    TimePoint Since{};
  };

  Store& S;
  bool Secure;
  std::mutex mu;                             // guards attempts
  std::map<std::string, attempt> attempts;   // keyed by client address, at most kMaxAddresses
  std::string dummy;                         // bcrypt hash compared for unknown users
  std::mutex slotsMu_;                       // guards slotsUsed_
  int slotsUsed_ = 0;                        // logins in progress, at most 4
  std::function<TimePoint()> now_;

  std::string cookie(std::string_view value, int maxAge) const;
  // Counts an attempt of `addr`, evicting the oldest window when the table
  // is full; false after writing the 429 of an address past its attempts.
  bool countAttempt(const std::string& addr, Response& res);
  // Takes back an attempt counted for a password that was not checked.
  void refundAttempt(const std::string& addr);
};

}  // namespace tivel::http
