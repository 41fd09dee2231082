// `tivel backup`, `restore` and `import` as an operator runs them: beside a
// live service, refused while it runs, and offline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "store/config.hpp"
#include "store/store.hpp"
#include "support/child.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/version1.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Says whether something accepts connections on the loopback port. The probe is a real connection,
// closed at once without sending a byte.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `tivel serve` on 127.0.0.1; killed and reaped if the test did not stop it.
class Service : public Child {
 public:
  Service(const std::string& data, const std::string& log)
      : Child({TIVEL_BINARY, "-data", data, "serve"}, log, {"TIVEL_LISTEN_HOST=127.0.0.1"}) {}
  // SIGTERM and wait; the exit status, or -1 when it did not end in time.
  int Stop() {
    // SIGTERM asks for an orderly end, so a status of 0 in the tests means that the service
    // finished by itself.
    Signal(SIGTERM);
    return Wait(40s);
  }
};

// Gives the first column of the first row as text. A failed statement, an empty result and NULL
// all come back as "", so the tests compare with values that are not empty.
std::string Query(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
      sqlite3_column_text(st, 0)) {
    // Copied before the statement is finalized, because SQLite owns the text and frees it then.
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Runs one or more statements separated by semicolons. A failure is fatal only to this function:
// it marks the test as failed, but the caller goes on with its next line.
void Exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied, and both it and the handle are released, before the assertion, which
  // returns from the function when it fails.
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Each test gets its own data directory with one channel named "Guardado" and a saved
// configuration. The commands run as separate processes on it, and the tests read the database
// directly to see what they did.
class BackupCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(media());
    // Goes into the saved configuration below, so the service listens on the same port that
    // Listening() probes.
    port_ = FreePort();
    auto store = Store::Open(data());
    ASSERT_TRUE(store) << store.error().message;
    Channel c;
    c.Name = "Guardado";
    // The video's path lies under the media root, but no such file is created; these tests need
    // the record, not something to play.
    c.Videos.push_back(Video{0, media() + "/a.mkv", 12, 0, 0, false});
    ASSERT_TRUE((*store)->SaveChannel(c));
    (*store)->Close();
    ASSERT_TRUE(SaveConfig(data(), Config{port_, media(), false, ""}));
  }
  std::string data() const { return (dir_ / "data").string(); }
  std::string media() const { return (dir_ / "media").string(); }
  fs::path db() const { return dir_ / "data" / "tivel.db"; }
  ProcessResult Tivel(std::vector<std::string> args) {
    // Puts the program and its data directory in front, so {"-archive", x, "restore"} runs as
    // tivel -data <dir> -archive x restore: options first, command last.
    args.insert(args.begin(), {TIVEL_BINARY, "-data", data()});
    return RunProcess(args);
  }

  TempDir dir_;
  int port_ = 0;
};

TEST_F(BackupCommandsTest, BackupBesideTheServiceThenOfflineRestore) {
  Service service(data(), (dir_ / "serve.log").string());
  // Waits for the port, because the process exists well before it serves; a backup taken too early
  // would not run beside a live service.
  ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, 30s)) << ReadFile(dir_ / "serve.log");

  auto backup = Tivel({"backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  ASSERT_FALSE(backup.out.empty());
  ASSERT_EQ(backup.out.back(), '\n');
  // The output is the archive's path and a newline. The path is used as a file name from here on,
  // so the newline has to go.
  const std::string archive = backup.out.substr(0, backup.out.size() - 1);
  EXPECT_EQ(fs::path(archive).parent_path(), fs::path(data()) / "backups");
  EXPECT_TRUE(fs::path(archive).filename().string().starts_with("tivel-"));
  EXPECT_TRUE(fs::is_regular_file(archive));

  // While the service runs a restore is refused and changes nothing.
  auto refused = Tivel({"-archive", archive, "restore"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("otra instancia está activa: "), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "before-restore-"));
  // A leftover would carry a suffix after this prefix, so the names are compared by how they
  // start.
  for (const auto& e : fs::directory_iterator(data())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("before-restore-"));
  }

  ASSERT_EQ(service.Stop(), 0) << ReadFile(dir_ / "serve.log");
  // Makes the live data differ from the archive in both directions: the channel is gone and a
  // session is there. The expiry lies centuries ahead, so a count of 0 after the restore cannot
  // come from the session having run out.
  Exec(db(), "DELETE FROM channels; INSERT INTO sessions(token,csrf,expires) VALUES('t','c',9999999999)");
  auto restored = Tivel({"-archive", archive, "restore"});
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(restored.out, "");
  EXPECT_EQ(Query(db(), "SELECT group_concat(name) FROM channels"), "Guardado");
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM sessions"), "0");

  // The service starts on the restored state.
  Service again(data(), (dir_ / "serve2.log").string());
  EXPECT_TRUE(WaitFor([&] { return Listening(port_); }, 30s)) << ReadFile(dir_ / "serve2.log");
  EXPECT_EQ(again.Stop(), 0);
}

// An archive written before channels had a playout: its channels come back
// playing as they always did, in a loop, and the service runs on it.
TEST_F(BackupCommandsTest, AnArchiveFromBeforePlayoutRestoresAsLoop) {
  // Moves the channel away from what SetUp saved and marks it as wanted, so the checks below can
  // tell values carried by the archive from defaults filled in by the upgrade.
  Exec(db(), "UPDATE channels SET mode='transcode', desired=1");
  auto backup = Tivel({"backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  const std::string archive = backup.out.substr(0, backup.out.size() - 1);
  // The same archive as the earliest release wrote it: schema version 1,
  // no playout, no anchor.
  const fs::path unpacked = dir_ / "old";
  fs::create_directories(unpacked);
  ASSERT_EQ(RunProcess({"/usr/bin/tar", "-xzf", archive, "-C", unpacked.string()}).exitCode, 0);
  // The edit is made on the unpacked copy; the database in the data directory keeps the current
  // schema until the restore replaces it.
  Exec(unpacked / "tivel.db", std::string(tivel::testing::kBackToVersion1) +
                                  "ALTER TABLE channels DROP COLUMN playout; ALTER TABLE channels DROP COLUMN anchor");
  const std::string old = (dir_ / "old.tar.gz").string();
  // Packs the two files by name, which leaves out anything else in the directory, such as side
  // files of SQLite.
  ASSERT_EQ(RunProcess({"/usr/bin/tar", "-czf", old, "-C", unpacked.string(), "tivel.db", "config.json"}).exitCode, 0);

  auto restored = Tivel({"-archive", old, "restore"});
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  Service service(data(), (dir_ / "serve.log").string());
  ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, 30s)) << ReadFile(dir_ / "serve.log");
  // Stopped before the queries, so they read a database that no other process is writing.
  EXPECT_EQ(service.Stop(), 0);
  // The mode comes from the archive; playout and anchor had no column there, so "loop" and 0.0 are
  // what the upgrade supplies.
  EXPECT_EQ(Query(db(), "SELECT group_concat(name || ' ' || mode || ' ' || playout || ' ' || anchor) FROM channels"),
            "Guardado transcode loop 0.0");
  // Its channels are explicit lists in natural order, numbered as their ids.
  EXPECT_EQ(Query(db(), "SELECT group_concat(id || ' ' || number || ' ' || play_order || ' ' || sources) FROM channels"),
            Query(db(), "SELECT group_concat(id || ' ' || id || ' natural []') FROM channels"));
  EXPECT_EQ(Query(db(), "SELECT version FROM meta"), "3");
}

// A backup reading the database while a restore replaces it would keep the
// old database's log alive: each refuses while the other runs.
TEST_F(BackupCommandsTest, BackupAndRestoreNeverOverlap) {
  auto backup = Tivel({"backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  const std::string archive = backup.out.substr(0, backup.out.size() - 1);
  const std::string lockPath = data() + "/restore.lock";
  struct Case {
    // A restore is stood in for by an exclusive lock, a backup by a shared one. That is why two
    // backups can run together while a restore needs the lock to itself.
    int hold;  // how the other command holds the lock
    std::vector<std::string> args;
    const char* refusal;
  };
  const Case cases[] = {{LOCK_EX, {"backup"}, "hay una restauración en curso: "},
                        {LOCK_SH, {"-archive", archive, "restore"}, "hay una copia de seguridad en curso: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    // flock belongs to the open file, so the command, which opens the path itself, meets this lock
    // as it would another process's. O_CLOEXEC keeps the descriptor from being inherited by the
    // child.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once, instead of hanging, if something still holds the lock.
    ASSERT_EQ(::flock(fd, c.hold | LOCK_NB), 0);
    // Every file but the commands' lock files.
    auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& dir : {data(), data() + "/backups"})
        for (const auto& e : fs::directory_iterator(dir))
          if (e.path().extension() != ".lock") names.push_back(e.path().string());
      // Only the number of entries is compared, in the data directory and in backups, without
      // going into other subdirectories. Lock files are left out because a refused command may
      // create one.
      return names.size();
    };
    const auto before = entries();
    auto refused = Tivel(c.args);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
    EXPECT_EQ(entries(), before) << "nothing written";
    ::close(fd);
  }
  // Two backups may run at once.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  // Succeeds with the shared lock still held, unlike the restore in the loop above.
  EXPECT_EQ(Tivel({"backup"}).exitCode, 0);
  ::close(fd);
  // With the lock released the same archive restores, so the earlier refusal was about the lock
  // and not about the archive.
  EXPECT_EQ(Tivel({"-archive", archive, "restore"}).exitCode, 0);
}

// Archives made to act later or to weigh on the service: each is refused
// with its reason, and the data directory keeps serving as it was.
TEST_F(BackupCommandsTest, RestoreRefusesArchivesThatWouldActLater) {
  auto backup = Tivel({"backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  const std::string archive = backup.out.substr(0, backup.out.size() - 1);
  struct Case {
    std::string what;
    std::string sql;     // run on the archive's database
    std::string config;  // replaces the archive's config.json when not empty
    std::string error;
  };
  // Each case changes a single thing in a good archive, so the error can be traced to it. The
  // trigger would fire only once the service writes an event, long after the restore. The printf
  // precision repeats the letter, giving a message of 20 million characters from a short
  // statement.
  const std::vector<Case> cases = {
      {"trigger at the next event",
       "CREATE TRIGGER later AFTER INSERT ON events BEGIN UPDATE users SET username='pwned'; "
       "DELETE FROM channels; END",
       "", "el backup contiene disparadores o vistas"},
      {"one huge event", "INSERT INTO events(at,channel_id,kind,message) VALUES('2027-01-01T00:00:00Z',0,'start',"
                         "printf('%.20000000c','x'))",
       "", "datos demasiado grandes en backup"},
      {"relative backup path", R"(UPDATE settings SET json='{"backup_path":"rel"}')", "", "settings inválidos"},
      {"media root is /", "", R"({"port": 2477, "media_root": "/"})", "configuración inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop variable is a reference into the vector, so the difference of addresses is the
    // index: the third case unpacks into hostile-2.
    const fs::path unpacked = dir_ / ("hostile-" + std::to_string(&c - cases.data()));
    fs::create_directories(unpacked);
    ASSERT_EQ(RunProcess({"/usr/bin/tar", "-xzf", archive, "-C", unpacked.string()}).exitCode, 0);
    // An empty field leaves that part of the archive as the backup wrote it.
    if (!c.sql.empty()) Exec(unpacked / "tivel.db", c.sql);
    if (!c.config.empty()) WriteFile(unpacked / "config.json", c.config);
    const std::string hostile = unpacked.string() + ".tar.gz";
    ASSERT_EQ(
        RunProcess({"/usr/bin/tar", "-czf", hostile, "-C", unpacked.string(), "tivel.db", "config.json"}).exitCode, 0);
    auto r = Tivel({"-archive", hostile, "restore"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // The service runs and writes events on the data it had.
  Service service(data(), (dir_ / "serve.log").string());
  ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, 30s)) << ReadFile(dir_ / "serve.log");
  // A clean exit after serving shows that none of the refused archives left the data half
  // replaced.
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(Query(db(), "SELECT group_concat(name) FROM channels"), "Guardado");
  // Only this version's own trigger, which numbers new channels.
  EXPECT_EQ(Query(db(), "SELECT group_concat(name) FROM sqlite_master WHERE type='trigger'"), "channel_number_next");
}

TEST_F(BackupCommandsTest, RestoreReportsAnInvalidArchive) {
  WriteFile(dir_ / "bad.tar.gz", "not an archive");
  auto r = Tivel({"-archive", (dir_ / "bad.tar.gz").string(), "restore"});
  EXPECT_EQ(r.exitCode, 1);
  // Only the word "gzip" is looked for: the file is plain text, so reading fails at the
  // compression layer, before there is any content to judge.
  EXPECT_NE(r.err.find("gzip"), std::string::npos) << r.err;
  EXPECT_EQ(Query(db(), "SELECT name FROM channels"), "Guardado");
}

TEST_F(BackupCommandsTest, WorkFilesOfAKilledBackupOrRestoreGoAtTheNextStart) {
  const fs::path dataDir = dir_ / "data";
  const fs::path partial = dataDir / "backups" / "tivel-20250101T000000.000000000Z.tar.gz.partial";
  // Plants what an interrupted run would leave: a stage directory from each command and an
  // unfinished archive. It is called again before each command, so each has to do its own
  // cleaning.
  auto leave = [&] {
    WriteFile(dataDir / "backup-stage-a1b2c3" / "tivel.db", "copy with password hashes");
    WriteFile(dataDir / "restore-stage-d4e5f6" / "config.json", "{}");
    WriteFile(partial, "half an archive");
  };
  auto stagesLeft = [&] {
    // True while either directory is left, so a command must clear the other command's stage as
    // well as its own.
    return fs::exists(dataDir / "backup-stage-a1b2c3") || fs::exists(dataDir / "restore-stage-d4e5f6");
  };

  leave();
  WriteFile(dir_ / "bad.tar.gz", "not an archive");
  // The restore fails on its archive, yet the old stages are gone afterwards, so the cleaning does
  // not depend on the command succeeding.
  EXPECT_EQ(Tivel({"-archive", (dir_ / "bad.tar.gz").string(), "restore"}).exitCode, 1);
  EXPECT_FALSE(stagesLeft());

  leave();
  auto backup = Tivel({"backup"});
  ASSERT_EQ(backup.exitCode, 0) << backup.err;
  EXPECT_FALSE(stagesLeft());
  // The backup has to clear the partial archive too; for the failed restore above only the stages
  // were checked.
  EXPECT_FALSE(fs::exists(partial));

  leave();
  Service service(data(), (dir_ / "serve.log").string());
  ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, 30s)) << ReadFile(dir_ / "serve.log");
  EXPECT_FALSE(stagesLeft());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(BackupCommandsTest, ImportPreviewsThenApplies) {
  // The file on disk is Show/ep1.mkv while the foreign database says show/EP1.mkv. The difference
  // in case is what the import has to settle, and it is counted as one adjusted path.
  WriteFile(fs::path(media()) / "Show" / "ep1.mkv", "v");
  const fs::path foreign = dir_ / "other.db";
  Exec(foreign,
       "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO categories VALUES(1,'Series');"
       "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
       "INSERT INTO channels VALUES(7,'Importado','Series','');"
       "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INT, path TEXT, duration REAL, position INT);"
       "INSERT INTO videos VALUES(1,7,'" + media() + "/show/EP1.mkv',30,0);");

  // Without -confirm the import only prints what it would do; the count of channels further down
  // is still 1.
  auto preview = Tivel({"-source", foreign.string(), "import"});
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  ASSERT_FALSE(preview.out.empty());
  // The first newline has to be the last character, which rules out both a second line and a
  // missing end of line.
  EXPECT_EQ(preview.out.find('\n'), preview.out.size() - 1);  // one document, one newline
  const auto doc = nlohmann::json::parse(preview.out);
  EXPECT_EQ(doc["categories"], nlohmann::json::array({"Series"}));
  EXPECT_EQ(doc["channels"][0]["videos"][0]["path"], media() + "/Show/ep1.mkv");
  EXPECT_EQ(doc["adjusted_paths"], 1);
  EXPECT_FALSE(doc.contains("token"));
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM channels"), "1");

  auto applied = Tivel({"-source", foreign.string(), "-confirm", "import"});
  ASSERT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_EQ(applied.out, "");
  // The saved channel and the imported one: applying adds to the data instead of replacing it.
  EXPECT_EQ(Query(db(), "SELECT count(*) FROM channels"), "2");
  // An imported channel is not marked as wanted, so it waits for someone to start it.
  EXPECT_EQ(Query(db(), "SELECT desired FROM channels WHERE name='Importado'"), "0");

  auto missing = Tivel({"-source", (dir_ / "none.db").string(), "import"});
  EXPECT_EQ(missing.exitCode, 1);
}

}  // namespace
}  // namespace tivel::testing
