// Import of foreign channel databases: the three channel and video schemas,
// schema and row errors, the limits, path repair, and the transactional
// apply.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/importer.hpp"
#include "backup_fixture.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tivel::testing::ExecSql;
using tivel::testing::Snapshot;
using tivel::testing::WriteFile;

// The closing warning of a preview. Two tests compare it exactly, as the last element after the
// warnings about single videos, so a change of wording or of place in ReadImport shows up here.
const char* const kNotice =
    "No se importan licencias, usuarios, contraseñas, claves, ajustes ni URLs remotas de posters. Las rutas no "
    "disponibles se conservan marcadas como problemáticas; solo pueden iniciarse canales con archivos disponibles.";

// Gives the tests a small media tree under media_ and a way to build foreign databases from SQL.
// The files hold one letter, so these tests rest on names, file types and permissions, not on
// playable content.
class ImporterTest : public tivel::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The spellings matter. dup and DUP differ only in case, so a request for Dup has two
    // candidates, which needs a case-sensitive file system. Películas/ÉPICA.mkv needs case
    // matching beyond ASCII. sub.srt is a regular file without a video suffix.
    for (const char* f : {"movies/a.mp4", "movies/b.mp4", "series/Show/ep1.mkv", "Películas/ÉPICA.mkv",
                          "dup/a.mkv", "DUP/a.mkv", "sub.srt"}) {
      WriteFile(fs::path(media_) / f, "v");
    }
    // A folder with a video suffix, so that a check of the name alone would let it through.
    fs::create_directories(fs::path(media_) / "dir.mkv");
    // This file lies beside the media root, and the link below makes it reachable as link/x.mkv.
    // The spelling of that path stays inside the root; following the link is what shows that it
    // leaves.
    WriteFile(tmp_ / "outside" / "x.mkv", "v");
    fs::create_symlink(tmp_ / "outside", fs::path(media_) / "link");
  }

  // A foreign database built by `sql` in its own folder.
  std::string Foreign(const std::string& sql, const std::string& name = "foreign.db") {
    // A new folder per call keeps the databases of one test apart, even when they share a file
    // name. It also means that a snapshot of the folder sees one source and whatever was created
    // beside it.
    const fs::path dir = tmp_ / ("src" + std::to_string(count_++));
    fs::create_directories(dir);
    ExecSql(dir / name, sql);
    return (dir / name).string();
  }

  std::string M(const std::string& rel) { return media_ + "/" + rel; }

  int count_ = 0;
};

// The category_id schema, where a channel's category is a reference to be looked up. The rows are
// inserted out of order and with gaps, so the order of the result and the fallbacks for unusable
// values can be told apart.
TEST_F(ImporterTest, ReadsChannelsWithCategoryIds) {
  const std::string src = Foreign(
      "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);"
      "INSERT INTO categories VALUES(4,'Cine'),(1,'Series'),(2,''),(3,'" + std::string(121, 'x') + "');"
      "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, poster TEXT, category_id INTEGER);"
      "INSERT INTO channels VALUES(10,'Uno','http://remote/p.jpg',1),(5,'Dos',NULL,99);"
      "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INTEGER, path TEXT, duration REAL, position INTEGER);"
      "INSERT INTO videos VALUES(1,10,'" + M("movies/b.mp4") + "',12.5,1),(2,10,'movies/a.mp4',-3,0),"
      "(3,10,'/nowhere/x.mkv',NULL,2);");
  auto p = ReadImport(src, media_);
  ASSERT_TRUE(p) << p.error().message;
  // Ids decide the order: Series has 1 and Cine 4, although Cine was inserted first and also sorts
  // first by name. Category 2 has an empty name and category 3 has one of 121 bytes, and both are
  // dropped without failing the import.
  EXPECT_THAT(p->Categories, ElementsAre("Series", "Cine"));
  ASSERT_EQ(p->Channels.size(), 2u);
  // Channel 5 comes before channel 10 although it was inserted later. Its category_id 99 matches
  // no category and reads as no category, and having no videos is no reason to leave the channel
  // out.
  const Channel& dos = p->Channels[0];
  EXPECT_EQ(dos.ID, 5);
  EXPECT_EQ(dos.Name, "Dos");
  EXPECT_EQ(dos.Category, "");
  EXPECT_TRUE(dos.Videos.empty());
  const Channel& uno = p->Channels[1];
  EXPECT_EQ(uno.ID, 10);
  EXPECT_EQ(uno.Category, "Series");
  // The poster was a remote URL, which is not carried over, as the notice says.
  EXPECT_EQ(uno.Poster, "");
  EXPECT_EQ(uno.Mode, "copy");
  EXPECT_FALSE(uno.Desired);
  ASSERT_EQ(uno.Videos.size(), 3u);
  struct Want {
    std::string path;
    double duration;
    bool bad;
  };
  // The expected list after sorting by position: row 2 has position 0, row 1 has 1 and row 3 has
  // 2. The relative movies/a.mp4 becomes absolute, its duration -3 reads as 0, and so does the
  // NULL of the missing file, whose path is kept as it was written.
  const Want want[] = {{M("movies/a.mp4"), 0, false}, {M("movies/b.mp4"), 12.5, false}, {"/nowhere/x.mkv", 0, true}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uno.Videos[i].Path, want[i].path);
    EXPECT_EQ(uno.Videos[i].Duration, want[i].duration);
    EXPECT_EQ(uno.Videos[i].Bad, want[i].bad);
    EXPECT_EQ(uno.Videos[i].Position, i);
    // The foreign row ids, here 2, 1 and 3, are not carried into the preview, where a video has id
    // 0.
    EXPECT_EQ(uno.Videos[i].ID, 0);
  }
  EXPECT_EQ(p->AvailableVideos, 2);
  EXPECT_EQ(p->MissingVideos, 1);
  // Counts the relative movies/a.mp4. The path of b.mp4 was already the resolved one, and the
  // missing file's path was left alone.
  EXPECT_EQ(p->AdjustedPaths, 1);
  // Uno counts although one of its three files is missing, since the other two can be played. Dos
  // has no videos and does not count.
  EXPECT_EQ(p->StartableChannels, 1);
  EXPECT_THAT(p->Warnings, ElementsAre("Uno: conservado pendiente de ruta/permisos: /nowhere/x.mkv", kNotice));
}

// Found by fuzzing: SQLite keeps 1e999 as an infinite REAL, which used to
// become an endless video.
TEST_F(ImporterTest, DurationsThatAreNoLengthReadAsZero) {
  // One channel with six videos whose positions follow the row order, so the durations below can
  // be read against the rows one by one. The relative paths resolve to two real files, and naming
  // a file several times in one playlist is allowed.
  const std::string src = Foreign(
      "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
      "INSERT INTO channels VALUES(1,'Uno','','');"
      "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INTEGER, path TEXT, duration REAL, position INT);"
      "INSERT INTO videos VALUES(1,1,'movies/a.mp4',1e999,0),(2,1,'movies/b.mp4',-1e999,1),"
      "(3,1,'movies/a.mp4',-0.5,2),(4,1,'movies/b.mp4',4.5,3),(5,1,'movies/a.mp4',4294967295,4),"
      "(6,1,'movies/b.mp4',604800,5);");
  auto p = ReadImport(src, media_);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->Channels.size(), 1u);
  std::vector<double> durations;
  for (const auto& v : p->Channels[0].Videos) durations.push_back(v.Duration);
  // Both infinities and -0.5 become 0, while 4.5 passes unchanged. There is an upper bound too:
  // 604800 is still accepted and 4294967295 is not. An unusable duration costs the video its
  // length, not its place in the list.
  EXPECT_THAT(durations, ElementsAre(0, 0, 0, 4.5, 0, 604800));
}

// The schemas differ in names more than in meaning: the category is text in the channel row, as
// category or group_title, and videos sit in videos or channel_videos with their own order column.
// Each is expected to end in the same preview fields.
TEST_F(ImporterTest, ReadsTheOtherTwoSchemas) {
  // The categories table is required but may be empty: Deportes and Cine come from the channel
  // rows. The videos are inserted against their sort_order, b.mp4 with 2 and a.mp4 with 1, so the
  // order column has to be honoured.
  const std::string textCategory = Foreign(
      "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
      "INSERT INTO channels VALUES(1,'Uno','Deportes',''),(2,'Sin poster','Cine',NULL),(3,'Sin nada',NULL,NULL);"
      "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INTEGER, file_path TEXT, duration REAL, sort_order INT);"
      "INSERT INTO videos VALUES(1,1,'" + M("movies/b.mp4") + "',5,2),(2,1,'" + M("movies/a.mp4") + "',7,1),"
      "(3,3,'" + M("movies/a.mp4") + "',7,1);");
  auto p = ReadImport(textCategory, media_);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->Channels.size(), 3u);
  // A NULL category or poster is no category or poster.
  EXPECT_EQ(p->Channels[1].Name, "Sin poster");
  EXPECT_EQ(p->Channels[1].Category, "Cine");
  EXPECT_EQ(p->Channels[2].Category, "");
  EXPECT_EQ(p->Channels[2].Poster, "");
  // Channels 1 and 3 have files that exist. Channel 2 has no videos at all.
  EXPECT_EQ(p->StartableChannels, 2);
  // Applying the preview shows that what came from NULL columns, an empty category and an empty
  // poster, is also acceptable to the step that writes to the store.
  auto ids = ApplyImportChannels(*store_, *p);
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(ids->size(), 3u);
  EXPECT_EQ(p->Channels[0].Category, "Deportes");
  ASSERT_EQ(p->Channels[0].Videos.size(), 2u);
  // sort_order 1 wins over the lower row id of b.mp4, and the duration 7 has moved along with its
  // path.
  EXPECT_EQ(p->Channels[0].Videos[0].Path, M("movies/a.mp4"));
  EXPECT_EQ(p->Channels[0].Videos[0].Duration, 7);

  const std::string groups = Foreign(
      "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, group_title TEXT, logo_url TEXT);"
      "INSERT INTO channels VALUES(1,'Uno','Noticias','http://logo'),(2,'Dos',NULL,NULL);"
      "CREATE TABLE channel_videos(id INTEGER PRIMARY KEY, channel_id INT, file_path TEXT, duration REAL, "
      "order_index INT);"
      "INSERT INTO channel_videos VALUES(1,1,'" + M("movies/a.mp4") + "',NULL,0);");
  p = ReadImport(groups, media_);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->Channels.size(), 2u);
  EXPECT_EQ(p->Channels[0].Category, "Noticias");
  // logo_url is treated as the poster column of this schema, so a remote address in it is dropped
  // in the same way.
  EXPECT_EQ(p->Channels[0].Poster, "");
  EXPECT_EQ(p->Channels[1].Category, "");
  ASSERT_EQ(p->Channels[0].Videos.size(), 1u);
  EXPECT_EQ(p->Channels[0].Videos[0].Duration, 0);
  EXPECT_EQ(p->StartableChannels, 1);
}

// Each case spoils one thing in an otherwise usable database, so the message can be tied to that
// one cause. A refused row fails the whole import; it is not skipped like an empty category name.
TEST_F(ImporterTest, RefusesUnusableSchemasAndRows) {
  const std::string cats = "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);";
  const std::string chans =
      "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
      "INSERT INTO channels VALUES(1,'Uno','','');";
  // duration and position have no declared type, so SQLite stores what is inserted as it is. That
  // lets a case put text where the importer expects a number.
  const std::string vids = "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INT, path TEXT, duration, position);";
  struct Case {
    const char* what;
    std::string sql;
    const char* error;  // exact, or a substring when `partial`
    bool partial = false;
  };
  // The text id case needs its own channels table with id TEXT, because SQLite refuses to store
  // 'abc' in an INTEGER PRIMARY KEY. The messages about the schema are compared whole; those about
  // a bad value need to contain just NULL or the column's name.
  const Case cases[] = {
      {"no categories table", chans + vids, "esquema no compatible: se requiere categories(id,name)"},
      {"channels without poster or category",
       cats + "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT);" + vids,
       "esquema no compatible: channels necesita id,name,poster y category_id o category"},
      {"no videos table", cats + chans,
       "esquema no compatible: videos necesita channel_id, path/duration/position o file_path/duration/sort_order"},
      {"NULL category name", cats + "INSERT INTO categories VALUES(1,NULL);" + chans + vids, "NULL", true},
      {"NULL channel name",
       cats + "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
              "INSERT INTO channels VALUES(1,NULL,'','');" + vids,
       "NULL", true},
      {"text in the channel id",
       cats + "CREATE TABLE channels(id TEXT, name TEXT, category TEXT, poster TEXT);"
              "INSERT INTO channels VALUES('abc','Uno','','');" + vids,
       "id", true},
      {"text in a duration", cats + chans + vids + "INSERT INTO videos VALUES(1,1,'/x.mkv','largo',0);", "duration",
       true},
      {"not a database at all", "", "esquema no compatible: se requiere categories(id,name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src = Foreign(c.sql);
    // The case with empty SQL stands for a file that is no database: its bytes are replaced once
    // Foreign has handed out the path. The message expected is the one for a missing categories
    // table, so both failures look the same to the user.
    if (c.sql.empty()) WriteFile(src, std::string(4096, 'z'));
    auto p = ReadImport(src, media_);
    ASSERT_FALSE(p);
    if (c.partial) {
      EXPECT_THAT(p.error().message, HasSubstr(c.error));
    } else {
      EXPECT_EQ(p.error().message, c.error);
    }
  }
  // A path that does not exist is an error as well. The wording is left open here.
  auto missing = ReadImport((tmp_ / "none.db").string(), media_);
  EXPECT_FALSE(missing);
}

// Both limits are tried at the last accepted size and one above it. Going over a limit refuses the
// whole import; the list is not cut to fit.
TEST_F(ImporterTest, AppliesTheChannelAndPlaylistLimits) {
  const std::string schema =
      "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
      "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INT, path TEXT, duration REAL, position INT);";
  // The recursive query counts from 1 to n inside SQLite, which keeps the SQL short for thousands
  // of rows. With n = 3 it inserts channels 1, 2 and 3 named c1, c2 and c3.
  const auto channels = [&](int n) {
    return schema + "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" + std::to_string(n) +
           ") INSERT INTO channels SELECT i,'c'||i,'','' FROM k;";
  };
  // Puts n videos into a single channel, because the limit is for one playlist. The files do not
  // exist, so the same rows also exercise the counting of missing videos and the cap on warnings.
  const auto videos = [&](int n) {
    return schema + "INSERT INTO channels VALUES(1,'Grande','','');" +
           "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" + std::to_string(n) +
           ") INSERT INTO videos SELECT i,1,'/nowhere/v'||i||'.mkv',1,i FROM k;";
  };

  auto ok = ReadImport(Foreign(channels(2000)), media_);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->Channels.size(), 2000u);
  auto over = ReadImport(Foreign(channels(2001)), media_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "demasiados canales; dividir importación");

  auto full = ReadImport(Foreign(videos(10000)), media_);
  ASSERT_TRUE(full) << full.error().message;
  // Missing files stay in the playlist and count towards its size. The channel is kept although
  // none of its 10000 files can be played, and is merely not startable.
  EXPECT_EQ(full->Channels[0].Videos.size(), 10000u);
  EXPECT_EQ(full->MissingVideos, 10000);
  EXPECT_EQ(full->StartableChannels, 0);
  auto big = ReadImport(Foreign(videos(10001)), media_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "playlist demasiado grande");

  auto some = ReadImport(Foreign(videos(150)), media_);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->MissingVideos, 150);
  // 150 missing videos give 100 warnings plus the notice. The cap shortens the messages alone:
  // MissingVideos still says 150, and the notice keeps its place at the end, at index 100.
  ASSERT_EQ(some->Warnings.size(), 101u);
  EXPECT_EQ(some->Warnings[0], "Grande: conservado pendiente de ruta/permisos: /nowhere/v1.mkv");
  EXPECT_EQ(some->Warnings[99], "Grande: conservado pendiente de ruta/permisos: /nowhere/v100.mkv");
  EXPECT_EQ(some->Warnings[100], kNotice);
}

// A foreign file can be tiny and still yield endless or enormous data, because a view is computed
// while it is read. Limits on the number of rows accepted are not enough when a query may never
// finish, so the work itself is limited.
TEST_F(ImporterTest, EndlessOrHugeForeignValuesAreRefused) {
  // The recursion has no WHERE to stop it, unlike the counted form used for ordinary rows.
  const std::string endless = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k) ";
  const std::string channels = "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);";
  const std::string videos =
      "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INT, path TEXT, duration REAL, position INT);";
  const char* const kCostly = "base de datos importada demasiado costosa de leer; dividir importación";
  struct Case {
    const char* what;
    std::string sql;
    const char* error;  // substring
  };
  // The endless view takes the place of categories, channels and videos in turn, so the budget has
  // to cover the reading of each table. The last case is a single row that takes few instructions,
  // and is stopped by a limit on the size of a value instead.
  const Case cases[] = {
      {"categories without end",
       "CREATE VIEW categories AS " + endless + "SELECT i AS id, 'c' AS name FROM k;" + channels + videos, kCostly},
      {"channels without end",
       "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);"
       "CREATE VIEW channels AS " + endless + "SELECT i AS id, 'n' AS name, '' AS category, '' AS poster FROM k;" +
           videos,
       kCostly},
      {"videos without end",
       "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);" + channels +
           "INSERT INTO channels VALUES(1,'a','','');"
           "CREATE VIEW videos AS " + endless + "SELECT i AS id, 1 AS channel_id, '/x.mkv' AS path, 0 AS duration, "
           "i AS position FROM k;",
       kCostly},
      {"a name of 100 MB",
       "CREATE VIEW categories AS SELECT 1 AS id, CAST(zeroblob(100000000) AS TEXT) AS name;" + channels + videos,
       "too big"},
  };
  ImportLimits limits;
  // Small enough for the endless queries to end quickly, yet large enough for the ordinary library
  // at the end of this test. Lowering it may break that last part; raising it makes the first
  // three cases slower.
  limits.maxInstructions = 5'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = ReadImport(Foreign(c.sql), media_, limits);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message, HasSubstr(c.error));
  }
  // The same budget reads an ordinary library.
  auto ordinary = ReadImport(
      Foreign("CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);" + channels + videos +
              "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<50) "
              "INSERT INTO channels SELECT i,'c'||i,'','' FROM k;"
              "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<5000) "
              "INSERT INTO videos SELECT i,1+i%50,'/nowhere/'||i||'.mkv',1,i FROM k;"),
      media_, limits);
  ASSERT_TRUE(ordinary) << ordinary.error().message;
  // 1+i%50 spreads 5000 videos over channels 1 to 50, 100 in each: i = 49 goes to channel 50 and i
  // = 50 to channel 1. The playlists are far below their own limit, so the budget is what this
  // import tests.
  EXPECT_EQ(ordinary->MissingVideos, 5000);
}

// The file name is made of characters that mean something in an SQLite URI: ? starts the
// parameters, # the fragment, %20 is an escape and &mode=rw looks like a parameter. A name put
// into a URI unescaped would open another file or change the mode.
TEST_F(ImporterTest, OpensOddlyNamedSourcesReadOnlyAndLeavesThemAlone) {
  const std::string src = Foreign(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO categories VALUES(1,'A');"
      "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
      "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INT, path TEXT, duration REAL, position INT);",
      "we?ird #name%20&mode=rw.db");
  // The source is in WAL mode, where merely reading a database can create -wal and -shm files
  // beside it. The snapshot therefore covers the folder, not just the database.
  const auto before = Snapshot(fs::path(src).parent_path());
  auto p = ReadImport(src, media_);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_THAT(p->Categories, ElementsAre("A"));
  EXPECT_EQ(Snapshot(fs::path(src).parent_path()), before);

  // A relative source path works too.
  const auto cwd = fs::current_path();
  fs::current_path(fs::path(src).parent_path());
  auto rel = ReadImport(fs::path(src).filename().string(), media_);
  // The working directory belongs to the whole process, so it is put back before the result is
  // looked at and later tests do not inherit it.
  fs::current_path(cwd);
  EXPECT_TRUE(rel) << rel.error().message;
}

// The text is compared whole, so the order of the keys and the empty arrays are part of the
// expected shape, as is the absence of token while it is empty.
TEST_F(ImporterTest, PreviewJsonShape) {
  ImportPreview empty;
  EXPECT_EQ(json::Write(ToJson(empty)),
            R"({"categories":[],"channels":[],"warnings":[],"available_videos":0,"missing_videos":0,)"
            R"("adjusted_paths":0,"startable_channels":0})");
  ImportPreview withToken;
  withToken.Token = "abc";
  withToken.Categories = {"<b>"};
  EXPECT_EQ(json::Write(ToJson(withToken)),
            R"({"categories":["\u003cb\u003e"],"channels":[],"warnings":[],"token":"abc","available_videos":0,)"
            R"("missing_videos":0,"adjusted_paths":0,"startable_channels":0})");
}

TEST_F(ImporterTest, ResolvesPathsWithCaseRepairUnderTheMediaRoot) {
  // Root reads files regardless of their permission bits, so the locked file resolves for root and
  // fails for other users. The expectations follow the user who runs the test.
  const bool root = ::geteuid() == 0;
  WriteFile(fs::path(media_) / "locked.mkv", "v");
  ::chmod((fs::path(media_) / "locked.mkv").c_str(), 0);

  struct Case {
    std::string path;
    std::string want;   // resolved path, or empty when an error is expected
    std::string error;  // exact error (when want is empty); empty: any
  };
  // Case is repaired in folders and file names alike, so SERIES/show/EP1.MKV becomes
  // series/Show/ep1.mkv. Dup/a.mkv is refused because dup and DUP both match and picking one would
  // be a guess. The last paths fail at different stages: ../outside by its spelling, link/x.mkv
  // once the link is followed, and sub.srt and dir.mkv as not being regular video files.
  const std::vector<Case> cases = {
      {M("movies/a.mp4"), M("movies/a.mp4"), ""},
      {"movies/a.mp4", M("movies/a.mp4"), ""},
      {M("movies/../movies/a.mp4"), M("movies/a.mp4"), ""},
      {M("Series/Show/ep1.mkv"), M("series/Show/ep1.mkv"), ""},
      {M("SERIES/show/EP1.MKV"), M("series/Show/ep1.mkv"), ""},
      {"películas/épica.mkv", M("Películas/ÉPICA.mkv"), ""},
      {"Dup/a.mkv", "", "ruta inexistente o ambigua"},
      {M("series/Other/ep1.mkv"), "", "ruta inexistente o ambigua"},
      {"../outside/x.mkv", "", "fuera de la raíz de medios"},
      {"/elsewhere/x.mkv", "", "fuera de la raíz de medios"},
      {"link/x.mkv", "", "ruta fuera de medios"},
      {"sub.srt", "", "no es un video regular"},
      {"dir.mkv", "", "no es un video regular"},
      {"locked.mkv", root ? M("locked.mkv") : "", root ? "" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolveImportedPath(media_, c.path);
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      // Prints the path that was resolved by mistake, which says more than the bare failure.
      ASSERT_FALSE(r) << *r;
      if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
    }
  }
  // The reason given by the system has to reach the message, so that a permission problem is not
  // mistaken for a missing file.
  if (!root) {
    auto locked = resolveImportedPath(media_, "locked.mkv");
    ASSERT_FALSE(locked);
    EXPECT_THAT(locked.error().message, HasSubstr("Permission denied"));
  }
}

// The preview is built by hand, so this test depends on ApplyImportChannels alone. What is written
// is read back through the store and by counting rows.
TEST_F(ImporterTest, ApplyInsertsEverythingInOneTransaction) {
  {
    // The inner block lets go of the connection before the store is used again. Cine exists
    // beforehand with position 7, which the import must leave as it is.
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO categories(name,position) VALUES('Cine',7)"));
  }
  // The import is measured by the difference, so events already in the store do not disturb the
  // check.
  const auto eventsBefore = Count("events WHERE kind='import'");
  ImportPreview p;
  p.Categories = {"Series", "Cine"};
  Channel a;
  a.ID = 55;
  a.Name = " Uno ";
  a.Category = "Series";
  a.Videos = {{0, M("movies/a.mp4"), 3.5, 0, 0, false}, {0, "/nowhere/x.mkv", 0, 1, 0, true}};
  Channel b;
  // The limit is in bytes, not characters: 60 + 30 letters and 15 times é at two bytes each make
  // 120 bytes in 105 characters. One byte more is refused in the next test.
  b.Name = std::string(60, 'a') + std::string(30, 'b') + "ééééééééééééééé";  // exactly 120 bytes
  ASSERT_EQ(b.Name.size(), 120u);
  p.Channels = {a, b};

  auto ids = ApplyImportChannels(*store_, p);
  ASSERT_TRUE(ids) << ids.error().message;
  ASSERT_EQ(ids->size(), 2u);
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 2u);
  const Channel& uno = (*channels)[0];
  // The id that counts is the one returned by the apply, in the order of the preview, not the 55
  // the preview carried.
  EXPECT_EQ(uno.ID, (*ids)[0]);
  EXPECT_EQ(uno.Name, " Uno ");  // stored as in the preview
  EXPECT_EQ(uno.Category, "Series");
  EXPECT_EQ(uno.Mode, "copy");
  EXPECT_FALSE(uno.Desired);
  ASSERT_EQ(uno.Videos.size(), 2u);
  EXPECT_EQ(uno.Videos[0].Path, M("movies/a.mp4"));
  EXPECT_EQ(uno.Videos[0].Duration, 3.5);
  EXPECT_FALSE(uno.Videos[0].Bad);
  EXPECT_TRUE(uno.Videos[1].Bad);
  EXPECT_EQ(uno.Videos[1].Position, 1);
  // The existing Cine keeps position 7 and is not inserted again, while Series is new and gets
  // position 0.
  EXPECT_EQ(Count("categories WHERE name='Cine' AND position=7"), 1);
  EXPECT_EQ(Count("categories WHERE name='Series' AND position=0"), 1);
  EXPECT_EQ(Count("events WHERE kind='import' AND message='Importación de datos de usuario completada' AND "
                  "channel_id=0"),
            eventsBefore + 1);

  // A second import adds the channels again but no category twice.
  ASSERT_TRUE(ApplyImportChannels(*store_, p));
  // Two channels from each run make 4: importing is not a merge by name, and repeating it
  // duplicates the channels.
  EXPECT_EQ(Count("channels"), 4);
  EXPECT_EQ(Count("categories"), 2);
}

// The valid channel comes first in the list, before the invalid one. If it were written before the
// second name is refused, the counts at the end would show it, together with the category or the
// event.
TEST_F(ImporterTest, ApplyRefusesInvalidNamesAndLeavesNothing) {
  Channel good;
  good.Name = "Bueno";
  good.Videos = {{0, M("movies/a.mp4"), 1, 0, 0, false}};
  struct Case {
    const char* what;
    std::string name;
    std::string category;
  };
  // The first four cases spoil the name and leave the category empty. The last two have a good
  // name, so the category must be what is refused. A name of blanks counts as no name, although
  // surrounding blanks are kept in a valid one.
  const Case cases[] = {
      {"blank name", " \t ", ""},
      {"empty name", "", ""},
      {"121 bytes", std::string(121, 'n'), ""},
      {"line feed in name", "a\nb", ""},
      {"carriage return in category", "ok", "x\ry"},
      {"line feed in category", "ok", "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImportPreview p;
    p.Categories = {"Nueva"};
    Channel bad;
    bad.Name = c.name;
    bad.Category = c.category;
    p.Channels = {good, bad};
    auto r = ApplyImportChannels(*store_, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "nombre importado inválido");
    EXPECT_EQ(Count("channels"), 0);
    EXPECT_EQ(Count("videos"), 0);
    EXPECT_EQ(Count("categories"), 0);
    EXPECT_EQ(Count("events WHERE kind='import'"), 0);
  }
}

// The token becomes part of a file name in the data directory, so its form is checked before a
// path is built. An empty result means refused, and callers must not use it as a path.
TEST_F(ImporterTest, ImportFileAcceptsOnlyPlainTokens) {
  const std::string token(64, 'a');
  EXPECT_EQ(ImportFile(*store_, token), data_ + "/import-" + token + ".db");
  // The strings of 63 and 65 letters and the empty one fail by length. The other three are 64 long
  // and fail by their last character: a dot or a separator could lead out of the intended name.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + ".",
                                 std::string(63, 'a') + "/", std::string(63, 'a') + "\\", std::string()}) {
    EXPECT_EQ(ImportFile(*store_, bad), "") << bad;
  }
}

}  // namespace
}  // namespace tivel

namespace tivel {
namespace {

// A copy of this program's own database carries each channel's folders
// (those under this media root) and its order; ids are new ones.
TEST_F(ImporterTest, OurOwnDatabaseCarriesFoldersOrderAndPictureAndSoundChoices) {
  const fs::path otherData = tmp_ / "other-data";
  {
    // The block ends the other store before its file is copied. Recent commits may still be in the
    // write-ahead log, which a copy of tivel.db alone would miss.
    auto other = Store::Open(otherData.string());
    ASSERT_TRUE(other) << other.error().message;
    Channel c;
    c.Name = "Serie";
    // One folder inside the media root, one outside it and one path to a file. The first is what
    // the import is expected to keep.
    c.Sources = {M("series/Show"), "/elsewhere/folder", M("movies/a.mp4")};
    c.Order = "newest";
    c.Profile = "1080p";
    c.Languages = {"jpn", "spa"};
    c.Subtitles = "spa";
    c.Loudness = true;
    c.Logo = true;
    c.Videos = {{0, M("series/Show/ep1.mkv"), 10, 0, 0, false}};
    ASSERT_TRUE((*other)->SaveChannel(c));
    // A second channel whose stored choices this build does not know.
    Channel odd = c;
    // Without an id and a number the copy is saved as a new channel beside Serie instead of
    // replacing it.
    odd.ID = 0;
    odd.Number.clear();
    odd.Name = "Rara";
    odd.Profile = "source";
    ASSERT_TRUE((*other)->SaveChannel(odd));
    // Plain SQL puts in values that bypass SaveChannel, as a database written by some other build
    // might hold them.
    ASSERT_TRUE((*other)->Lock()->Run(
        "UPDATE channels SET profile='8k',languages='[\"es\",\"eng\"]',subtitles='klingon' WHERE name='Rara'"));
  }
  const std::string copy = (tmp_ / "copy.db").string();
  fs::copy_file(otherData / "tivel.db", copy);
  auto p = ReadImport(copy, media_);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->Channels.size(), 2u);
  EXPECT_EQ(p->Channels[1].Profile, "source") << "unknown values fall back to the defaults";
  // Unknown entries are dropped one by one: es goes and eng stays. Profile and subtitles hold a
  // single value, so there the default replaces it.
  EXPECT_EQ(p->Channels[1].Languages, (std::vector<std::string>{"eng"}));
  EXPECT_EQ(p->Channels[1].Subtitles, "none");
  EXPECT_EQ(p->Channels[0].Sources, (std::vector<std::string>{M("series/Show")}))
      << "a folder outside the media root and a file are no folders to follow";
  EXPECT_EQ(p->Channels[0].Order, "newest");
  auto ids = ApplyImportChannels(*store_, *p);
  ASSERT_TRUE(ids) << ids.error().message;
  auto stored = store_->ChannelById(ids->front());
  // The outer value says that the query worked, the inner one that a channel with this id exists.
  // Both are needed before the fields are read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Sources, p->Channels[0].Sources);
  EXPECT_EQ((*stored)->Order, "newest");
  // The new channel was given a number when it was stored. Which one is not pinned.
  EXPECT_FALSE((*stored)->Number.empty());
  EXPECT_EQ((*stored)->Profile, "1080p");
  EXPECT_EQ((*stored)->Languages, (std::vector<std::string>{"jpn", "spa"}));
  EXPECT_EQ((*stored)->Subtitles, "spa");
  EXPECT_TRUE((*stored)->Loudness);
  EXPECT_TRUE((*stored)->Logo);
}

}  // namespace
}  // namespace tivel
