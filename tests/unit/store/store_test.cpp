/*
 * Runs the store against real SQLite files in a temporary folder and checks what opening, saving
 * and migrating leave behind. Most tests open a store through one helper, act through its methods,
 * then look at the rows either through the same store or with raw SQL on the connection that
 * Lock() hands out. Raw SQL also plants states that the save methods would refuse or do not write,
 * such as odd durations, an older schema or a later version number. Handles from Lock() are kept
 * in short scopes, so they are gone before the store is used again or closed. Reopening the same
 * folder is how persistence and repeatable migration are shown.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "store/schema.hpp"
#include "store/store.hpp"
#include "support/version1.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using testing::TempDir;

// Turns a failed open into a recorded, non-fatal test failure and a null pointer, because a
// function that returns a value cannot use the ASSERT macros. Callers therefore have to assert the
// result before using it. Tests that expect the open to fail call Store::Open directly.
std::unique_ptr<Store> OpenStore(const TempDir& dir) {
  auto s = Store::Open(dir.path().string());
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// Runs a query for a single integer. The result is unwrapped twice, once for a failed query and
// once for a missing value, and both come back as -1, which no count(*) can yield. It takes its
// own handle from Lock(), so callers let go of theirs first.
std::int64_t Count(Store& s, const std::string& sql) {
  auto conn = s.Lock();
  auto r = conn->QueryInt(sql);
  return r && *r ? **r : -1;
}

// Builds an unsaved channel whose entries have distinct paths, /m/v0.mp4, /m/v1.mp4 and so on, 10
// seconds each. The initializer order is id, path, duration, position, failures, bad. Positions
// are all left at 0 because saving numbers the entries by their place in the list.
Channel MakeChannel(const std::string& name, int videos) {
  Channel c;
  c.Name = name;
  for (int i = 0; i < videos; ++i) c.Videos.push_back(Video{0, "/m/v" + std::to_string(i) + ".mp4", 10, 0, 0, false});
  return c;
}

TEST(StoreOpen, CreatesTreeSchemaAndDefaultSettingsOnceWithPrivateMode) {
  TempDir dir;
  // With the umask cleared, nothing outside the store narrows the modes, so the 0700 and 0600
  // checked below must come from the store itself. The umask belongs to the whole process, hence
  // the restore right after the open and ahead of any assertion that could leave the test.
  const mode_t old = ::umask(0);
  auto s = OpenStore(dir);
  ::umask(old);
  ASSERT_TRUE(s);
  for (const char* sub : {"streams", "posters", "backups", "logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tivel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto conn = s->Lock();
    // The inner SELECT sorts before group_concat joins, giving one string to compare. Indexes that
    // SQLite makes by itself for UNIQUE and PRIMARY KEY are filtered out by name; sqlite_sequence
    // stays in, and SQLite creates that table once some table uses AUTOINCREMENT. A new table,
    // index or trigger has to be added to the expected text.
    auto st2 = conn->Prepare("SELECT group_concat(type || ' ' || name, ', ') FROM (SELECT type,name FROM sqlite_master "
                             "WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY type,name)");
    ASSERT_TRUE(st2);
    ASSERT_TRUE(*st2->Step());
    EXPECT_EQ(st2->Text(0),
              "index channel_number, index event_date, index video_order, table categories, table channels, "
              "table events, table loudness, table media, table meta, table sessions, table settings, "
              "table sqlite_sequence, "
              "table users, table videos, trigger channel_number_next");
  }
  {
    auto conn = s->Lock();
    auto st2 = conn->Prepare("SELECT json FROM settings WHERE id=1");
    ASSERT_TRUE(st2);
    ASSERT_TRUE(*st2->Step());
    // The stored text is compared byte for byte, so the order of the keys and the way numbers are
    // written count as well as the values. Only the backup path varies, as it is derived from the
    // data folder.
    EXPECT_EQ(st2->Text(0),
              R"({"check_interval":10,"stall_seconds":20,"max_restarts":3,"file_failures":2,"skip_bad":true,)"
              R"("autostart":true,"log_days":7,"m3u_enabled":true,"m3u_name":"tivel.m3u","tmdb_key":"",)"
              R"("backup_enabled":false,"backup_hour":3,"backup_interval_days":1,"backup_keep":7,"backup_path":")" +
                  (dir / "backups").string() + R"(","tuner_count":0,"idle_stop_seconds":120,"retry_seconds":60,"rescan_minutes":15,"trusted_proxies":"127.0.0.1, ::1","audio_languages":"","loudness_target":-23})");
    // The table takes no row besides id 1, so readers can rely on that single row.
    EXPECT_FALSE(conn->Run("INSERT INTO settings(id,json) VALUES(2,'{}')"));
    // Leaves a document with one key that differs from the default of 7. If the second opening
    // wrote the defaults again, LogDays would read 7 instead of 30.
    ASSERT_TRUE(conn->Run("UPDATE settings SET json='{\"log_days\":30}' WHERE id=1"));
  }
  // Destroys the first store before the folder is opened again, so the second one works from what
  // is on disk.
  s.reset();
  auto again = OpenStore(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(Count(*again, "SELECT count(*) FROM meta"), 1);
  EXPECT_EQ(Count(*again, "SELECT version FROM meta"), store::kSchemaVersion);
  EXPECT_EQ(again->GetSettings().LogDays, 30);
}

TEST(StoreOpen, FailsOnLogsFileAndOnNonDatabase) {
  TempDir dir;
  // A plain file sits where the logs folder belongs. The open must stop there, before the database
  // file is created, which is why the absence of tivel.db is checked too.
  testing::WriteFile(dir / "logs", "not a dir");
  auto s = Store::Open(dir.path().string());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("Not a directory"), std::string::npos) << s.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir / "tivel.db"));

  TempDir other;
  // 4096 bytes of 'x' are long enough to hold a SQLite header but do not carry its signature, so
  // the message is SQLite's own text for a file of another format.
  testing::WriteFile(other / "tivel.db", std::string(4096, 'x'));
  auto bad = Store::Open(other.path().string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "file is not a database");
}

TEST(Settings, ReadsOverDefaultsAndValidatesInOrder) {
  TempDir dir;
  auto s = OpenStore(dir);
  ASSERT_TRUE(s);
  {
    auto conn = s->Lock();
    // Three things in one document: a key in capitals still sets its field, a string where a
    // number belongs is skipped without spoiling the rest, and keys that are absent, such as the
    // one for BackupKeep, take their defaults.
    ASSERT_TRUE(conn->Run(R"(UPDATE settings SET json='{"SKIP_BAD":false,"check_interval":"x","log_days":12}' WHERE id=1)"));
  }
  Settings got = s->GetSettings();
  EXPECT_FALSE(got.SkipBad);
  EXPECT_EQ(got.CheckInterval, 10);  // undecodable value keeps its default
  EXPECT_EQ(got.LogDays, 12);
  EXPECT_EQ(got.BackupKeep, 7);

  // One change to otherwise valid defaults and the message it must cause; an empty message means
  // the save is accepted.
  struct Case {
    std::function<void(Settings&)> change;
    const char* error;
  };
  // Limits are probed on both sides: hours 0 and 23 pass and 24 fails, tuner counts stop at 999,
  // loudness runs from -31 to -14. An M3U name needs the lower-case suffix and no slash, space or
  // quote. Where two fields are wrong at once, the expected message fixes the order of the checks:
  // a bad name is reported ahead of a relative backup path, and a number out of range is reported
  // even though the path is empty.
  const Case cases[] = {
      {[](Settings&) {}, ""},
      {[](Settings& x) { x.StallSeconds = 19; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.CheckInterval = 300, x.StallSeconds = 600; }, ""},
      {[](Settings& x) { x.CheckInterval = 301, x.StallSeconds = 600; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.BackupHour = 0; }, ""},
      {[](Settings& x) { x.BackupHour = 23; }, ""},
      {[](Settings& x) { x.BackupHour = 24; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.BackupKeep = 0; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.M3UName = "lista.m3u"; }, ""},
      {[](Settings& x) { x.M3UName = ".m3u"; }, ""},
      {[](Settings& x) { x.M3UName = "lista.M3U"; }, "nombre M3U inválido"},
      {[](Settings& x) { x.M3UName = "lista"; }, "nombre M3U inválido"},
      {[](Settings& x) { x.M3UName = "dir/lista.m3u"; }, "nombre M3U inválido"},
      {[](Settings& x) { x.M3UName = "mi lista.m3u"; }, "nombre M3U inválido"},
      {[](Settings& x) { x.M3UName = "a\"b.m3u"; }, "nombre M3U inválido"},
      {[](Settings& x) { x.BackupPath = "backups"; }, "ruta de backup debe ser absoluta"},
      {[](Settings& x) { x.BackupPath = "backups", x.M3UName = "x"; }, "nombre M3U inválido"},
      {[](Settings& x) { x.BackupPath = "", x.LogDays = 0; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.TunerCount = 999; }, ""},
      {[](Settings& x) { x.TunerCount = 1000; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.TunerCount = -1; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.IdleStopSeconds = 10; }, ""},
      {[](Settings& x) { x.IdleStopSeconds = 9; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.IdleStopSeconds = 86401; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.LoudnessTarget = -31; }, ""},
      {[](Settings& x) { x.LoudnessTarget = -14; }, ""},
      {[](Settings& x) { x.LoudnessTarget = -13; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.LoudnessTarget = -32; }, "valores de configuración fuera de rango"},
      {[](Settings& x) { x.AudioLanguages = "spa, ENG,fra"; }, ""},
      {[](Settings& x) { x.AudioLanguages = "es"; },
       "idiomas de audio inválidos: use códigos ISO 639-2 separados por comas, p. ej. spa, eng"},
      {[](Settings& x) { x.AudioLanguages = "spa;eng"; },
       "idiomas de audio inválidos: use códigos ISO 639-2 separados por comas, p. ej. spa, eng"},
      {[](Settings& x) { x.AudioLanguages = "spa,eng,fra,deu,ita,por,jpn,kor,zho"; },
       "idiomas de audio inválidos: use códigos ISO 639-2 separados por comas, p. ej. spa, eng"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Fresh defaults for every round, so a change from one case cannot make a later one pass or
    // fail.
    Settings x = DefaultSettings(dir.path().string());
    cases[i].change(x);
    auto r = s->SaveSettings(x);
    if (std::string(cases[i].error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a successful result.
      EXPECT_TRUE(r) << "case " << i << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error().message, cases[i].error) << "case " << i;
    }
  }
  // Ends with a valid save and reads it back: the angle brackets in the key must survive the trip
  // through JSON unchanged, and a false must not be replaced by the default true.
  Settings keep = DefaultSettings(dir.path().string());
  keep.TMDBKey = "abc<key>";
  keep.SkipBad = false;
  ASSERT_TRUE(s->SaveSettings(keep));
  Settings back = s->GetSettings();
  EXPECT_EQ(back.TMDBKey, "abc<key>");
  EXPECT_FALSE(back.SkipBad);
  // The list form drops blanks around codes, lower-cases them and skips empty items, so "spa,
  // ENG,,fra" gives three codes and an empty setting gives an empty list.
  EXPECT_EQ(AudioLanguageList("spa, ENG,,fra"), (std::vector<std::string>{"spa", "eng", "fra"}));
  EXPECT_EQ(AudioLanguageList(""), std::vector<std::string>{});
}

TEST(Channels, SaveChannelChecksInOrderAndWritesNothingOnFailure) {
  TempDir dir;
  auto s = OpenStore(dir);
  ASSERT_TRUE(s);
  // A change that breaks a valid two-video channel, and the message expected for it. No case here
  // is meant to succeed.
  struct Case {
    std::function<void(Channel&)> change;
    const char* error;
  };
  // The name of 60 + 30 + 31 = 121 characters is one too long; 120 bytes are accepted further
  // down. The case with both a line break in the category and a bogus mode must report the text
  // error, so text is checked before the mode. Likewise a carriage return in a poster path counts
  // as bad text, not as a poster that is not local. A poster must be a single file name directly
  // under /posters/. An id other than 0 asks for an update, so 999 fails for want of that channel.
  const Case cases[] = {
      {[](Channel& c) { c.Name = " \t "; }, "nombre/categoría/poster inválido"},
      {[](Channel& c) { c.Name = std::string(60, 'x') + std::string(30, 'y') + std::string(31, 'z'); },
       "nombre/categoría/poster inválido"},
      {[](Channel& c) { c.Category = "a\nb", c.Mode = "bogus"; }, "nombre/categoría/poster inválido"},
      {[](Channel& c) { c.Poster = "/posters/a\r.jpg"; }, "nombre/categoría/poster inválido"},
      {[](Channel& c) { c.Mode = "Copy"; }, "modo inválido"},
      {[](Channel& c) { c.Playout = "Clock"; }, "programación inválida"},
      {[](Channel& c) { c.Playout.clear(); }, "programación inválida"},
      {[](Channel& c) { c.Playout = "on-demand"; }, "programación inválida"},
      {[](Channel& c) { c.Videos.clear(); }, "seleccione de 1 a 10000 videos"},
      {[](Channel& c) { c.Videos.resize(10001); }, "seleccione de 1 a 10000 videos"},
      {[](Channel& c) { c.Poster = "/posters/"; }, "poster debe ser local"},
      {[](Channel& c) { c.Poster = "/posters/sub/a.jpg"; }, "poster debe ser local"},
      {[](Channel& c) { c.Poster = "/img/a.jpg"; }, "poster debe ser local"},
      {[](Channel& c) { c.Poster = "https://x/posters/a.jpg"; }, "poster debe ser local"},
      {[](Channel& c) { c.ID = 999; }, "canal inexistente"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Channel c = MakeChannel("News", 2);
    cases[i].change(c);
    // SaveChannel writes the new id into its argument on success. After a failure the caller's
    // object must keep the id it had, or a retry would be taken for an update of a channel that
    // was not stored.
    const auto idBefore = c.ID;
    auto r = s->SaveChannel(c);
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_EQ(r.error().message, cases[i].error) << "case " << i;
    EXPECT_EQ(c.ID, idBefore) << "case " << i;
  }
  // Checked once after the whole table of cases: a partial write by any of them would leave a row
  // behind.
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM channels"), 0);
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM videos"), 0);

  Channel ok = MakeChannel("", 1);
  // "ñ" takes two bytes in UTF-8, so 60 of them make exactly 120 bytes, a length that is still
  // accepted.
  for (int i = 0; i < 60; ++i) ok.Name += "ñ";  // 120 bytes
  ok.Poster = "/posters/a.jpg";
  ASSERT_TRUE(s->SaveChannel(ok));
  EXPECT_GT(ok.ID, 0);
}

// Rows written before durations were bounded: an absurd one reads as
// unknown, so no reader's time arithmetic (the guide's) meets it.
TEST(Channels, DurationsThatAreNoLengthReadAsUnknown) {
  TempDir dir;
  auto s = OpenStore(dir);
  ASSERT_TRUE(s);
  Channel c = MakeChannel("Uno", 0);
  for (int i = 0; i < 5; ++i) c.Videos.push_back(Video{0, "/m/" + std::to_string(i) + ".mp4", 1, i, 0, false});
  ASSERT_TRUE(s->SaveChannel(c));
  {
    auto conn = s->Lock();
    int i = 0;
    // Written by raw SQL to get around the save. The index grows with the loop, so the first value
    // lands on position 0 and the last on position 4. 604800 is the number of seconds in seven
    // days and is still read as a length; the two larger values and the negative one read as 0.
    for (double d : {4294967295.0, 1e300, -5.0, 604800.0, 12.5})
      ASSERT_TRUE(conn->Run("UPDATE videos SET duration=? WHERE channel_id=? AND position=?", d, c.ID, i++));
  }
  auto videos = s->Videos(c.ID);
  ASSERT_TRUE(videos);
  std::vector<double> durations;
  for (const auto& v : *videos) durations.push_back(v.Duration);
  EXPECT_EQ(durations, (std::vector<double>{0, 0, 0, 604800, 12.5}));
  auto all = s->Channels();
  ASSERT_TRUE(all);
  // The channel total is summed from the cleaned values: 0 + 0 + 0 + 604800 + 12.5.
  EXPECT_DOUBLE_EQ((*all)[0].Duration, 604812.5);
}

TEST(Channels, SaveTrimsRenumbersAndKeepsDesiredAndDuration) {
  TempDir dir;
  auto s = OpenStore(dir);
  ASSERT_TRUE(s);
  Channel c = MakeChannel("  News\t", 0);
  // The positions 7, 2 and 9 are deliberately out of step with the list. Saving must follow the
  // order of the vector and store 0, 1 and 2, while failures and the bad mark are kept as given.
  c.Videos = {Video{5, "/m/a.mp4", 10.5, 7, 1, false}, Video{6, "/m/b.mp4", 20, 2, 3, true},
              Video{7, "/m/c.mp4", 0, 9, 0, false}};
  ASSERT_TRUE(s->SaveChannel(c));
  // The trimmed name is written back into the caller's object, as the new id is.
  EXPECT_EQ(c.Name, "News");
  ASSERT_GT(c.ID, 0);
  {
    auto conn = s->Lock();
    // Sets the flag behind the back of the channel object. The later save of that object must
    // leave the column alone; if it wrote its own copy, an edit could undo a start or stop
    // requested in the meantime.
    ASSERT_TRUE(conn->Run("UPDATE channels SET desired=1 WHERE id=?", c.ID));
  }
  auto videos = s->Videos(c.ID);
  ASSERT_TRUE(videos);
  ASSERT_EQ(videos->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*videos)[i].Position, i);
  EXPECT_EQ((*videos)[1].Path, "/m/b.mp4");
  EXPECT_EQ((*videos)[1].Failures, 3);
  EXPECT_TRUE((*videos)[1].Bad);

  c.Name = "Renamed";
  // Drops the entry with duration 0, so the total stays 10.5 + 20 = 30.5 while the number of
  // videos falls to 2. Saving replaces the stored list, so the dropped entry must not linger in
  // the table.
  c.Videos.pop_back();
  ASSERT_TRUE(s->SaveChannel(c));
  auto all = s->Channels();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE((*all)[0].Desired);
  EXPECT_EQ((*all)[0].Name, "Renamed");
  EXPECT_DOUBLE_EQ((*all)[0].Duration, 30.5);
  EXPECT_EQ((*all)[0].Videos.size(), 2u);
  // Searches for adjoining keys in the written text, which pins the order of the JSON fields as
  // well as their values.
  EXPECT_NE(json::Write(ToJson((*all)[0])).find(R"("duration":30.5,"runtime":{"state":"","pid":0,)"),
            std::string::npos);

  // Deleting a channel cascades to its videos.
  {
    auto conn = s->Lock();
    // Deletes by raw SQL, so it is the foreign key in the schema that removes the videos, not code
    // in the store.
    ASSERT_TRUE(conn->Run("DELETE FROM channels WHERE id=?", c.ID));
  }
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM videos"), 0);
  auto none = s->Channels();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Channels, PlayoutIsStoredAndAnEditOfWhatPlaysDropsTheAnchor) {
  TempDir dir;
  auto s = OpenStore(dir);
  ASSERT_TRUE(s);
  Channel c = MakeChannel("Cine", 3);
  c.Playout = "clock";
  ASSERT_TRUE(s->SaveChannel(c));
  EXPECT_EQ(s->Playout(c.ID), "clock");
  // A new channel has no anchor, and that reads as 0.
  EXPECT_EQ(s->Anchor(c.ID), 0);
  auto all = s->Channels();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].Playout, "clock");
  EXPECT_NE(json::Write(ToJson((*all)[0])).find(R"("desired":false,"playout":"clock",)"), std::string::npos);

  // Renaming keeps the timeline, and so does a switch between the two
  // playouts that follow it; another order, another file, another duration
  // or a loop starts it anew.
  struct Case {
    // A label for failures, the edit to make, and whether the anchor should outlive it.
    const char* what;
    std::function<void(Channel&)> change;
    bool keeps;
  } cases[] = {
      {"rename", [](Channel& x) { x.Name = "Cine 2"; }, true},
      {"mode", [](Channel& x) { x.Mode = "transcode"; }, true},
      {"order", [](Channel& x) { std::swap(x.Videos[0], x.Videos[1]); }, false},
      {"file", [](Channel& x) { x.Videos.pop_back(); }, false},
      {"duration", [](Channel& x) { x.Videos[0].Duration = 11; }, false},
      {"on demand", [](Channel& x) { x.Playout = "on_demand"; }, true},
      {"back to clock", [](Channel& x) { x.Playout = "clock"; }, true},
      {"playout", [](Channel& x) { x.Playout = "loop"; }, false},
  };
  // The same channel object goes through the whole table, so each edit builds on the last and the
  // order of the rows matters: "back to clock" follows "on demand", and the final row goes from
  // clock to loop. The anchor is set anew each round because an earlier edit may have cleared it.
  // 1.7e9 + 0.5 has an exact double form, so comparing with EXPECT_EQ is sound.
  for (const auto& k : cases) {
    ASSERT_TRUE(s->SetAnchor(c.ID, 1.7e9 + 0.5));
    k.change(c);
    ASSERT_TRUE(s->SaveChannel(c)) << k.what;
    EXPECT_EQ(s->Anchor(c.ID), k.keeps ? 1.7e9 + 0.5 : 0) << k.what;
  }
  EXPECT_EQ(s->Playout(c.ID), "loop");
}

TEST(StoreOpen, ADatabaseFromBeforePlayoutReadsAsLoop) {
  // Starts from a file holding nothing but a channels table, without a meta table to tell its
  // version. The connection closes with its scope before the store opens the same file.
  TempDir dir;
  {
    // The channels table as the first release wrote it.
    auto db = sqlite::Database::Open((dir / "tivel.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(
        "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL DEFAULT '', "
        "poster TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL DEFAULT 'copy', desired INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO channels(name,mode,desired) VALUES('Viejo','transcode',1);"));
  }
  for (int open = 0; open < 2; ++open) {  // and a second opening changes nothing
    auto s = OpenStore(dir);
    ASSERT_TRUE(s);
    auto all = s->Channels();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 1u);
    // The old row has no playout column, so the value comes from the default given when the column
    // is added; mode and desired must come through untouched.
    EXPECT_EQ((*all)[0].Playout, "loop");
    EXPECT_EQ((*all)[0].Mode, "transcode");
    EXPECT_TRUE((*all)[0].Desired);
    EXPECT_EQ(s->Anchor((*all)[0].ID), 0);
  }
}

// A database of schema version 1 reads as it always played: explicit lists
// in natural order, numbered as their ids, every entry present and without
// a reason; the playlists survive the rebuild of the channels table.
TEST(StoreOpen, AVersion1DatabaseMigratesKeepingIdsAndPlaylists) {
  // Builds the old database by writing rows with the present code and then running a script that
  // takes the schema back to version 1.
  TempDir dir;
  {
    auto s = OpenStore(dir);
    ASSERT_TRUE(s);
    for (const char* name : {"Uno", "Dos", "Tres"}) {
      Channel c = MakeChannel(name, 2);
      ASSERT_TRUE(s->SaveChannel(c));
    }
    // Leaves ids 1 and 3 with a gap between them. A migration that numbered channels by counting
    // rows would give 1 and 2 and be caught below.
    ASSERT_TRUE(s->DeleteChannel(2));
    auto conn = s->Lock();
    // Marks one entry so that the check after the migration can tell a preserved playlist from one
    // that was rebuilt with fresh values.
    ASSERT_TRUE(conn->Run("UPDATE videos SET bad=1,failures=2 WHERE channel_id=3 AND position=1"));
    ASSERT_TRUE(conn->Exec(tivel::testing::kBackToVersion1));
  }
  for (int open = 0; open < 2; ++open) {  // and a second opening changes nothing
    // Adds the round to failure messages, which tells a faulty migration (0) from a faulty second
    // opening (1).
    SCOPED_TRACE(open);
    auto s = OpenStore(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(Count(*s, "SELECT version FROM meta"), store::kSchemaVersion);
    EXPECT_EQ(Count(*s, "SELECT count(*) FROM meta"), 1);
    auto all = s->Channels();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 2u);
    for (const auto& c : *all) {
      // The number is text, so channel 3 must read "3".
      EXPECT_EQ(c.Number, std::to_string(c.ID));
      EXPECT_EQ(c.Order, "natural");
      EXPECT_TRUE(c.Sources.empty());
      EXPECT_EQ(c.Profile, "source");
      EXPECT_TRUE(c.Languages.empty());
      EXPECT_EQ(c.Subtitles, "none");
      EXPECT_FALSE(c.Loudness);
      EXPECT_FALSE(c.Logo);
      ASSERT_EQ(c.Videos.size(), 2u);
      for (const auto& v : c.Videos) {
        EXPECT_FALSE(v.Missing);
        EXPECT_EQ(v.Reason, "");
      }
    }
    EXPECT_EQ((*all)[0].ID, 1);
    EXPECT_EQ((*all)[1].ID, 3);
    EXPECT_TRUE((*all)[1].Videos[1].Bad);
    EXPECT_EQ((*all)[1].Videos[1].Failures, 2);
  }
  auto s = OpenStore(dir);
  ASSERT_TRUE(s);
  // The cascade still holds after the rebuild, and no id is handed out
  // again; the number is the next above the highest in use (the guide knows
  // channels by id, so a number may come back).
  ASSERT_TRUE(s->DeleteChannel(3));
  EXPECT_EQ(Count(*s, "SELECT count(*) FROM videos WHERE channel_id=3"), 0);
  // Only channel 1 remains, so the next number is "2". Ids go on from the highest ever given,
  // which was 3, hence 4.
  Channel back = MakeChannel("Tres", 2);
  ASSERT_TRUE(s->SaveChannel(back));
  EXPECT_EQ(back.ID, 4);
  EXPECT_EQ(back.Number, "2");
}

TEST(StoreOpen, RefusesADatabaseOfALaterVersion) {
  TempDir dir;
  {
    auto s = OpenStore(dir);
    ASSERT_TRUE(s);
    // The handle from Lock() is a temporary and goes at the end of the statement, before the store
    // closes with the scope.
    ASSERT_TRUE(s->Lock()->Run("UPDATE meta SET version=?", std::int64_t{store::kSchemaVersion + 1}));
  }
  // One version above the known one is enough to be refused. Opening it anyway would mean writing
  // to tables whose layout this code does not know.
  auto s = Store::Open(dir.path().string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "esquema más nuevo que esta versión");
}

// What the schema creates does not depend on the road: a fresh database,
// one migrated from version 1 and one applied twice hold the same
// definitions, so a restore can compare an archive's against a fresh one.
TEST(StoreOpen, TheSchemaIsTheSameFreshAndMigrated) {
  // Lists the schema as sorted text, so two databases compare equal whatever order their objects
  // were created in. COALESCE is needed because SQLite stores NULL as the definition of its
  // automatic indexes. EXPECT is used instead of ASSERT because the lambda returns a value.
  const auto definitions = [](sqlite::Database& db) {
    std::string out;
    auto st = db.Prepare("SELECT type,name,COALESCE(sql,'') FROM sqlite_master ORDER BY type,name");
    EXPECT_TRUE(st);
    if (!st) return out;
    (void)st->ForEachRow([&] { out += st->Text(0) + " " + st->Text(1) + ": " + st->Text(2) + "\n"; });
    return out;
  };
  TempDir dir;
  auto fresh = sqlite::Database::Open((dir / "fresh.db").string());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(store::ApplySchema(*fresh));
  const std::string expected = definitions(*fresh);
  // A second run on an up-to-date database must change nothing.
  ASSERT_TRUE(store::ApplySchema(*fresh));
  EXPECT_EQ(definitions(*fresh), expected);

  auto old = sqlite::Database::Open((dir / "old.db").string());
  ASSERT_TRUE(old);
  // Full schema, back to version 1, then forward again. The text of the definitions is compared,
  // so a table rebuilt by the migration must end up with the same wording as one created afresh.
  ASSERT_TRUE(store::ApplySchema(*old));
  ASSERT_TRUE(old->Exec(tivel::testing::kBackToVersion1));
  ASSERT_TRUE(store::ApplySchema(*old));
  EXPECT_EQ(definitions(*old), expected);
}

TEST(Events, CutsMessagesAndRecordsSystemEventsAsZero) {
  TempDir dir;
  auto s = OpenStore(dir);
  ASSERT_TRUE(s);
  // Of 2500 characters 2000 must remain, as the length read below shows.
  s->Event(0, EventKind::Bulk, std::string(2500, 'a'));
  s->Event(7, EventKind::Start, "Canal iniciado");
  // Taken only after both events are written, so the store's own writes do not run while the test
  // holds the connection.
  auto conn = s->Lock();
  auto st = conn->Prepare("SELECT at,channel_id,kind,length(message) FROM events ORDER BY id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  // Twenty characters with a final Z is the length of a UTC time to the second: 10 for the date, a
  // separator, 8 for the time and the Z.
  EXPECT_EQ(st->Text(0).size(), 20u);
  EXPECT_EQ(st->Text(0).back(), 'Z');
  // Int64 on a NULL column would give 0 as well in SQLite, so the NULL check comes first to prove
  // that a real 0 was stored.
  EXPECT_FALSE(st->IsNull(1));
  EXPECT_EQ(st->Int64(1), 0);
  EXPECT_EQ(st->Int64(3), 2000);
  ASSERT_TRUE(*st->Step());
  // No channel 7 exists in this database, yet the event is kept: events do not depend on a row in
  // channels.
  EXPECT_EQ(st->Int64(1), 7);
  EXPECT_EQ(st->Text(2), "start");
}

}  // namespace
}  // namespace tivel
