/*
 * Password logins and cookie sessions backed by the store. Login checks a password and hands the
 * client two random tokens: one goes out in the cookie and is stored only as a digest, the other
 * is the CSRF token returned in JSON. Protect later finds the row by digesting the cookie again,
 * Session returns the CSRF token, and Logout deletes the row. The attempt table and the login
 * slots each have their own mutex, and the store lock covers only queries, so no lock is held
 * during bcrypt.
 */
#include "http/auth.hpp"

#include <crypt.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "http/api.hpp"
#include "store/store.hpp"
#include "util/counters.hpp"

namespace tivel::http {

namespace {

// The eighth attempt in a window is still checked; the ninth gets 429.
constexpr int kMaxAttempts = 8;
constexpr std::size_t kMaxAddresses = 10000;
constexpr auto kWindow = std::chrono::seconds(900);
constexpr int kSlots = 4;
// Twelve hours, used for both the row's expiry and the cookie's Max-Age so that they end together.
constexpr std::int64_t kSessionSeconds = 43200;
constexpr std::string_view kCookieName = "tivel_session";

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// True when `password` matches the bcrypt `hash`. A password holding a NUL
// byte cannot be passed to crypt whole, so it never matches.
bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) return false;
  // crypt_r keeps its working state here, so concurrent logins share none; the struct is too large
  // to put comfortably on a thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  // The stored hash doubles as the setting: its prefix carries the scheme, cost and salt.
  const char* out = crypt_r(pw.c_str(), h.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string NewToken() {
  unsigned char buf[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until all 32
  // are in; they become 64 hex characters.
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom: " + ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return hex(buf, sizeof buf);
}

// Unsalted on purpose: equal tokens must give equal digests, or the lookup by digest would find no
// row.
std::string digest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects differences without leaving early, so the time does not tell where the first mismatch
  // lies.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Hashes a fixed text once, so construction takes as long as one bcrypt run. Login compares
// against this dummy for unknown users; the timing matches only while stored hashes use the same
// cost, 12.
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

void Auth::Login(const Request& req, Response& res) {
  // 1. Admission: at most four logins at a time, refused rather than queued.
  {
    std::lock_guard lock(slotsMu_);
    if (slotsUsed_ >= kSlots) {
      fail(res, 429, "Servidor ocupado; reintente");
      return;
    }
    ++slotsUsed_;
  }
  // Gives the slot back on every later return or exception. It is declared after the increment, so
  // a login refused for lack of a slot releases nothing.
  struct SlotRelease {
    Auth* a;
    ~SlotRelease() {
      std::lock_guard lock(a->slotsMu_);
      --a->slotsUsed_;
    }
  } release{this};

  // 2-3. Count the attempt of this client address.
  const std::string addr = req.RemoteHost();
  {
    std::lock_guard lock(mu);
    const TimePoint now = now_();
    // Lapsed entries go before the lookup, so an address whose window has passed starts again from
    // zero.
    std::erase_if(attempts, [&](const auto& e) { return now - e.second.Since > kWindow; });
    auto it = attempts.find(addr);
    attempt cur = it == attempts.end() ? attempt{} : it->second;
    if (cur.Count >= kMaxAttempts || attempts.size() > kMaxAddresses) {
      fail(res, 429, "Demasiados intentos; espere 15 minutos");
      return;
    }
    // Counted before the password is checked, so parallel guesses cannot slip under the limit.
    // Since stays at the first attempt: tries at 0 s and 600 s are both forgotten once 900 s have
    // passed.
    attempts[addr] = attempt{cur.Count + 1, cur.Count == 0 ? now : cur.Since};
  }

  // 4. The body.
  std::string username, password;
  if (!decode(res, req, {{"username", &username}, {"password", &password}})) return;

  // 5-6. One bcrypt comparison whether or not the user exists.
  std::string hash;
  bool found = false;
  {
    auto db = S.Lock();
    if (auto st = db->Prepare("SELECT password FROM users WHERE username=?")) {
      st->Bind(1, username);
      if (auto row = st->Step(); row && *row) {
        hash = st->Text(0);
        found = true;
      }
    }
  }
  const bool ok = bcryptMatches(found ? hash : dummy, password);
  // found is tested too, because the text behind dummy would otherwise log in an unknown user.
  if (!found || !ok) {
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
  // Stored as it is, unlike the cookie token, because Session has to return it.
  const std::string csrf = NewToken();
  const std::int64_t now = unixSeconds(now_());
  {
    auto db = S.Lock();
    (void)db->Run("DELETE FROM sessions WHERE expires<?", now);
    if (!db->Run("INSERT INTO sessions(token,csrf,expires) VALUES(?,?,?)", digest(token), csrf, now + kSessionSeconds)) {
      fail(res, 500, "Error de sesión");
      return;
    }
  }

  // 11.
  res.Add("Set-Cookie", cookie(token, static_cast<int>(kSessionSeconds)));
  json::Value body = json::Value::object();
  body["csrf"] = csrf;
  jsonOut(res, body);
}

// On false the refusal is already written to res, so the caller must not run its handler. A query
// that fails leaves found false and is refused like an unknown session.
bool Auth::Protect(const Request& req, Response& res) {
  auto value = req.Cookie(kCookieName);
  if (!value) {
    fail(res, 401, "Sesión requerida");
    return false;
  }
  std::string csrf;
  std::int64_t expires = 0;
  bool found = false;
  {
    auto db = S.Lock();
    if (auto st = db->Prepare("SELECT csrf,expires FROM sessions WHERE token=?")) {
      st->Bind(1, digest(*value));
      if (auto row = st->Step(); row && *row) {
        csrf = st->Text(0);
        expires = st->Int64(1);
        found = true;
      }
    }
  }
  // The expiry second itself still counts: a login at 1000 is accepted up to 44200 and refused
  // from 44201.
  if (!found || expires < unixSeconds(now_())) {
    fail(res, 401, "Sesión vencida");
    return false;
  }
  // GET and HEAD skip the CSRF check, so handlers behind them must not change state.
  if (req.Method() != "GET" && req.Method() != "HEAD") {
    const bool tokenOK = req.HasHeader("X-CSRF-Token") && ConstantTimeEqual(req.Header("X-CSRF-Token"), csrf);
    // A prefix test, so a charset parameter may follow. A plain HTML form cannot send this type.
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
    auto db = S.Lock();
    if (auto st = db->Prepare("SELECT csrf FROM sessions WHERE token=?")) {
      st->Bind(1, digest(*value));
      if (auto row = st->Step(); row && *row) csrf = st->Text(0);
    }
  }
  json::Value body = json::Value::object();
  body["csrf"] = csrf;
  body["version"] = "1.0.4";
  jsonOut(res, body);
}

// Answers ok whether or not a row existed, so repeating it does no harm.
void Auth::Logout(const Request& req, Response& res) {
  if (auto value = req.Cookie(kCookieName)) {
    auto db = S.Lock();
    (void)db->Run("DELETE FROM sessions WHERE token=?", digest(*value));
  }
  // Max-Age=0 makes the browser drop the cookie; Path must match the one set at login, which
  // sharing cookie() ensures.
  res.Add("Set-Cookie", cookie("", 0));
  json::Value body = json::Value::object();
  body["ok"] = true;
  jsonOut(res, body);
}

}  // namespace tivel::http
