#pragma once
// Thin RAII wrapper over the SQLite C API. Knows nothing of the schema.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tivel::sqlite {

class Database;

// The error of a statement or transaction that found the database held by
// another process (SQLITE_BUSY or SQLITE_LOCKED) for longer than the busy
// timeout; its kind is ErrorKind::Unavailable.
inline constexpr const char* kBusyMessage = "base de datos ocupada por otro proceso; reintente";

// A prepared statement. Bind parameters are 1-based, columns 0-based.
// Not thread-safe; used by the thread that holds the connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  Statement& Bind(int index, double value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindNull(int index);

  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Statement& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true for a row, false when done, an error on
  // failure (the statement is then finished).
  Result<bool> Step();
  // Steps through every row, calling `onRow()` while the statement stands on
  // it; a step error ends the walk and is returned.
  template <typename OnRow>
  Result<> ForEachRow(OnRow&& onRow) {
    for (;;) {
      auto row = Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      onRow();
    }
  }
  // Runs a statement that yields no rows to its end.
  Result<> Run();
  // Makes the statement ready to run again; bindings stay until rebound.
  void Reset();

  std::int64_t Int64(int col) const;
  int Int(int col) const { return static_cast<int>(Int64(col)); }
  double Double(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;
  // How many columns each row of the statement has.
  int Columns() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open connection; closed by the destructor. Move-only.
class Database {
 public:
  // Opens (creating when missing) the database file at `path`. `flags` are
  // SQLite open flags; 0 means read-write and create. `path` may be a URI
  // when the flags allow it.
  static Result<Database> Open(const std::string& path, int flags = 0);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool IsOpen() const { return db_ != nullptr; }
  void Close();

  // Executes one or more statements separated by semicolons.
  Result<> Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  // Prepares, binds and runs a statement that yields no rows.
  template <typename... Args>
  Result<> Run(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(args...);
    return st->Run();
  }
  // Runs a query whose first row's first column is an integer; nullopt when
  // there is no row.
  template <typename... Args>
  Result<std::optional<std::int64_t>> QueryInt(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(args...);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{st->Int64(0)};
  }

  std::int64_t LastInsertRowId() const;
  int Changes() const;
  // Rows inserted, changed or deleted through this connection since it
  // opened.
  std::int64_t TotalChanges() const;
  std::string ErrorMessage() const;
  sqlite3* Handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Rolls back on destruction unless Commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<> Commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace tivel::sqlite
