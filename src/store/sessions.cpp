// The users and sessions tables: administrator accounts and login sessions.
#include "store/store.hpp"

namespace tivel {

Result<std::int64_t> Store::UserCount() {
  auto conn = Lock();
  auto count = conn->QueryInt("SELECT count(*) FROM users");
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

// A username already present breaks the table's UNIQUE rule, and that error is returned.
Result<> Store::AddUser(const std::string& username, const std::string& passwordHash) {
  auto conn = Lock();
  auto st = conn->Prepare("INSERT INTO users(username,password) VALUES(?,?)");
  if (!st) return std::unexpected(st.error());
  // The hash is bound as a blob to match its column, so its bytes are stored unchanged.
  st->Bind(1, username).BindBlob(2, passwordHash);
  return st->Run();
}

// An unknown user and a failed query both give nullopt, so callers can't tell them apart.
std::optional<std::string> Store::PasswordHash(const std::string& username) {
  auto conn = Lock();
  auto st = conn->Prepare("SELECT password FROM users WHERE username=?");
  if (!st) return std::nullopt;
  st->Bind(1, username);
  if (auto row = st->Step(); row && *row) return st->Text(0);
  return std::nullopt;
}

// Clears out expired sessions before adding the new one; a failed clean-up is ignored and doesn't
// stop the login.
Result<> Store::OpenSession(const std::string& digest, const std::string& csrf, std::int64_t expires,
                            std::int64_t now) {
  auto conn = Lock();
  // One transaction: a database another process holds is waited for once.
  auto tx = sqlite::Transaction::Begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  (void)conn->Run("DELETE FROM sessions WHERE expires<?", now);
  // `token` is the primary key, so a digest already stored makes this fail and the commit isn't
  // reached.
  if (auto r = conn->Run("INSERT INTO sessions(token,csrf,expires) VALUES(?,?,?)", digest, csrf, expires); !r) return r;
  return tx->Commit();
}

// Expiry isn't compared here: a row past its time is found until it is deleted, and `expires` is
// returned for the caller to judge.
std::optional<Store::Session> Store::FindSession(const std::string& digest) {
  auto conn = Lock();
  auto st = conn->Prepare("SELECT csrf,expires FROM sessions WHERE token=?");
  if (!st) return std::nullopt;
  st->Bind(1, digest);
  if (auto row = st->Step(); row && *row) return Session{st->Text(0), st->Int64(1)};
  return std::nullopt;
}

// Closing an unknown session does nothing.
void Store::CloseSession(const std::string& digest) {
  auto conn = Lock();
  (void)conn->Run("DELETE FROM sessions WHERE token=?", digest);
}

// The comparison is strict: with `now` at 100, a session expiring at 99 goes and one expiring at
// 100 stays.
void Store::PurgeSessions(std::int64_t now) {
  auto conn = Lock();
  (void)conn->Run("DELETE FROM sessions WHERE expires < ?", now);
}

}  // namespace tivel
