#include "api/auth.hpp"

#include <crypt.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "api/api.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "util/counters.hpp"
#include "util/scope_guard.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

namespace tivel::http {

namespace {

constexpr int kMaxAttempts = 8;
constexpr std::size_t kMaxAddresses = 10000;
constexpr auto kWindow = std::chrono::seconds(900);
constexpr int kSlots = 4;
constexpr std::int64_t kSessionSeconds = 43200;
constexpr std::string_view kCookieName = "tivel_session";

// True when `password` matches the bcrypt `hash`. A password holding a NUL
// byte cannot be passed to crypt whole, so it never matches.
bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  const char* out = crypt_r(pw.c_str(), h.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string digest(std::string_view text) { return Sha256Hex(text); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Auth::Auth(Store& store, bool secure) : S(store), Secure(secure), now_([] { return Clock::now(); }) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 12, nullptr, 0, salt, sizeof salt))
    throw std::runtime_error("bcrypt: " + ErrnoText(errno));
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r("tivel-no-such-user-pad", salt, data.get());
  if (!h || h[0] == '*') throw std::runtime_error("bcrypt: cannot hash");
  dummy = h;
}

std::string Auth::cookie(std::string_view value, int maxAge) const {
  std::string c = std::string(kCookieName) + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(maxAge) +
                  "; HttpOnly";
  if (Secure) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

class LoginTicket {
 public:
  LoginTicket(Auth& auth, std::string addr) : auth_(auth), addr_(std::move(addr)) {}
  LoginTicket(const LoginTicket&) = delete;
  LoginTicket& operator=(const LoginTicket&) = delete;
  ~LoginTicket() {
    std::lock_guard lock(auth_.slotsMu_);
    --auth_.slotsUsed_;
  }
  // Takes back the attempt counted at admission: the request turned out
  // to be no attempt at a password (its body was too large).
  void Refund() {
    std::lock_guard lock(auth_.mu);
    auto it = auth_.attempts.find(addr_);
    if (it == auth_.attempts.end()) return;
    if (--it->second.Count <= 0) auth_.attempts.erase(it);
  }

 private:
  Auth& auth_;
  const std::string addr_;
};

std::shared_ptr<LoginTicket> Auth::AdmitLogin(const std::string& addr, Response& res) {
  // 1. Admission: at most four logins at a time, refused rather than queued.
  {
    std::lock_guard lock(slotsMu_);
    if (slotsUsed_ >= kSlots) {
      fail(res, 429, "Servidor ocupado; reintente");
      return nullptr;
    }
    ++slotsUsed_;
  }
  auto ticket = std::make_shared<LoginTicket>(*this, addr);

  // 2-3. Count the attempt of this client address.
  std::lock_guard lock(mu);
  const TimePoint now = now_();
  std::erase_if(attempts, [&](const auto& e) { return now - e.second.Since > kWindow; });
  auto it = attempts.find(addr);
  attempt cur = it == attempts.end() ? attempt{} : it->second;
  if (cur.Count >= kMaxAttempts || attempts.size() > kMaxAddresses) {
    fail(res, 429, "Demasiados intentos; espere 15 minutos");
    return nullptr;
  }
  attempts[addr] = attempt{cur.Count + 1, cur.Count == 0 ? now : cur.Since};
  return ticket;
}

void Auth::Login(const Request& req, Response& res) {
  auto ticket = std::static_pointer_cast<LoginTicket>(req.Admission());
  // A body too large for a name and a password is no attempt at one: it
  // is refused whatever the address's count, and not counted.
  if (req.BodyTooLarge() || req.Body().size() > kMaxLoginBody) {
    if (ticket) ticket->Refund();
    bodyTooLarge(res);
    return;
  }
  // 1-3. Unless the listener admitted the request before reading its body.
  const std::string addr = req.RemoteHost();
  if (!ticket) ticket = AdmitLogin(addr, res);
  if (!ticket) return;

  // 4. The body.
  std::string username, password;
  if (!decode(res, req, {{"username", &username}, {"password", &password}})) return;

  // 5-6. One bcrypt comparison whether or not the user exists.
  const std::optional<std::string> hash = S.PasswordHash(username);
  const bool ok = bcryptMatches(hash ? *hash : dummy, password);
  if (!hash || !ok) {
    Counters().CountFailedLogin();
    fail(res, 401, "Credenciales incorrectas");
    return;
  }

  // 7. A successful login clears the address's counter.
  {
    std::lock_guard lock(mu);
    attempts.erase(addr);
  }

  // 8-10. The session row holds only the digest of the cookie token.
  const std::string token = NewToken();
  const std::string csrf = NewToken();
  const std::int64_t now = unixSeconds(now_());
  if (!S.OpenSession(digest(token), csrf, now + kSessionSeconds, now)) {
    fail(res, 500, "Error de sesión");
    return;
  }

  // 11.
  res.Add("Set-Cookie", cookie(token, static_cast<int>(kSessionSeconds)));
  json::Value body = json::Value::object();
  body["csrf"] = csrf;
  jsonOut(res, body);
}

bool Auth::Protect(const Request& req, Response& res) {
  auto value = req.Cookie(kCookieName);
  if (!value) {
    fail(res, 401, "Sesión requerida");
    return false;
  }
  const auto session = S.FindSession(digest(*value));
  if (!session || session->expires < unixSeconds(now_())) {
    fail(res, 401, "Sesión vencida");
    return false;
  }
  if (req.Method() != "GET" && req.Method() != "HEAD") {
    const bool tokenOK = req.HasHeader("X-CSRF-Token") && ConstantTimeEqual(req.Header("X-CSRF-Token"), session->csrf);
    const bool typeOK = req.Header("Content-Type").starts_with("application/json");
    if (!tokenOK || !typeOK) {
      fail(res, 403, "CSRF inválido");
      return false;
    }
  }
  return true;
}

void Auth::Session(const Request& req, Response& res) {
  std::string csrf;
  if (auto value = req.Cookie(kCookieName)) {
    if (auto session = S.FindSession(digest(*value))) csrf = std::move(session->csrf);
  }
  json::Value body = json::Value::object();
  body["csrf"] = csrf;
  body["version"] = std::string(kVersion);
  jsonOut(res, body);
}

void Auth::Logout(const Request& req, Response& res) {
  if (auto value = req.Cookie(kCookieName)) S.CloseSession(digest(*value));
  res.Add("Set-Cookie", cookie("", 0));
  json::Value body = json::Value::object();
  body["ok"] = true;
  jsonOut(res, body);
}

}  // namespace tivel::http
