#include "api/auth.hpp"

#include <crypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "api/api.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "util/counters.hpp"
#include "util/networks.hpp"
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

std::string Auth::ClientOf(const Request& req) const {
  const std::string peer = req.RemoteHost();
  if (!req.HasHeader("X-Forwarded-For")) return peer;
  auto trusted = ParseNetworks(S.GetSettings().TrustedProxies);
  if (!trusted) return peer;
  return ClientAddress(peer, req.Header("X-Forwarded-For"), *trusted);
}

bool Auth::countAttempt(const std::string& addr, Response& res) {
  std::lock_guard lock(mu);
  const TimePoint now = now_();
  std::erase_if(attempts, [&](const auto& e) { return now - e.second.Since > kWindow; });
  auto it = attempts.find(addr);
  if (it != attempts.end() && it->second.Count >= kMaxAttempts) {
    fail(res, 429, "Demasiados intentos; espere 15 minutos");
    return false;
  }
  if (it == attempts.end()) {
    // The table is bounded by forgetting its oldest window, never by
    // turning away an address it holds nothing against.
    if (attempts.size() >= kMaxAddresses) {
      attempts.erase(std::min_element(attempts.begin(), attempts.end(), [](const auto& a, const auto& b) {
        return a.second.Since < b.second.Since;
      }));
    }
    it = attempts.emplace(addr, attempt{0, now}).first;
  }
  ++it->second.Count;
  return true;
}

void Auth::refundAttempt(const std::string& addr) {
  std::lock_guard lock(mu);
  auto it = attempts.find(addr);
  if (it == attempts.end()) return;
  if (--it->second.Count <= 0) attempts.erase(it);
}

void Auth::Login(const Request& req, Response& res) {
  // The listener has read the whole body within its limit and deadline
  // before this runs, so nothing of a slow client is held here. A body too
  // large for a name and a password, or one that is no login, is no
  // attempt at a password: it is refused and not counted.
  if (req.BodyTooLarge() || req.Body().size() > kMaxLoginBody) {
    bodyTooLarge(res);
    return;
  }
  std::string username, password;
  if (!decode(res, req, {{"username", &username}, {"password", &password}})) return;

  // The attempt of the client, counted before its password is checked.
  const std::string addr = ClientOf(req);
  if (!countAttempt(addr, res)) return;

  // At most four password checks at a time, refused rather than queued; a
  // check that cannot be made now was no attempt.
  {
    std::lock_guard lock(slotsMu_);
    if (slotsUsed_ >= kSlots) {
      refundAttempt(addr);
      fail(res, 429, "Servidor ocupado; reintente");
      return;
    }
    ++slotsUsed_;
  }
  bool ok = false;
  std::optional<std::string> hash;
  {
    ScopeGuard release([this] {
      std::lock_guard lock(slotsMu_);
      --slotsUsed_;
    });
    // One bcrypt comparison whether or not the user exists.
    hash = S.PasswordHash(username);
    ok = bcryptMatches(hash ? *hash : dummy, password);
  }
  if (!hash || !ok) {
    Counters().CountFailedLogin();
    fail(res, 401, "Credenciales incorrectas");
    return;
  }

  // A successful login clears the client's counter.
  {
    std::lock_guard lock(mu);
    attempts.erase(addr);
  }

  // The session row holds only the digest of the cookie token.
  const std::string token = NewToken();
  const std::string csrf = NewToken();
  const std::int64_t now = unixSeconds(now_());
  if (auto opened = S.OpenSession(digest(token), csrf, now + kSessionSeconds, now); !opened) {
    // A database held by another process is said as it is, and may pass.
    if (opened.error().kind == ErrorKind::Unavailable) {
      fail(res, opened.error());
    } else {
      fail(res, 500, "Error de sesión");
    }
    return;
  }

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
