/*
 * Prepares a data directory with an open store and gives tests ways to inspect it. SetUp opens the
 * store and then saves the configuration; TearDown closes the store before tmp_ removes the
 * directory. ExecSql and QueryText open their own connection to a path, so they also serve copies
 * and closed databases, whereas Count goes through the store's lock and needs it open.
 */
#include "backup_fixture.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "store/config.hpp"

namespace tivel::testing {

std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    // Links are tested first because is_directory follows them; a link to a directory would
    // otherwise be recorded as a directory.
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFile(it->path());
    }
  }
  return out;
}

namespace {

struct Db {
  explicit Db(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Db() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

}  // namespace

void ExecSql(const std::filesystem::path& db, const std::string& sql) {
  Db d(db);
  char* err = nullptr;
  if (sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(msg + " in " + sql);
  }
}

std::string QueryText(const std::filesystem::path& db, const std::string& sql) {
  Db d(db);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(d.db));
  }
  std::string out;
  // A NULL in the first column gives the same empty result as no row.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
    // Copied before the finalize, which releases SQLite's text.
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

void DataDirTest::SetUp() {
  data_ = (tmp_ / "data").string();
  media_ = (tmp_ / "media").string();
  std::filesystem::create_directories(media_);
  Reopen();
  ASSERT_TRUE(SaveConfig(data_, Config{2477, media_, false, ""}));
}

void DataDirTest::TearDown() { CloseStore(); }

void DataDirTest::Reopen() {
  CloseStore();
  auto s = Store::Open(data_);
  ASSERT_TRUE(s) << s.error().message;
  store_ = std::move(*s);
}

void DataDirTest::CloseStore() {
  // Does nothing without an open store, so Reopen can call it the first time and TearDown after a
  // test closed the store itself.
  if (store_) store_->Close();
  store_.reset();
}

std::int64_t DataDirTest::AddChannel(const std::string& name, int videos) {
  Channel c;
  c.Name = name;
  for (int i = 0; i < videos; ++i) {
    Video v;
    // Only rows are made; no media file is created at these paths.
    v.Path = media_ + "/" + name + "-" + std::to_string(i) + ".mkv";
    v.Duration = 10.5 + i;
    c.Videos.push_back(v);
  }
  auto r = store_->SaveChannel(c);
  // Throws because the ASSERT macros need a function returning void.
  if (!r) throw std::runtime_error(r.error().message);
  return c.ID;
}

// The argument is pasted after FROM, so it may carry a condition, such as "events WHERE
// kind='old'". The answer is -1 when the query yields no number.
std::int64_t DataDirTest::Count(const std::string& table) {
  auto conn = store_->Lock();
  auto n = conn->QueryInt("SELECT count(*) FROM " + table);
  return n && *n ? **n : -1;
}

}  // namespace tivel::testing
