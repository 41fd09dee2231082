#pragma once
// The persistent store: one SQLite connection shared by every thread of the
// process, and the data directory. Every statement on the product's own
// database is here, behind typed operations grouped by table in
// store/*.cpp; each operation takes the connection for itself, so no caller
// holds it across its own logic. Every operation may be called from any
// thread.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/database.hpp"
#include "store/config.hpp"
#include "store/events.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace tivel {

class Store {
 public:
  // Exclusive use of the connection: statements and transactions of all
  // threads run one at a time. The store's own operations take it for one
  // statement or transaction; outside src/store only tests use it, to set
  // up or inspect rows. Never take the server's or manager's locks while
  // holding it.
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

  // Whether the connection is open and answers a trivial query.
  bool Healthy();
  // A count that grows with every row written since the store opened:
  // what was read before is still current while it stays the same.
  std::int64_t Writes();
  // Writes a compacted copy of the whole database to `path`, which must not
  // exist or be an empty file.
  Result<> VacuumInto(const std::string& path);

  // Settings (store.cpp).
  // Never fails; missing or undecodable values fall back to the defaults.
  Settings GetSettings();
  // Validates and replaces the stored record.
  Result<> SaveSettings(const Settings& s);

  // Channels and their playlists (channels.cpp).
  // All channels ascending by id, each with its playlist and duration, its
  // number, folders and order.
  Result<std::vector<Channel>> Channels();
  // The ids of the channels that follow folders, ascending.
  Result<std::vector<std::int64_t>> FolderChannels();
  // One channel with its playlist; nullopt when there is none with `id`.
  Result<std::optional<Channel>> ChannelById(std::int64_t id);
  // Replaces a channel's playlist with `after` (positions renumbered from 0)
  // in one transaction, but only while it is still `before` (the same paths
  // and durations in the same order): false, and nothing written, when the
  // playlist changed meanwhile (an edit during a rescan) or the channel is
  // gone. `anchor`, when given, becomes the channel's anchor in the same
  // transaction (a clock channel's timeline kept true), and `media` is
  // stored as by SaveMedia (one commit for the whole rescan of a channel).
  Result<bool> ReplacePlaylist(std::int64_t channelId, const std::vector<Video>& before,
                               const std::vector<Video>& after, std::optional<double> anchor,
                               const std::vector<MediaInfo>& media = {});
  // One channel's playlist ordered by position, then id.
  Result<std::vector<Video>> Videos(std::int64_t channelId);
  // Validates and creates (ID 0) or replaces a channel with its playlist in
  // one transaction. On success `c.ID` holds the id and `c.Name` the trimmed
  // name.
  Result<> SaveChannel(Channel& c);
  // Whether channel `id` exists; false also when the database cannot say.
  bool ChannelExists(std::int64_t id);
  // How many channels there are, without reading their playlists.
  Result<std::int64_t> ChannelCount();
  // Sets or clears the channel's desired flag.
  Result<> SetDesired(std::int64_t id, bool desired);
  // The channel's encoder mode as stored; empty when it cannot be read.
  std::string Mode(std::int64_t id);
  // What the channel makes of its files' picture and sound, as stored; the
  // defaults (every file as it is) when it cannot be read.
  OutputChoice OutputOf(std::int64_t id);
  // A file's integrated loudness in LUFS as measured when it had `size`
  // bytes and modification time `mtime`; nullopt when never measured at
  // that version of the file.
  std::optional<double> Loudness(const std::string& path, std::int64_t size, double mtime);
  // Keeps a file's measured loudness for that size and time.
  Result<> SetLoudness(const std::string& path, std::int64_t size, double mtime, double lufs);
  // The channel's playout as stored; empty when it cannot be read.
  std::string Playout(std::int64_t id);
  // The wall-clock instant (Unix seconds) at which the channel's timeline
  // began its first entry; 0 when it has none yet (never started since it
  // was made or its playlist was last changed) or cannot be read.
  double Anchor(std::int64_t id);
  Result<> SetAnchor(std::int64_t id, double anchor);
  // Deletes the channel; its playlist goes with it.
  Result<> DeleteChannel(std::int64_t id);
  // Clears the failure counts and bad marks of the channel's whole playlist.
  Result<> ResetFiles(std::int64_t id);
  // Counts one playback failure against every entry of the channel stored
  // with `entry`'s path, and returns the count of `entry` itself afterwards
  // (0 when the database fails).
  int CountFailure(std::int64_t channelId, const Video& entry);
  // Marks every entry of the channel stored with `path` as bad.
  void MarkBad(std::int64_t channelId, const std::string& path);
  // Sets whether the entry's file is missing and why the entry is marked
  // (bad or missing), in Spanish; an empty reason clears it.
  Result<> MarkVideo(std::int64_t videoId, bool missing, std::string_view reason);
  // Forgets the failures of the channel's entries stored with `path` that
  // are not marked bad (the file just played to its end).
  void ClearFailures(std::int64_t channelId, const std::string& path);
  // Inserts the categories (a name that exists keeps its place; position is
  // the index in the list) and then the channels (mode "copy", not desired)
  // with their playlists (path, duration, bad; positions renumbered from 0),
  // poster, folders and order, in one transaction; each gets the next free
  // whole number. Returns the new channel ids in order; on an error
  // nothing is written.
  Result<std::vector<std::int64_t>> AddChannels(const std::vector<std::string>& categories,
                                                const std::vector<Channel>& channels);

  // What is known of media files, by path (media.cpp).
  // The record of `path`; nullopt when none is stored.
  Result<std::optional<MediaInfo>> Media(const std::string& path);
  // The records of every path under `folder` (an absolute folder; its own
  // files and those of its subfolders), by path.
  Result<std::map<std::string, MediaInfo>> MediaUnder(const std::string& folder);
  // The records of the given paths that are stored, by path.
  Result<std::map<std::string, MediaInfo>> MediaOf(const std::vector<std::string>& paths);
  // Stores the records, each replacing what was known of its path, in one
  // transaction.
  Result<> SaveMedia(const std::vector<MediaInfo>& records);

  // The activity log (events.cpp).
  // Appends one entry; failures are silently lost.
  void Event(std::int64_t channelId, EventKind kind, std::string_view message);
  // The channel's newest entry; nullopt when it has none or the read fails.
  std::optional<StoredEvent> LastEvent(std::int64_t channelId);
  // The newest `limit` entries after the newest `skip`, newest first. Each
  // value is at most as long as the store writes it (a message
  // kMaxEventMessage bytes), whatever the row holds.
  Result<std::vector<StoredEvent>> RecentEvents(int limit, std::int64_t skip = 0);
  // Watchdog restarts recorded since the start of the UTC day of `now`, by
  // channel id; channels without one are absent.
  Result<std::map<std::int64_t, std::int64_t>> RestartsToday(TimePoint now);
  // The figures of the dashboard that the database holds, read together.
  struct Figures {
    std::int64_t restartsToday = 0;  // all watchdog restarts since UTC midnight
    std::int64_t badFiles = 0;       // playlist entries marked bad
  };
  Figures DashboardFigures(TimePoint now);
  // Deletes entries older than `cutoff`, then all but the newest `keep`.
  void TrimEvents(TimePoint cutoff, std::int64_t keep);

  // Administrators and login sessions (sessions.cpp). Sessions are keyed by
  // the digest of the cookie token; the token itself is never stored.
  // The number of administrator accounts.
  Result<std::int64_t> UserCount();
  // Adds an administrator with its password hash (stored as bytes).
  Result<> AddUser(const std::string& username, const std::string& passwordHash);
  // The password hash of `username`; nullopt when there is no such user or
  // the read fails.
  std::optional<std::string> PasswordHash(const std::string& username);
  // Deletes sessions expired before `now` (Unix seconds), then stores the
  // new one; only the insert can fail.
  Result<> OpenSession(const std::string& digest, const std::string& csrf, std::int64_t expires, std::int64_t now);
  struct Session {
    std::string csrf;
    std::int64_t expires = 0;  // Unix seconds
  };
  // The session stored under `digest`; nullopt when there is none or the
  // read fails.
  std::optional<Session> FindSession(const std::string& digest);
  void CloseSession(const std::string& digest);
  // Deletes sessions expired before `now` (Unix seconds).
  void PurgeSessions(std::int64_t now);

  // Categories (categories.cpp). Channels carry a category by name, so a
  // rename or deletion rewrites them in the same transaction.
  struct Category {
    std::int64_t id = 0;
    std::string name;
    std::int64_t position = 0;
  };
  // Ordered by position, then id.
  Result<std::vector<Category>> Categories();
  // Why a change was refused. `unavailable`: no transaction could begin;
  // otherwise the name is taken ("La categoría ya existe") or the database
  // refused the change.
  struct CategoryError {
    Error error;
    bool unavailable = false;
  };
  using CategoryResult = std::expected<void, CategoryError>;
  CategoryResult AddCategory(const std::string& name, std::int64_t position);
  // A rename of an id that does not exist changes nothing and succeeds.
  CategoryResult RenameCategory(std::int64_t id, const std::string& name, std::int64_t position);
  // Channels of the category are left without one.
  CategoryResult DeleteCategory(std::int64_t id);

 private:
  // The media rows of SaveMedia, inside the caller's transaction.
  static Result<> writeMedia(sqlite::Database& db, const std::vector<MediaInfo>& records);
  Store(std::string data, sqlite::Database db) : data_(std::move(data)), db_(std::move(db)) {}
  std::string data_;
  std::mutex mu_;  // guards db_
  sqlite::Database db_;
};

// The longest activity-log message the store keeps; a longer one is cut.
inline constexpr std::size_t kMaxEventMessage = 2000;
// The longest channel name a save accepts.
inline constexpr std::size_t kMaxChannelName = 120;
// The longest category name the panel accepts.
inline constexpr std::size_t kMaxCategoryName = 120;
// The most entries a channel's playlist may hold.
inline constexpr std::size_t kMaxPlaylist = 10000;

// Whether `playout` is one a channel can have: "loop", "clock" or
// "on_demand".
bool IsPlayout(std::string_view playout);
// Whether a channel of `playout` follows a timeline anchored to the wall
// clock ("clock" and "on_demand").
bool FollowsClock(std::string_view playout);

}  // namespace tivel
