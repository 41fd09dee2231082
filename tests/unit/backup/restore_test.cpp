// Restore: the round trip, every refusal of a hostile or broken archive with
// the data directory left exactly as it was, and the rollback of a swap that
// fails half-way.
#include <errno.h>
#include <stdio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <cstring>

#include "archive_builder.hpp"
#include "backup/backups.hpp"
#include "backup/restore.hpp"
#include "backup_fixture.hpp"
#include "sqlite/database.hpp"
#include "store/config.hpp"
#include "support/version1.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tivel::testing::ExecSql;
using tivel::testing::QueryText;
using tivel::testing::ReadFile;
using tivel::testing::Snapshot;
using tivel::testing::TarEntry;
using tivel::testing::WriteFile;
using tivel::testing::WriteTarGz;

// A rename that fails with `error` when it would put config.json in place,
// after the database went: the restore must then put everything back.
std::function<int(const char*, const char*)> failingRenameOfConfig(int error) {
  return [error](const char* from, const char* to) {
    // The match is on the end of the target path, so a rename to config.json in any folder fails,
    // while those of the database files go through to the real call.
    if (std::string_view(to).ends_with("/config.json")) {
      // Set just as a failing rename(2) would leave it, since the restore's message is expected to
      // contain the text of this error.
      errno = error;
      return -1;
    }
    return ::rename(from, to);
  };
}

// Starts from a store with one channel, Original, with two videos, and a real backup of it. The
// bytes of that backup serve as parts from which altered archives are built. The tests close the
// store before they call Restore, since it replaces the files under it.
class RestoreTest : public tivel::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    AddChannel("Original", 2);
    Backups backups(*store_);
    auto name = backups.Create();
    ASSERT_TRUE(name) << name.error().message;
    archive_ = data_ + "/backups/" + *name;
    // The archive is unpacked once, so the variants start from exactly the database and
    // configuration that Backups wrote. If either were empty, later refusals would have the wrong
    // cause, which is why SetUp insists on both.
    for (const auto& e : tivel::testing::ReadTarGz(archive_)) {
      if (e.name == "tivel.db") db_ = e.content;
      if (e.name == "config.json") config_ = e.content;
    }
    ASSERT_FALSE(db_.empty());
    ASSERT_FALSE(config_.empty());
  }

  // The archive's database changed by `sql`.
  std::string DbWith(const std::string& sql) {
    // The counter is shared with ArchiveOf, so a database and an archive made in one expression
    // get different files, and a loop over cases does not reuse the one before.
    const fs::path file = tmp_ / ("variant-" + std::to_string(variants_++) + ".db");
    WriteFile(file, db_);
    ExecSql(file, sql);
    return ReadFile(file);
  }

  // Entries are written in the order given and without being checked, so names may repeat, point
  // elsewhere or stand for links and devices.
  std::string ArchiveOf(const std::vector<TarEntry>& entries) {
    const fs::path file = tmp_ / ("hostile-" + std::to_string(variants_++) + ".tar.gz");
    WriteTarGz(file, entries);
    return file.string();
  }

  // A reader of the live database in an open transaction (a backup still
  // running), then a new channel "Nuevo" committed after its snapshot and
  // the store closed: the commit stays in the write-ahead log, which the
  // reader keeps from being emptied. The reader must be kept open.
  std::optional<sqlite::Database> HoldACommitInTheLog() {
    auto reader = sqlite::Database::Open((fs::path(data_) / "tivel.db").string());
    // BEGIN alone takes no snapshot in SQLite; the read after it does. From then on a checkpoint
    // cannot finish with the log while this transaction is open.
    if (!reader || !reader->Exec("BEGIN; SELECT count(*) FROM channels;")) return std::nullopt;
    AddChannel("Nuevo", 3);
    // Closing the store while the reader is still connected means that it is not the last
    // connection, so SQLite does not fold the log into the database and remove it.
    CloseStore();
    return std::move(*reader);
  }

  // The folders a restore kept the previous files in.
  std::vector<fs::path> BeforeRestoreDirs() {
    // Looks at the top level of the data directory. A refused or fresh restore may leave other
    // folders, so tests that need exactly one check the size before they take the first.
    std::vector<fs::path> befores;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("before-restore-")) befores.push_back(e.path());
    }
    return befores;
  }

  // Used mainly to see that no staging folder is left behind, whether the restore succeeded or was
  // rolled back.
  bool HasDirStartingWith(const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with(prefix)) return true;
    }
    return false;
  }

  std::string archive_;
  std::string db_;
  std::string config_;
  int variants_ = 0;
};

// State is saved, then changed in the database, the configuration and the posters, then restored.
// Since every value differs between the two moments, a part that was not restored cannot pass by
// chance.
TEST_F(RestoreTest, RoundTripBringsTheSavedStateBack) {
  const fs::path posters = fs::path(data_) / "posters";
  WriteFile(posters / "kept.jpg", "saved poster");
  {
    Settings s = store_->GetSettings();
    s.M3UName = "saved.m3u";
    s.BackupKeep = 9;
    ASSERT_TRUE(store_->SaveSettings(s));
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO categories(name,position) VALUES('Cine',0)"));
    ASSERT_TRUE(conn->Run("INSERT INTO users(username,password) VALUES('admin',x'00')"));
    // A row in sessions is a login. The user has to come back with the restore and this login must
    // not, which the counts after reopening check.
    ASSERT_TRUE(conn->Run("INSERT INTO sessions(token,csrf,expires) VALUES('t','c',9999999999)"));
  }
  Backups backups(*store_);
  auto name = backups.Create();
  ASSERT_TRUE(name) << name.error().message;
  const std::string archive = data_ + "/backups/" + *name;

  // Change everything.
  AddChannel("Nuevo", 1);
  {
    Settings s = store_->GetSettings();
    s.M3UName = "changed.m3u";
    ASSERT_TRUE(store_->SaveSettings(s));
    auto conn = store_->Lock();
    // Undoes what the archive holds: after this the live database has Nuevo as its one channel,
    // while the archive still has Original.
    ASSERT_TRUE(conn->Run("DELETE FROM categories"));
    ASSERT_TRUE(conn->Run("DELETE FROM channels WHERE name='Original'"));
  }
  WriteFile(posters / "kept.jpg", "changed poster");
  // A poster made after the backup. Posters are merged by name, so this one must outlive the
  // restore, whereas kept.jpg is overwritten.
  WriteFile(posters / "extra.jpg", "not in the archive");
  ASSERT_TRUE(SaveConfig(data_, Config{9999, "/elsewhere", true, "http://x"}));
  // Read before the restore, to be compared with the copy kept aside.
  const std::string changedConfig = ReadFile(fs::path(data_) / "config.json");
  CloseStore();

  auto r = Restore(data_, archive);
  ASSERT_TRUE(r) << r.error().message;

  Reopen();
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  std::vector<std::string> names;
  for (const auto& c : *channels) names.push_back(c.Name);
  // Nuevo was added after the backup and is gone: the database is replaced as a whole, not merged
  // as the posters are.
  EXPECT_EQ(names, (std::vector<std::string>{"Original"}));
  EXPECT_EQ((*channels)[0].Videos.size(), 2u);
  EXPECT_EQ(store_->GetSettings().M3UName, "saved.m3u");
  EXPECT_EQ(store_->GetSettings().BackupKeep, 9);
  EXPECT_EQ(Count("categories WHERE name='Cine'"), 1);
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("sessions"), 0);
  auto cfg = LoadConfig(data_);
  ASSERT_TRUE(cfg);
  // The port and media root from the archive, not the 9999 and /elsewhere written just before the
  // restore.
  EXPECT_EQ(cfg->Port, 2477);
  EXPECT_EQ(cfg->MediaRoot, media_);
  EXPECT_EQ(ReadFile(posters / "kept.jpg"), "saved poster");
  EXPECT_EQ(ReadFile(posters / "extra.jpg"), "not in the archive");

  // The previous database and configuration were kept aside.
  const std::vector<fs::path> befores = BeforeRestoreDirs();
  ASSERT_EQ(befores.size(), 1u);
  EXPECT_EQ(ReadFile(befores[0] / "config.json"), changedConfig);
  // The copy kept aside is the state right before the restore, so the user can go back to it.
  // Original had been deleted by then, which leaves Nuevo.
  EXPECT_EQ(QueryText(befores[0] / "tivel.db", "SELECT group_concat(name) FROM channels"), "Nuevo");
  EXPECT_FALSE(HasDirStartingWith("restore-stage-"));
}

// An archive of the release before channel numbers comes back migrated: its
// channels numbered as their ids, explicit lists in natural order.
TEST_F(RestoreTest, AVersion1ArchiveIsMigratedBeforeItReplacesTheDatabase) {
  // The archive's own database is taken back to the old schema by SQL, so the test runs on a
  // realistic file with a channel and its videos instead of a hand-made one.
  const std::string old = ArchiveOf({{"tivel.db", DbWith(std::string(tivel::testing::kBackToVersion1))},
                                     {"config.json", config_}});
  CloseStore();
  auto r = Restore(data_, old);
  ASSERT_TRUE(r) << r.error().message;
  const fs::path db = fs::path(data_) / "tivel.db";
  // Read from the file before the store is reopened, so it is Restore that migrated the database
  // and not the opening of the store.
  EXPECT_EQ(QueryText(db, "SELECT version FROM meta"), "3");
  EXPECT_EQ(QueryText(db, "SELECT group_concat(name || ' ' || number || ' ' || play_order || ' ' || sources) "
                          "FROM channels"),
            "Original 1 natural []");
  // What the channel makes of its files: as it always played them.
  EXPECT_EQ(QueryText(db, "SELECT group_concat(profile || ' ' || languages || ' ' || subtitles || ' ' || loudness || ' ' "
                          "|| logo) FROM channels"),
            "source [] none 0 0");
  // The two videos survive the migration, and the columns added to them start as present and
  // without a reason.
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM videos WHERE missing=0 AND reason=''"), "2");
  Reopen();
  // Original has id 1, so the next channel gets 2: numbering goes on normally in a migrated
  // database.
  EXPECT_EQ(AddChannel("Nuevo"), 2);
}

// The highest channel id ever used travels with the archive: a channel
// deleted before the backup does not hand its id to one made after the
// restore (clients keep favourites and guides by id).
TEST_F(RestoreTest, ADeletedChannelsIdIsNotReusedAfterARestore) {
  // The new channel gets the highest id and is deleted before the backup. Looking just at the rows
  // that remain would hand out the same id again; the expected gone + 1 needs the remembered
  // maximum.
  const std::int64_t gone = AddChannel("Borrado");
  ASSERT_TRUE(store_->DeleteChannel(gone));
  Backups backups(*store_);
  auto name = backups.Create();
  ASSERT_TRUE(name) << name.error().message;
  CloseStore();
  auto r = Restore(data_, data_ + "/backups/" + *name);
  ASSERT_TRUE(r) << r.error().message;
  Reopen();
  EXPECT_EQ(AddChannel("Nuevo"), gone + 1);
}

// Each case must fail before the first change to the data directory. One closed store and one
// snapshot serve the whole list, so a case that left something behind would fail at once and not
// blur the next ones.
TEST_F(RestoreTest, RefusesHostileAndBrokenArchivesWithoutTouchingTheDataDirectory) {
  const std::string outside = (tmp_ / "evil").string();
  const TarEntry db{"tivel.db", db_};
  const TarEntry cfg{"config.json", config_};
  const std::int64_t kGiB = std::int64_t{1} << 30;
  static constexpr const char* kSession = "INSERT INTO sessions(token,csrf,expires) VALUES('t','c',9999999999)";
  // The header's write version: above 2, SQLite opens the file read-only.
  const auto withWriteVersion = [](std::string db, char version) {
    db.at(18) = version;
    return db;
  };

  // A tar entry gives its name and content, then optionally its type, a declared size and a link
  // target. The types are those of tar: 1 hard link, 2 symbolic link, 3 and 4 devices, 5
  // directory, 6 fifo.
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string error;  // empty: any error will do
  };
  // Most cases keep one valid half and spoil the other, so the message points at a single cause.
  // Order matters for the link named posters: it comes first, so that posters/evil would be
  // written through it into the temporary folder. The bounds are tried one above the limit:
  // printf('%.121c','n') yields 121 letters for a name that may have 120. Version 3 is the current
  // one, so 4 and 99 are both refused.
  const std::vector<Case> cases = {
      {"parent traversal", {db, cfg, {"../../evil", "x"}}, "entrada de backup no permitida"},
      {"absolute name", {db, cfg, {outside, "x"}}, "entrada de backup no permitida"},
      {"traversal below posters", {db, cfg, {"posters/../../evil", "x"}}, "entrada de backup no permitida"},
      {"poster in a subdirectory", {db, cfg, {"posters/a/b.jpg", "x"}}, "entrada de backup no permitida"},
      {"poster named ..", {db, cfg, {"posters/..", "x"}}, "entrada de backup no permitida"},
      {"poster with empty name", {db, cfg, {"posters/", "x"}}, ""},
      {"unknown file", {db, cfg, {"notes.txt", "x"}}, "entrada de backup no permitida"},
      {"dotted database name", {{"./tivel.db", db_}, cfg}, "entrada de backup no permitida"},
      {"symbolic link", {db, cfg, {"posters/link", "", '2', std::nullopt, outside}}, "archivo de backup inválido"},
      {"link replacing the posters folder",
       {{"posters", "", '2', std::nullopt, tmp_.path().string()}, db, cfg, {"posters/evil", "x"}},
       "archivo de backup inválido"},
      {"hard link", {db, cfg, {"posters/hard", "", '1', std::nullopt, "config.json"}}, "archivo de backup inválido"},
      {"character device", {db, cfg, {"posters/dev", "", '3'}}, "archivo de backup inválido"},
      {"block device", {db, cfg, {"posters/blk", "", '4'}}, "archivo de backup inválido"},
      {"directory", {db, cfg, {"posters/", "", '5'}}, "archivo de backup inválido"},
      {"fifo", {db, cfg, {"posters/fifo", "", '6'}}, "archivo de backup inválido"},
      {"duplicate name", {db, cfg, cfg}, "archivo de backup inválido"},
      {"declared size over 1 GiB", {db, cfg, {"posters/big", "", '0', kGiB + 1}}, "archivo de backup inválido"},
      {"negative declared size", {db, cfg, {"posters/neg", "", '0', -5}}, ""},
      {"no configuration", {db}, "backup incompleto"},
      {"no database", {cfg}, "backup incompleto"},
      {"database is not SQLite", {{"tivel.db", std::string(4096, 'z')}, cfg}, "SQLite corrupto"},
      {"configuration out of range", {db, {"config.json", R"({"port":0,"media_root":"/srv"})"}},
       "configuración inválida"},
      {"meta version one above this one", {{"tivel.db", DbWith("UPDATE meta SET version=4")}, cfg},
       "esquema incompatible"},
      {"version 3 without the loudness table", {{"tivel.db", DbWith("DROP TABLE loudness")}, cfg},
       "esquema de backup incompleto"},
      {"version 3 without the channel profile",
       {{"tivel.db", DbWith("ALTER TABLE channels DROP COLUMN profile")}, cfg}, "esquema de backup incompleto"},
      {"version 2 without the media table", {{"tivel.db", DbWith("DROP TABLE media")}, cfg},
       "esquema de backup incompleto"},
      {"version 2 without channel numbers",
       {{"tivel.db", DbWith("DROP TRIGGER channel_number_next; DROP INDEX channel_number; "
                                   "ALTER TABLE channels DROP COLUMN number")}, cfg},
       "esquema de backup incompleto"},
      {"meta version newer than this one", {{"tivel.db", DbWith("UPDATE meta SET version=99")}, cfg},
       "esquema incompatible"},
      {"meta version zero", {{"tivel.db", DbWith("UPDATE meta SET version=0")}, cfg}, "esquema incompatible"},
      {"meta version as text", {{"tivel.db", DbWith("UPDATE meta SET version='1x'")}, cfg}, "esquema incompatible"},
      {"two meta rows", {{"tivel.db", DbWith("INSERT INTO meta VALUES(1)")}, cfg}, "esquema incompatible"},
      {"trigger that rewrites the administrator later",
       {{"tivel.db", DbWith("CREATE TRIGGER later AFTER INSERT ON events BEGIN "
                            "UPDATE users SET username='pwned'; DELETE FROM channels; END")},
        cfg},
       "el backup contiene disparadores o vistas"},
      {"view", {{"tivel.db", DbWith("CREATE VIEW v AS SELECT * FROM users")}, cfg},
       "el backup contiene disparadores o vistas"},
      {"table of its own", {{"tivel.db", DbWith("CREATE TABLE extra(x)")}, cfg}, "esquema incompatible"},
      {"index of its own", {{"tivel.db", DbWith("CREATE INDEX extra ON events(kind)")}, cfg}, "esquema incompatible"},
      {"index of our name on other columns",
       {{"tivel.db", DbWith("DROP INDEX event_date; CREATE INDEX event_date ON events(kind)")}, cfg},
       "esquema incompatible"},
      {"column of its own", {{"tivel.db", DbWith("ALTER TABLE users ADD COLUMN note TEXT")}, cfg},
       "esquema incompatible"},
      {"generated column of its own",
       {{"tivel.db", DbWith("ALTER TABLE users ADD COLUMN g TEXT GENERATED ALWAYS AS (username) VIRTUAL")}, cfg},
       "esquema incompatible"},
      {"event message over the store's bound",
       {{"tivel.db", DbWith("INSERT INTO events(at,channel_id,kind,message) VALUES('2027-01-01T00:00:00Z',0,'start',"
                            "printf('%.2001c','x'))")},
        cfg},
       "datos demasiado grandes en backup"},
      {"huge value in a numeric column",
       {{"tivel.db", DbWith("INSERT INTO events(at,channel_id,kind,message) VALUES('2027-01-01T00:00:00Z',"
                            "zeroblob(1000000),'start','m')")},
        cfg},
       "datos demasiado grandes en backup"},
      {"channel name over the store's bound",
       {{"tivel.db", DbWith("UPDATE channels SET name=printf('%.121c','n')")}, cfg}, "datos demasiado grandes en backup"},
      {"settings out of range", {{"tivel.db", DbWith(R"(UPDATE settings SET json='{"backup_hour":99}')")}, cfg},
       "settings inválidos"},
      {"relative backup path", {{"tivel.db", DbWith(R"(UPDATE settings SET json='{"backup_path":"backups"}')")}, cfg},
       "settings inválidos"},
      {"media root is the whole file system", {db, {"config.json", R"({"port":8080,"media_root":"/"})"}},
       "configuración inválida"},
      {"media root is the whole file system, spelt otherwise",
       {db, {"config.json", R"({"port":8080,"media_root":"//./"})"}}, "configuración inválida"},
      {"videos without failures column", {{"tivel.db", DbWith("ALTER TABLE videos DROP COLUMN failures")}, cfg},
       "esquema de backup incompleto"},
      {"events table missing", {{"tivel.db", DbWith("DROP TABLE events")}, cfg}, "esquema de backup incompleto"},
      {"foreign key violation",
       {{"tivel.db", DbWith("PRAGMA foreign_keys=OFF; INSERT INTO videos(channel_id,path,position) "
                            "VALUES(999,'/x.mkv',0)")},
        cfg},
       "referencias inválidas en backup"},
      {"settings not JSON", {{"tivel.db", DbWith("UPDATE settings SET json='{nope'")}, cfg}, "settings inválidos"},
      {"settings of the wrong type", {{"tivel.db", DbWith(R"(UPDATE settings SET json='{"backup_hour":"x"}')")}, cfg},
       "settings inválidos"},
      // Both would bring the archived logins back.
      {"database SQLite opens read-only", {{"tivel.db", withWriteVersion(DbWith(kSession), 66)}, cfg}, "SQLite corrupto"},
      {"trigger that keeps the sessions",
       {{"tivel.db", DbWith(std::string(kSession) +
                            "; CREATE TRIGGER keep BEFORE DELETE ON sessions BEGIN SELECT RAISE(IGNORE); END")},
        cfg},
       "el backup contiene disparadores o vistas"},
  };

  CloseStore();
  // Taken after the store is closed, because closing may itself change the database files.
  const auto before = Snapshot(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Restore(data_, ArchiveOf(c.entries));
    ASSERT_FALSE(r);
    // With no message given, being refused is enough, for instance where the tar reader's own
    // error comes first.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
    // Compared after each archive, with the snapshot from before the loop: a refusal has to leave
    // the directory as it was, not merely still usable.
    EXPECT_EQ(Snapshot(data_), before);
    // The target of the entries that try to leave the data directory, by ../, by an absolute name
    // or through the link.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(tmp_ / "evil"));
  }
}

// A poster that does not qualify is left out and the restore goes on, unlike an entry whose name
// is not allowed, which refuses the whole archive.
TEST_F(RestoreTest, TakesBackOnlyPostersByNameAndSize) {
  // One byte over 10 MiB, and next to it a poster of exactly 10 MiB that must still be taken back.
  const std::string bigJpeg(std::size_t{10} * 1024 * 1024 + 1, 'j');
  const std::string largest(std::size_t{10} * 1024 * 1024, 'l');
  CloseStore();
  auto r = Restore(data_, ArchiveOf({{"tivel.db", db_},
                                     {"config.json", config_},
                                     {"posters/small.jpg", "JPEG"},
                                     {"posters/largest.jpg", largest},
                                     {"posters/junk.bin", "not a poster"},
                                     {"posters/big.jpg", bigJpeg}}));
  ASSERT_TRUE(r) << r.error().message;
  const fs::path posters = fs::path(data_) / "posters";
  EXPECT_EQ(ReadFile(posters / "small.jpg"), "JPEG");
  // The size is compared instead of the content, which would fill the output with 10 MiB if it
  // differed.
  EXPECT_EQ(fs::file_size(posters / "largest.jpg"), largest.size());
  EXPECT_FALSE(fs::exists(posters / "junk.bin"));
  EXPECT_FALSE(fs::exists(posters / "big.jpg"));
}

TEST_F(RestoreTest, AnArchiveOfTheFirstReleaseIsBroughtUpToThisSchema) {
  // Version 1 before playouts existed: no playout, no anchor.
  const std::string first = DbWith(std::string(tivel::testing::kBackToVersion1) +
                                   "ALTER TABLE channels DROP COLUMN anchor; ALTER TABLE channels DROP COLUMN playout");
  CloseStore();
  auto r = Restore(data_, ArchiveOf({{"tivel.db", first}, {"config.json", config_}}));
  ASSERT_TRUE(r) << r.error().message;
  Reopen();
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 1u);
  // The column was missing in the archive, so this is the default given to existing channels.
  EXPECT_EQ((*channels)[0].Playout, "loop");
}

// Covers the outer layers, gzip and tar, before an entry or the database is looked at.
TEST_F(RestoreTest, RefusesStreamsThatAreNotWholeGzipTars) {
  CloseStore();
  const auto before = Snapshot(data_);
  const std::string archive = ReadFile(archive_);
  // The same two entries that make a valid archive, left uncompressed, so the missing gzip layer
  // is the one thing wrong.
  const std::string tar = tivel::testing::BuildTar({{"tivel.db", db_}, {"config.json", config_}});

  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // substring
  };
  // An empty expected text is contained in every message, so the truncated stream and the
  // compressed garbage may fail with any error as long as they fail.
  const Case cases[] = {
      {"plain tar, not gzip", tar, "gzip"},
      {"empty file", "", "gzip"},
      {"truncated gzip stream", archive.substr(0, archive.size() / 2), ""},
      {"gzip of garbage", tivel::testing::Gzip(std::string(2048, 'q')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = tmp_ / "stream.tar.gz";
    WriteFile(file, c.bytes);
    auto r = Restore(data_, file.string());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
    EXPECT_EQ(Snapshot(data_), before);
  }
  // A missing archive reports the system's reason, not a complaint about the format.
  auto missing = Restore(data_, (tmp_ / "none.tar.gz").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));
}

TEST_F(RestoreTest, AppliesTheSizeLimitsExactly) {
  CloseStore();
  // The fixture has no posters, so the archive declares exactly these two sizes. The limit is for
  // their sum, not for a single entry.
  const std::int64_t total = static_cast<std::int64_t>(db_.size() + config_.size());
  RestoreOptions tight;
  // One byte too few is refused and the exact sum below is accepted, so the limit itself is still
  // allowed. The refusal is tried first, because the restore that succeeds changes the directory
  // the snapshot describes.
  tight.maxDeclared = total - 1;
  const auto before = Snapshot(data_);
  auto r = Restore(data_, archive_, tight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "archivo de backup inválido");
  EXPECT_EQ(Snapshot(data_), before);

  RestoreOptions exact;
  exact.maxDeclared = total;
  auto ok = Restore(data_, archive_, exact);
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST_F(RestoreTest, StopsReadingAtTheDecompressedLimit) {
  CloseStore();
  // A small stream that inflates far beyond the limit: the reader stops at
  // the limit and the tar reader sees a truncated archive.
  const std::string bomb = ArchiveOf({{"tivel.db", std::string(4 * 1024 * 1024, '\0')}, {"config.json", config_}});
  RestoreOptions options;
  options.maxDecompressed = 1024 * 1024;
  const auto before = Snapshot(data_);
  auto r = Restore(data_, bomb, options);
  ASSERT_FALSE(r);
  // The zeros are no SQLite database either. This message, and not the one for a corrupt database,
  // shows that reading stopped before the content was examined.
  EXPECT_EQ(r.error().message, "Truncated tar archive");
  EXPECT_EQ(Snapshot(data_), before);
}

TEST_F(RestoreTest, FailedSwapPutsThePreviousFilesBack) {
  // Makes the live database differ from the archive, which knows just Original. Without that, a
  // database that was replaced and not put back would look correct.
  AddChannel("Later", 1);
  CloseStore();
  const std::string dbBefore = QueryText(fs::path(data_) / "tivel.db", "SELECT group_concat(name) FROM channels");
  // For the same reason the live configuration gets values that the archive does not have.
  ASSERT_TRUE(SaveConfig(data_, Config{1234, "/changed", false, ""}));
  const std::string configChanged = ReadFile(fs::path(data_) / "config.json");

  RestoreOptions options;
  options.rename = failingRenameOfConfig(EXDEV);
  auto r = Restore(data_, archive_, options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("restauración revertida: rename "));
  EXPECT_THAT(r.error().message, HasSubstr(std::strerror(EXDEV)));
  // The database had already been replaced and is back to its state.
  EXPECT_EQ(QueryText(fs::path(data_) / "tivel.db", "SELECT group_concat(name) FROM channels"), dbBefore);
  EXPECT_EQ(ReadFile(fs::path(data_) / "config.json"), configChanged);
  // The folder for the previous files remains after a rollback, while the staging folder is
  // cleaned up.
  EXPECT_TRUE(HasDirStartingWith("before-restore-"));
  EXPECT_FALSE(HasDirStartingWith("restore-stage-"));
}

// Someone who restores may do so because the live database is broken, so a file that SQLite cannot
// read must not stop the restore.
TEST_F(RestoreTest, ACorruptDatabaseIsKeptAsItIsAndReplaced) {
  CloseStore();
  const fs::path live = fs::path(data_) / "tivel.db";
  // The first page overwritten, as a failing disk or a stray write leaves it.
  std::string corrupt = ReadFile(live);
  // The file has to be longer than the part overwritten, so that it is damaged and not wholly
  // replaced. Losing the start also loses the header by which SQLite recognises a database.
  ASSERT_GT(corrupt.size(), 4096u);
  std::fill(corrupt.begin(), corrupt.begin() + 4096, '\x5a');
  WriteFile(live, corrupt);

  auto r = Restore(data_, archive_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(QueryText(live, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(live, "SELECT group_concat(name) FROM channels"), "Original");

  const std::vector<fs::path> befores = BeforeRestoreDirs();
  ASSERT_EQ(befores.size(), 1u);
  // Kept byte for byte, since a damaged file may still be of use to a repair tool.
  EXPECT_TRUE(ReadFile(befores[0] / "tivel.db") == corrupt);  // binary: not printed
  EXPECT_EQ(ReadFile(befores[0] / "config.json"), config_);
  EXPECT_FALSE(HasDirStartingWith("restore-stage-"));
}

// A reader of the old database (a backup still running) keeps its log from
// being emptied. That log must neither be replayed onto the restored
// database nor be missing from the copy kept aside.
TEST_F(RestoreTest, TheReplacedDatabasesLogStaysWithIt) {
  const fs::path live = fs::path(data_) / "tivel.db";
  {
    // With Original gone and Nuevo added, the live database and the archive have no channel in
    // common, so a name tells which of the two a file holds.
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("DELETE FROM channels WHERE name='Original'"));
  }
  auto reader = HoldACommitInTheLog();
  ASSERT_TRUE(reader);
  // Makes sure that the log really holds something; with an empty log the rest would pass without
  // testing anything.
  ASSERT_GT(fs::file_size(fs::path(data_) / "tivel.db-wal"), 0u);

  auto r = Restore(data_, archive_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(QueryText(live, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(live, "SELECT group_concat(name) FROM channels"), "Original");
  // Original has two videos and Nuevo three, so pages of the old log replayed here would also show
  // in this count.
  EXPECT_EQ(QueryText(live, "SELECT count(*) FROM videos"), "2");
  reader->Close();  // as the last connection of the old database it checkpoints into that
  // Checked again after the close, because a checkpoint that wrote to the file by name would have
  // damaged the restored database just now.
  EXPECT_EQ(QueryText(live, "SELECT group_concat(name) FROM channels"), "Original");
  EXPECT_EQ(QueryText(live, "PRAGMA integrity_check"), "ok");

  const std::vector<fs::path> befores = BeforeRestoreDirs();
  ASSERT_EQ(befores.size(), 1u);
  // Nuevo was committed to the log alone, so finding it here proves that the log was kept together
  // with its database.
  EXPECT_EQ(QueryText(befores[0] / "tivel.db", "SELECT group_concat(name) FROM channels"), "Nuevo");
}

// The same log, with the restore cut short right after the restored
// database took its name (a crash, a power cut): what a later open finds
// beside it must not be the old database's log.
TEST_F(RestoreTest, ACrashRightAfterTheSwapLeavesNoOldLogBesideTheRestoredDatabase) {
  const fs::path live = fs::path(data_) / "tivel.db";
  auto reader = HoldACommitInTheLog();
  ASSERT_TRUE(reader);
  ASSERT_GT(fs::file_size(fs::path(data_) / "tivel.db-wal"), 0u);

  // What the disk holds at the moment of the crash: the database files as
  // they are once the restored database was renamed into place.
  const fs::path crash = tmp_ / "crash";
  fs::create_directories(crash);
  std::vector<std::string> found;
  RestoreOptions options;
  // The restore does its renames through this function, which makes it the place to look at the
  // disk between two steps. The real rename runs first, so the copies show the state just after
  // the restored database took its name.
  options.rename = [&](const char* from, const char* to) {
    const int rc = ::rename(from, to);
    if (rc == 0 && std::string_view(to) == live.string()) {
      // Files that do not exist are skipped and not recorded, so found lists exactly what a crash
      // at this point would leave.
      for (const char* name : {"tivel.db", "tivel.db-wal", "tivel.db-shm"}) {
        if (!fs::exists(fs::path(data_) / name)) continue;
        found.emplace_back(name);
        fs::copy_file(fs::path(data_) / name, crash / name);
      }
    }
    return rc;
  };
  auto r = Restore(data_, archive_, options);
  ASSERT_TRUE(r) << r.error().message;
  reader->Close();

  // A log or shared memory file in this list would belong to the old database, and SQLite would
  // try to use it with the restored one at the next open.
  EXPECT_EQ(found, (std::vector<std::string>{"tivel.db"}));
  // Opening the copies plays the part of the first start after the crash.
  EXPECT_EQ(QueryText(crash / "tivel.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(crash / "tivel.db", "SELECT group_concat(name) FROM channels"), "Original");
}

// A swap that fails puts the old database back together with the log the
// checkpoint could not empty, which holds its latest commits.
TEST_F(RestoreTest, FailedSwapPutsTheOldLogBackWithItsDatabase) {
  const fs::path live = fs::path(data_) / "tivel.db";
  auto reader = HoldACommitInTheLog();
  ASSERT_TRUE(reader);
  // Read while the reader still holds it, as the bytes to compare with after the rollback.
  const std::string log = ReadFile(fs::path(data_) / "tivel.db-wal");
  ASSERT_FALSE(log.empty());

  RestoreOptions options;
  // The database has already been swapped when the configuration fails, so both the old file and
  // its log have to travel back.
  options.rename = failingRenameOfConfig(EIO);
  auto r = Restore(data_, archive_, options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("restauración revertida: "));
  // Looked at before the reader goes: as the last connection of the file it
  // still holds, it would remove the log by name when it closes.
  EXPECT_TRUE(ReadFile(fs::path(data_) / "tivel.db-wal") == log);  // binary: not printed
  // Nuevo exists in the log alone, so seeing both names proves that file and log fit together
  // again. The inner query sorts by id because group_concat alone promises no order.
  EXPECT_EQ(QueryText(live, "SELECT group_concat(name) FROM (SELECT name FROM channels ORDER BY id)"), "Original,Nuevo");
  reader->Close();
}

// A directory without a database or configuration is a valid target, as when moving to a new
// machine: there is nothing to set aside and nothing to compare with.
TEST_F(RestoreTest, RestoresIntoAFreshDirectory) {
  CloseStore();
  const fs::path fresh = tmp_ / "fresh";
  fs::create_directories(fresh);
  auto r = Restore(fresh.string(), archive_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(QueryText(fresh / "tivel.db", "SELECT name FROM channels"), "Original");
  EXPECT_EQ(ReadFile(fresh / "config.json"), config_);
  int befores = 0;
  for (const auto& e : fs::directory_iterator(fresh)) {
    if (e.path().filename().string().starts_with("before-restore-")) {
      ++befores;
      // The folder for the previous files is made even when there are none, and stays empty.
      EXPECT_TRUE(fs::is_empty(e.path()));
    }
  }
  EXPECT_EQ(befores, 1);
}

// With no previous files, rolling back means removing what was put in place. A database left
// without its configuration would be half a restore.
TEST_F(RestoreTest, FailedSwapInAFreshDirectoryLeavesNoRestoredFileBehind) {
  CloseStore();
  const fs::path fresh = tmp_ / "fresh";
  fs::create_directories(fresh);
  RestoreOptions options;
  options.rename = failingRenameOfConfig(EIO);
  auto r = Restore(fresh.string(), archive_, options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("restauración revertida: "));
  // This one had been renamed into place before the configuration failed, so the rollback has to
  // delete it.
  EXPECT_FALSE(fs::exists(fresh / "tivel.db"));
  EXPECT_FALSE(fs::exists(fresh / "config.json"));
}

}  // namespace
}  // namespace tivel
