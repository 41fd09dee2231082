#pragma once
// The persistent store: one SQLite connection shared by every thread of the
// process, and the data directory.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/database.hpp"
#include "store/config.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"
#include "util/error.hpp"

namespace tivel {

class Store {
 public:
  // Exclusive use of the connection: statements and transactions of all
  // threads run one at a time. Hold it for as short as possible; never take
  // the server's or manager's locks while holding it.
  class Conn {
   public:
    sqlite::Database& operator*() const { return *db_; }
    sqlite::Database* operator->() const { return db_; }

   private:
    friend class Store;
    Conn(std::mutex& mu, sqlite::Database& db) : lock_(mu), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    sqlite::Database* db_;
  };

  // Creates the data directory tree (<data>, streams, posters, backups, logs;
  // 0700), opens <data>/tivel.db, applies the schema and makes sure the
  // settings row exists.
  static Result<std::unique_ptr<Store>> Open(const std::string& dataDir);

  // The data directory exactly as passed to Open.
  const std::string& Data() const { return data_; }
  // Takes the connection; blocks while another thread uses it.
  Conn Lock() { return Conn(mu_, db_); }
  // Closes the connection; later use is an error.
  void Close();

  // Settings: never fails; missing or undecodable values fall back to the
  // defaults.
  Settings GetSettings();
  // Validates and replaces the stored record.
  Result<> SaveSettings(const Settings& s);

  // All channels ascending by id, each with its playlist and duration.
  Result<std::vector<Channel>> Channels();
  // One channel's playlist ordered by position, then id.
  Result<std::vector<Video>> Videos(std::int64_t channelId);
  // Validates and creates (ID 0) or replaces a channel with its playlist in
  // one transaction. On success `c.ID` holds the id and `c.Name` the trimmed
  // name.
  Result<> SaveChannel(Channel& c);
  // Appends one activity-log entry; failures are silently lost.
  void Event(std::int64_t channelId, std::string_view kind, std::string_view message);

  // Whether channel `id` exists.
  Result<bool> HasChannel(std::int64_t id);
  // Watchdog restarts per channel recorded at or after `since` (RFC 3339
  // UTC text, compared as text); channels without any are absent.
  Result<std::map<std::int64_t, std::int64_t>> WatchdogRestartsSince(std::string_view since);

 private:
  Store(std::string data, sqlite::Database db) : data_(std::move(data)), db_(std::move(db)) {}
  std::string data_;
  std::mutex mu_;  // guards db_
  sqlite::Database db_;
};

// The stream directory of a channel: <data>/streams/<id>.
std::string StreamDir(const std::string& dataDir, std::int64_t channelId);

}  // namespace tivel
