/*
 * Runs SQL through the SQLite C API and turns its result codes into Result values. A Database owns
 * the connection and prepares Statements, each of which is bound, stepped and then read column by
 * column while it stands on a row. A Transaction borrows the Database by pointer, so the Database
 * must stay in place until the Transaction ends. Moves empty their source, so each handle is
 * released once.
 */
#include "sqlite/database.hpp"

#include <sqlite3.h>

#include <utility>

namespace tivel::sqlite {

namespace {

// The mask keeps the primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY. Other
// messages are copied from the connection, so this must run before another call on it replaces
// them.
Error DbError(sqlite3* db, int rc) {
  // Another process holds the database past the busy timeout: the caller
  // is told so plainly, and may ask again.
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return Error{kBusyMessage, ErrorKind::Unavailable};
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{msg ? msg : sqlite3_errstr(rc)};
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go before the
  // statement runs. A view with a null data pointer binds NULL, not empty text.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(DbError(db_, rc));
}

Result<> Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::Reset() { sqlite3_reset(stmt_); }

std::int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  // The text is fetched before its size because fetching may convert the value, and the size must
  // be that of the converted form. NULL reads as an empty string; IsNull tells them apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string Statement::Blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

int Statement::Columns() const { return sqlite3_column_count(stmt_); }

// Ask this before reading the column as another type: after a conversion SQLite leaves the
// reported type undefined.
bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<Database> Database::Open(const std::string& path, int flags) {
  if (flags == 0) flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  flags |= SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle that holds the message, so the error is built first
    // and the handle closed after.
    Error err = DbError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db, 0);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { Close(); }

void Database::Close() {
  // With sqlite3_close_v2 a connection that still has statements lingers until the last is
  // finalized.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<> Database::Exec(std::string_view sql) {
  char* err = nullptr;
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED
                  ? Error{kBusyMessage, ErrorKind::Unavailable}
                  : Error{err ? err : sqlite3_errstr(rc)};
    sqlite3_free(err);
    return std::unexpected(e);
  }
  return {};
}

Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no copy is needed. Only the first statement in the text is compiled;
  // Exec runs several.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError(db_, rc));
  return Statement(db_, stmt);
}

std::int64_t Database::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int Database::Changes() const { return sqlite3_changes(db_); }
std::int64_t Database::TotalChanges() const { return db_ ? sqlite3_total_changes64(db_) : 0; }
std::string Database::ErrorMessage() const { return sqlite3_errmsg(db_); }

Result<Transaction> Transaction::Begin(Database& db) {
  // The write lock is taken at the start, waiting once for the busy
  // timeout: a transaction never fails half-way for want of it.
  if (auto r = db.Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A destructor has no way to return an error, so the result is dropped.
  if (db_) (void)db_->Exec("ROLLBACK");
}

Result<> Transaction::Commit() {
  auto r = db_->Exec("COMMIT");
  if (!r) return r;  // the destructor rolls back
  // Disarms the destructor's rollback; Commit must not be called again after this.
  db_ = nullptr;
  return {};
}

}  // namespace tivel::sqlite
