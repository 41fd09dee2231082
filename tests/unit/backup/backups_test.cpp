// Archives: format, failure without trace, retention, listing, names,
// concurrency, a killed writer, and the scheduler's ticks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "archive_builder.hpp"
#include "backup/backups.hpp"
#include "backup/files.hpp"
#include "backup_fixture.hpp"
#include "store/config.hpp"
#include "support/wait_for.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tivel::testing::ReadFile;
using tivel::testing::WriteFile;

// "tivel-" YYYYMMDD "T" HHMMSS "." nine digits "Z.tar.gz".
bool ArchiveNamePattern(const std::string& name) {
  // Each '#' stands for one digit; every other character must match exactly.
  const std::string shape = "tivel-########T######.#########Z.tar.gz";
  if (name.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values.
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
  }
  return true;
}

class BackupsTest : public tivel::testing::DataDirTest {
 protected:
  // Holds for tests that leave BackupPath alone; those that change it must look in their own
  // directory.
  std::string BackupDir() const { return data_ + "/backups"; }

  std::vector<std::string> DirNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so comparisons need the sort.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The staging directories in the data directory and the partial files in
  // the default backup directory, sorted.
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("backup-stage-")) out.push_back(e.path().string());
    }
    for (const auto& e : fs::directory_iterator(BackupDir())) {
      if (e.path().string().ends_with(".partial")) out.push_back(e.path().string());
    }
    // Staging paths sort ahead of partial files, since '-' in "backup-stage-" comes before the 's'
    // of "backups/". KilledCreateLeavesNoArchiveAndTheNextOneWorks relies on this when it takes
    // working[0] as the stage.
    std::sort(out.begin(), out.end());
    return out;
  }

  bool HasStaging() {
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("backup-stage-")) return true;
    }
    return false;
  }

  void SetMtime(const fs::path& p, time_t t) {
    // Sets access and modification time alike; AT_SYMLINK_NOFOLLOW would stamp a link itself
    // rather than its target.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  void UpdateSettings(const std::function<void(Settings&)>& change) {
    // Starts from the stored settings, so a test changes only the fields it names.
    Settings s = store_->GetSettings();
    change(s);
    ASSERT_TRUE(store_->SaveSettings(s));
  }

  std::string LastEvent(const std::string& kind) {
    auto conn = store_->Lock();
    auto st = conn->Prepare("SELECT message FROM events WHERE kind=? ORDER BY id DESC LIMIT 1");
    st->Bind(1, kind);
    auto row = st->Step();
    // A failed step and an absent event both give "", so a test expecting some text fails in
    // either case.
    return row && *row ? st->Text(0) : "";
  }
};

TEST_F(BackupsTest, CreateWritesTheDocumentedArchive) {
  AddChannel("Noticias", 2);
  const fs::path posters = fs::path(data_) / "posters";
  WriteFile(posters / "b.jpg", "bbb");
  WriteFile(posters / "a.jpg", std::string(10 * 1024 * 1024, 'a'));      // exactly the limit: taken
  WriteFile(posters / "c.jpg", std::string(10 * 1024 * 1024 + 1, 'c'));  // one byte over: left out
  // The link, the subdirectory, the FIFO and the .png must all be missing from the archive. The
  // FIFO also shows that the writer does not simply open whatever is called *.jpg: with nobody
  // writing to it, a plain open for reading would block.
  fs::create_symlink(posters / "b.jpg", posters / "d.jpg");
  WriteFile(posters / "sub" / "e.jpg", "e");
  ASSERT_EQ(::mkfifo((posters / "f.jpg").c_str(), 0600), 0);
  WriteFile(posters / "g.png", "not a poster's name: left out");

  // Whole seconds taken on both sides of Create bracket the times checked below, with both ends
  // included.
  const time_t before = ::time(nullptr);
  Backups backups(*store_);
  auto name = backups.Create();
  const time_t after = ::time(nullptr);
  ASSERT_TRUE(name) << name.error().message;

  EXPECT_TRUE(ArchiveNamePattern(*name)) << *name;
  // Equality with a single name also proves that no .partial file stayed behind.
  EXPECT_EQ(DirNames(BackupDir()), std::vector<std::string>{*name});
  EXPECT_FALSE(HasStaging());
  struct stat st{};
  ASSERT_EQ(::stat((BackupDir() + "/" + *name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto entries = tivel::testing::ReadTarGz(BackupDir() + "/" + *name);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // The order is part of the expectation, with posters sorted by name although b.jpg was written
  // first; the checks below index entries by these positions.
  EXPECT_EQ(names, (std::vector<std::string>{"tivel.db", "config.json", "posters/a.jpg", "posters/b.jpg"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.mode, static_cast<unsigned>(S_IFREG | 0600));
    // ReadEntry starts uid and gid at -1, so 0 is a value that was read back, not a default.
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
    EXPECT_EQ(e.uname, "");
    EXPECT_EQ(e.gname, "");
    EXPECT_EQ(e.size, static_cast<std::int64_t>(e.content.size()));
    if (e.name.starts_with("posters/")) {
      // Posters carry a fixed time of 0, unlike the database and config.json, which carry the time
      // of the backup.
      EXPECT_EQ(e.mtime, 0);
    } else {
      EXPECT_GE(e.mtime, before);
      EXPECT_LE(e.mtime, after);
    }
  }
  EXPECT_EQ(entries[1].content, ReadFile(fs::path(data_) / "config.json"));
  EXPECT_EQ(entries[3].content, "bbb");

  // The database entry is a usable copy holding the data.
  const fs::path copy = tmp_ / "copy.db";
  // SQLite opens files, so the entry's bytes are written out before they can be queried.
  WriteFile(copy, entries[0].content);
  EXPECT_EQ(tivel::testing::QueryText(copy, "SELECT name FROM channels"), "Noticias");
  EXPECT_EQ(tivel::testing::QueryText(copy, "SELECT count(*) FROM videos"), "2");
  EXPECT_EQ(tivel::testing::QueryText(copy, "PRAGMA integrity_check"), "ok");

  // The message of a "backup" event is the bare archive name.
  EXPECT_EQ(LastEvent("backup"), *name);
}

TEST_F(BackupsTest, StandardTarReaderListsTheArchive) {
  Backups backups(*store_);
  WriteFile(fs::path(data_) / "posters" / "p.jpg", "poster");
  auto name = backups.Create();
  ASSERT_TRUE(name) << name.error().message;
  // The && makes a failure of either tool the command's exit status, and both 2>&1 bring their
  // error text into `out`, where it is shown on failure.
  const std::string cmd = "gzip -t '" + BackupDir() + "/" + *name + "' 2>&1 && tar -tzf '" + BackupDir() + "/" +
                          *name + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  // Compares the complete output, so a warning from either tool fails the test as well.
  EXPECT_EQ(out, "tivel.db\nconfig.json\nposters/p.jpg\n");
}

TEST_F(BackupsTest, FailedCreateLeavesNoTrace) {
  fs::remove(fs::path(data_) / "config.json");
  Backups backups(*store_);
  auto name = backups.Create();
  ASSERT_FALSE(name);
  EXPECT_THAT(name.error().message, HasSubstr("config.json"));
  EXPECT_TRUE(DirNames(BackupDir()).empty());
  EXPECT_FALSE(HasStaging());
  EXPECT_TRUE(backups.List()->empty());
}

TEST_F(BackupsTest, CreatesMissingBackupDirectoryPrivately) {
  const std::string dir = (tmp_ / "elsewhere" / "nested").string();
  // Neither "elsewhere" nor "nested" exists yet. The mode is checked on the outer one, so parents
  // made on the way must be private too.
  UpdateSettings([&](Settings& s) { s.BackupPath = dir; });
  Backups backups(*store_);
  auto name = backups.Create();
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_TRUE(fs::exists(dir + "/" + *name));
  struct stat st{};
  ASSERT_EQ(::stat((tmp_ / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BackupsTest, RetentionKeepsTheNewestArchivesOnly) {
  // Two places: the new archive takes one and the file with the 2021 modification time takes the
  // other, although its name says 1999. The one dated 2020 is deleted.
  UpdateSettings([](Settings& s) { s.BackupKeep = 2; });
  const fs::path dir = BackupDir();
  WriteFile(dir / "tivel-20200101T000000.000000000Z.tar.gz", "old");
  SetMtime(dir / "tivel-20200101T000000.000000000Z.tar.gz", 1577836800);
  // Named as older but modified later: the modification time decides.
  WriteFile(dir / "tivel-19990101T000000.000000000Z.tar.gz", "newer");
  SetMtime(dir / "tivel-19990101T000000.000000000Z.tar.gz", 1609459200);
  WriteFile(dir / "x.tar.gz", "not ours");
  WriteFile(dir / "tivel-left.tar.gz.partial", "leftover");
  // A directory with a fitting name must neither take up one of the two places nor be removed.
  fs::create_directories(dir / "tivel-dir.tar.gz");
  // The oldest time of all, to show that x.tar.gz survives because of its name and not its age.
  SetMtime(dir / "x.tar.gz", 1000);

  Backups backups(*store_);
  auto name = backups.Create();
  ASSERT_TRUE(name) << name.error().message;
  std::vector<std::string> want = {*name, "tivel-19990101T000000.000000000Z.tar.gz", "tivel-dir.tar.gz",
                                   "tivel-left.tar.gz.partial", "x.tar.gz"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(DirNames(dir), want);

  auto list = backups.List();
  ASSERT_EQ(list->size(), 2u);
  // The list runs from newest to oldest by modification time.
  EXPECT_EQ((*list)[0].Name, *name);
  EXPECT_EQ((*list)[1].Name, "tivel-19990101T000000.000000000Z.tar.gz");
  // The five bytes of "newer".
  EXPECT_EQ((*list)[1].Size, 5);
  EXPECT_EQ((*list)[1].Created, Clock::from_time_t(1609459200));
}

TEST_F(BackupsTest, ListDescribesSymbolicLinksByThemselvesAndNeverFails) {
  const fs::path dir = BackupDir();
  WriteFile(tmp_ / "big", std::string(1000, 'x'));
  fs::create_symlink(tmp_ / "big", dir / "tivel-link.tar.gz");
  Backups backups(*store_);
  auto list = backups.List();
  ASSERT_EQ(list->size(), 1u);
  // A link's own size is the length of the target path it stores, not the 1000 bytes of the
  // target.
  EXPECT_EQ((*list)[0].Size, static_cast<std::int64_t>((tmp_ / "big").string().size()));

  UpdateSettings([&](Settings& s) { s.BackupPath = (tmp_ / "missing").string(); });
  // A missing directory counts as an empty list, not as an error.
  ASSERT_TRUE(backups.List());
  EXPECT_TRUE(backups.List()->empty());
}

TEST_F(BackupsTest, BackupPathValidatesNames) {
  const fs::path dir = BackupDir();
  WriteFile(dir / "tivel-ok.tar.gz", "x");
  WriteFile(tmp_ / "tivel-out.tar.gz", "x");
  // The link's name passes the name check, but its target lies outside the backup directory, so it
  // is refused with a different error.
  fs::create_symlink(tmp_ / "tivel-out.tar.gz", dir / "tivel-escape.tar.gz");

  struct Case {
    const char* name;
    const char* error;  // nullptr: accepted
  };
  static constexpr Case kCases[] = {
      {"../tivel-x.tar.gz", "nombre de backup inválido"},
      {"a/tivel-x.tar.gz", "nombre de backup inválido"},
      {"backup.tar.gz", "nombre de backup inválido"},
      {"tivel-x.tar.gz.partial", "nombre de backup inválido"},
      {"", "nombre de backup inválido"},
      {"tivel-escape.tar.gz", "ruta fuera de medios"},
      {"tivel-ok.tar.gz", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = BackupPath(*store_, c.name);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      // The accepted path comes back in canonical form, so the expected one is resolved in the
      // same way.
      EXPECT_EQ(*r, fs::canonical(dir / c.name).string());
    }
  }
  auto missing = BackupPath(*store_, "tivel-missing.tar.gz");
  ASSERT_FALSE(missing);
  // A valid name without a file gets the system's error text instead of the invalid-name message.
  EXPECT_THAT(missing.error().message, HasSubstr("No such file or directory"));
}

TEST_F(BackupsTest, CopyBackupFileCopiesIntoANewPrivateFileOnly) {
  WriteFile(tmp_ / "src", "contenido");
  ASSERT_TRUE(copyBackupFile((tmp_ / "src").string(), (tmp_ / "dst").string()));
  EXPECT_EQ(ReadFile(tmp_ / "dst"), "contenido");
  struct stat st{};
  ASSERT_EQ(::stat((tmp_ / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  WriteFile(tmp_ / "other", "otro");
  // An existing destination is refused, never overwritten, so the first content must still be
  // there.
  auto again = copyBackupFile((tmp_ / "other").string(), (tmp_ / "dst").string());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, HasSubstr("File exists"));
  EXPECT_EQ(ReadFile(tmp_ / "dst"), "contenido");
  EXPECT_FALSE(copyBackupFile((tmp_ / "none").string(), (tmp_ / "dst2").string()));
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(tmp_ / "dst2"));
}

TEST_F(BackupsTest, ConcurrentCreatesWaitForEachOther) {
  Backups backups(*store_);
  Result<std::string> a, b;
  {
    // The jthreads join at the end of this block, so both results are complete before they are
    // read.
    std::jthread t1([&] { a = backups.Create(); });
    std::jthread t2([&] { b = backups.Create(); });
  }
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(backups.List()->size(), 2u);
}

TEST_F(BackupsTest, KilledCreateLeavesNoArchiveAndTheNextOneWorks) {
  // A FIFO as config.json makes the writer block in the middle of the
  // archive, with its partial file open.
  const fs::path config = fs::path(data_) / "config.json";
  // Kept so that the regular file can be put back for the last backup of the test.
  const std::string saved = ReadFile(config);
  fs::remove(config);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child opens its own Store because an SQLite connection must not be carried across a fork.
  // It leaves through _exit so that it runs neither the fixture's teardown nor the rest of the
  // tests.
  if (pid == 0) {
    auto s = Store::Open(data_);
    if (s) (void)Backups(**s).Create();
    ::_exit(0);
  }
  // The outcome is only stored here and asserted after waitpid: a fatal failure at this point
  // would return and leave the child blocked on the FIFO.
  const bool partialSeen = tivel::testing::WaitFor(
      [&] {
        for (const auto& e : fs::directory_iterator(BackupDir())) {
          if (e.path().string().ends_with(".partial")) return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  // While the writer runs, its work files are not abandoned ones; the copy
  // of the database among them is private.
  const std::vector<std::string> working = WorkFiles();
  // The cleanup runs in this process while the files belong to another, so being in use must be
  // recognised across processes.
  RemoveAbandonedWorkFiles(*store_);
  EXPECT_EQ(WorkFiles(), working);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, since the cleanup that follows must find its files
  // without an owner.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(partialSeen);
  EXPECT_TRUE(WIFSIGNALED(status));
  // One staging directory and one partial file. The check also guards the working[0] access below.
  ASSERT_EQ(working.size(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat((working[0] + "/tivel.db").c_str(), &st), 0) << working[0];
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once it is dead they go.
  RemoveAbandonedWorkFiles(*store_);
  EXPECT_TRUE(WorkFiles().empty());

  Backups backups(*store_);
  EXPECT_TRUE(backups.List()->empty());
  // The FIFO must go before the next Create, which would block on it just as the child did.
  fs::remove(config);
  WriteFile(config, saved);
  auto name = backups.Create();
  ASSERT_TRUE(name) << name.error().message;
  ASSERT_EQ(backups.List()->size(), 1u);
  EXPECT_EQ(backups.List()->front().Name, *name);
}

TEST_F(BackupsTest, OnlyAbandonedWorkFilesAreRemoved) {
  const fs::path dir = tmp_ / "elsewhere";
  // Moves the backup directory, so the default data/backups becomes a place the cleanup must leave
  // alone.
  UpdateSettings([&](Settings& s) { s.BackupPath = dir.string(); });
  const fs::path data = data_;
  WriteFile(data / "backup-stage-a1b2c3" / "tivel.db", "hashes");
  WriteFile(data / "restore-stage-d4e5f6" / "posters" / "p.jpg", "p");
  WriteFile(dir / "tivel-20250101T000000.000000000Z.tar.gz.partial", "half");
  // Not ours, or not abandoned.
  WriteFile(dir / "tivel-20250101T000000.000000000Z.tar.gz", "whole");
  WriteFile(dir / "other.tar.gz.partial", "someone else's");
  WriteFile(data / "backups" / "tivel-x.tar.gz.partial", "outside the configured directory");
  WriteFile(tmp_ / "target" / "keep", "k");
  // Named like a stage but a link: both the link and the file behind it must survive, so removal
  // must not follow it.
  fs::create_symlink(tmp_ / "target", data / "backup-stage-link");
  // Has the same prefix as the abandoned restore stage above, so the name alone cannot decide;
  // `live` holds it until the end of the test.
  auto live = backup_detail::TempTree::Make(data_, "restore-stage-");
  ASSERT_TRUE(live) << live.error().message;
  WriteFile(fs::path(live->Path()) / "tivel.db", "in use");

  RemoveAbandonedWorkFiles(*store_);
  EXPECT_FALSE(fs::exists(data / "backup-stage-a1b2c3"));
  EXPECT_FALSE(fs::exists(data / "restore-stage-d4e5f6"));
  EXPECT_EQ(DirNames(dir.string()),
            (std::vector<std::string>{"other.tar.gz.partial", "tivel-20250101T000000.000000000Z.tar.gz"}));
  EXPECT_TRUE(fs::exists(data / "backups" / "tivel-x.tar.gz.partial"));
  EXPECT_TRUE(fs::is_symlink(data / "backup-stage-link"));
  EXPECT_EQ(ReadFile(tmp_ / "target" / "keep"), "k");
  EXPECT_EQ(ReadFile(fs::path(live->Path()) / "tivel.db"), "in use");

  // The restore, which opens no store, clears the stages alone.
  WriteFile(data / "backup-stage-g7h8i9" / "tivel.db", "hashes");
  // Just the kind of file that RemoveAbandonedWorkFiles deleted above; the next call is given only
  // the data directory and must leave it.
  WriteFile(dir / "tivel-20250102T000000.000000000Z.tar.gz.partial", "half");
  RemoveAbandonedStages(data_);
  EXPECT_FALSE(fs::exists(data / "backup-stage-g7h8i9"));
  EXPECT_TRUE(fs::exists(dir / "tivel-20250102T000000.000000000Z.tar.gz.partial"));
  EXPECT_TRUE(fs::exists(live->Path()));
}

TEST_F(BackupsTest, TickPrunesEventsAndSessionsEvenWhenBackupsAreOff) {
  // One instant serves the rows and the Tick, so their ages do not depend on how long the inserts
  // take.
  const auto now = Clock::now();
  const auto nowSecs = Clock::to_time_t(now);
  {
    // The inner block gives the connection back before Tick needs the store.
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES('2000-01-01T00:00:00Z',0,'old','x')"));
    // Inserts 20001 rows, one more than the 20000 expected to remain. The message holds the
    // counter, so '1' marks the lowest id of these rows.
    ASSERT_TRUE(conn->Run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20001) "
        "INSERT INTO events(at,channel_id,kind,message) SELECT ?,0,'recent',i FROM n",
        Rfc3339Utc(now)));
    // Expired one second before the tick, against an hour still to run for the session below.
    ASSERT_TRUE(conn->Run("INSERT INTO sessions(token,csrf,expires) VALUES('gone','c',?)",
                          static_cast<std::int64_t>(nowSecs - 1)));
    ASSERT_TRUE(conn->Run("INSERT INTO sessions(token,csrf,expires) VALUES('kept','c',?)",
                          static_cast<std::int64_t>(nowSecs + 3600)));
  }
  Backups backups(*store_);
  backups.Tick(now);
  EXPECT_TRUE(backups.List()->empty());
  // Count takes the text that follows FROM, so a WHERE clause can be passed along with the table
  // name.
  EXPECT_EQ(Count("events WHERE kind='old'"), 0);
  EXPECT_EQ(Count("events"), 20000);
  // The oldest recent event by id went; the newest stayed.
  EXPECT_EQ(Count("events WHERE message='1'"), 0);
  EXPECT_EQ(Count("events WHERE message='20001'"), 1);
  EXPECT_EQ(Count("sessions WHERE token='gone'"), 0);
  EXPECT_EQ(Count("sessions WHERE token='kept'"), 1);
}

TEST_F(BackupsTest, TickKeepsEventsYoungerThanLogDays) {
  // Three days are 72 hours: the 48-hour event is inside the limit, the 96-hour one outside.
  UpdateSettings([](Settings& s) { s.LogDays = 3; });
  const auto now = Clock::now();
  {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(?,0,'a','2 days')",
                          Rfc3339Utc(now - std::chrono::hours(48))));
    ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(?,0,'a','4 days')",
                          Rfc3339Utc(now - std::chrono::hours(96))));
  }
  Backups(*store_).Tick(now);
  EXPECT_EQ(Count("events WHERE message='2 days'"), 1);
  EXPECT_EQ(Count("events WHERE message='4 days'"), 0);
}

TEST_F(BackupsTest, TickMakesADueBackupOnceAndRecordsFailures) {
  UpdateSettings([](Settings& s) {
    s.BackupEnabled = true;
    s.BackupHour = 0;  // today at 00:00 is already past
  });
  Backups backups(*store_);
  const auto now = Clock::now();
  // A due time that is not after now means a backup is due; no archive exists yet.
  EXPECT_LE(backups.Next(now), now);
  backups.Tick(now);
  ASSERT_EQ(backups.List()->size(), 1u);
  // The new archive moves the next due time to tomorrow.
  EXPECT_GT(backups.Next(now), now);
  // The same instant again: the archive just made must keep a second one from being written.
  backups.Tick(now);
  EXPECT_EQ(backups.List()->size(), 1u);

  // Without archives a backup is due again, and without config.json it must fail. Tick then
  // records a "backup_error" event that names the file.
  fs::remove_all(BackupDir());
  fs::remove(fs::path(data_) / "config.json");
  backups.Tick(now);
  EXPECT_THAT(LastEvent("backup_error"), HasSubstr("config.json"));
  EXPECT_TRUE(backups.List()->empty());
}

TEST_F(BackupsTest, NextIsZeroWhenOffAndFollowsTheNewestArchive) {
  Backups backups(*store_);
  // The default TimePoint stands for "no backup planned".
  EXPECT_EQ(backups.Next(), TimePoint{});
  UpdateSettings([](Settings& s) {
    s.BackupEnabled = true;
    s.BackupHour = 5;
    s.BackupInterval = 7;
  });
  const fs::path archive = fs::path(BackupDir()) / "tivel-x.tar.gz";
  WriteFile(archive, "x");
  // One day ago in whole seconds, so the time set on the file and the one passed to NextBackupTime
  // agree exactly.
  const time_t when = Clock::to_time_t(Clock::now()) - 86400;
  SetMtime(archive, when);
  // Hour 5 and interval 7 are the settings saved above; the archive's modification time serves as
  // the last backup, whatever its name says.
  EXPECT_EQ(backups.Next(), NextBackupTime(true, 5, 7, Clock::from_time_t(when), Clock::now()));
}

TEST_F(BackupsTest, ScheduleTicksUntilStopped) {
  UpdateSettings([](Settings& s) {
    s.BackupEnabled = true;
    s.BackupHour = 0;
  });
  Backups backups(*store_);
  // Short ticks, so the wait below does not depend on the normal interval.
  backups.SetTickInterval(std::chrono::milliseconds(20));
  // Set by the scheduler thread and read by this one, hence atomic. It turns true only once
  // Schedule has returned.
  std::atomic<bool> ended = false;
  // Declared after `backups` and `ended`, so its destructor joins the thread while both still
  // exist.
  std::jthread scheduler([&](std::stop_token stop) {
    backups.Schedule(stop);
    ended = true;
  });
  EXPECT_TRUE(tivel::testing::WaitFor([&] { return !backups.List()->empty(); }, std::chrono::seconds(20)));
  // The jthread destructor would also request the stop, but doing it here lets the test observe
  // that Schedule returns.
  scheduler.request_stop();
  EXPECT_TRUE(tivel::testing::WaitFor([&] { return ended.load(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tivel
