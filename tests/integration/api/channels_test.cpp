// Channel status and control over HTTP, with a real encoder playing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/ownership.hpp"
#include "engine/stream_dir.hpp"
#include "fixture.hpp"
#include "sqlite/database.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;

// Parsing with exceptions off: a body that is not JSON comes back as a discarded value, which is
// neither array nor object, instead of throwing here.
nlohmann::json parse(const HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// Reads the events table directly, oldest first, so tests can compare the whole history of one
// channel in order. It takes the store's lock itself, so call it outside the blocks in which a
// test holds that lock.
std::vector<std::pair<std::string, std::int64_t>> eventsOf(Store& store, std::int64_t channel) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto db = store.Lock();
  auto st = db->Prepare("SELECT kind,channel_id FROM events WHERE channel_id=? ORDER BY id");
  // SQLite counts placeholders from 1 but result columns from 0, hence Bind(1) here and Text(0),
  // Int64(1) below.
  st->Bind(1, channel);
  while (*st->Step()) out.emplace_back(st->Text(0), st->Int64(1));
  return out;
}

// Drives channels over HTTP. Where a state is hard to reach that way (a bad file, an old event, an
// on-demand playout), a test writes it into the database through store_->Lock(), in a block of its
// own so that the lock is gone before the next request.
class Channels : public HttpFixture {
 protected:
  // A channel over one short generated clip; returns its id.
  std::int64_t makeChannel(const std::string& name) {
    const std::string clip = Media() + "/clip.mp4";
    // The clip is made once per media directory, so channels made later in a test share the same
    // file.
    if (!std::filesystem::exists(clip)) {
      // With -g 25 at 25 frames a second there is a key frame at least every second, so the six
      // seconds can be cut into short segments.
      const std::string cmd =
          "/opt/tivel-247/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
          "-f lavfi -i sine=frequency=440 -t 6 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest '" +
          clip + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    Channel c;
    c.Name = name;
    c.Videos.push_back(Video{.Path = clip, .Duration = 6});
    // The id returned is read from c after the save: SaveChannel fills it in.
    auto saved = store_->SaveChannel(c);
    EXPECT_TRUE(saved) << saved.error().message;
    return c.ID;
  }
  // Looking for the file on disk makes no request, so checking it cannot wake an on-demand channel
  // or keep it awake.
  std::string playlist(std::int64_t id) { return StreamDir(Data(), id) + "/index.m3u8"; }
};

// Takes one channel through start, refused actions, restart, stop, reset and deletion. The steps
// build on each other, and the event list near the end counts them all, so a step added here
// changes that list.
TEST_F(Channels, ActionsOnAPlayingChannel) {
  const std::int64_t id = makeChannel("Uno");
  Session s = Login();
  const std::string base = "/api/channels/" + std::to_string(id) + "/";

  auto start = Authed(s, "POST", base + "start");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body, "{\"ok\":true}\n");
  // The start is answered before there is anything to play, so the test waits for the first
  // playlist on disk.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(playlist(id)); }, 30s)) << "the encoder never wrote";

  // A known action that does not fit the channel's state answers 409; a word that is no action
  // answers 404.
  auto again = Authed(s, "POST", base + "start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(parse(again)["error"], "canal ya activo");
  auto reset = Authed(s, "POST", base + "reset-files");
  EXPECT_EQ(reset.status, 409);
  EXPECT_EQ(parse(reset)["error"], "Detenga el canal");
  auto pause = Authed(s, "POST", base + "pause");
  EXPECT_EQ(pause.status, 404);
  EXPECT_EQ(parse(pause)["error"], "Acción desconocida");

  auto live = Call({.path = "/streams/" + std::to_string(id) + "/index.m3u8"});
  EXPECT_EQ(live.status, 200);
  EXPECT_TRUE(live.body.starts_with("#EXTM3U")) << live.body;

  auto list = parse(Authed(s, "GET", "/api/channels"));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // Only OFFLINE is ruled out, because the test does not depend on which running state the channel
  // has reached.
  EXPECT_NE(list[0]["runtime"]["state"], "OFFLINE");
  EXPECT_TRUE(list[0]["desired"].get<bool>());

  auto restart = Authed(s, "POST", base + "restart");
  EXPECT_EQ(restart.status, 200) << restart.body;

  auto stop = Authed(s, "POST", base + "stop");
  EXPECT_EQ(stop.status, 200);
  // Checked without a wait: the playlist must be gone by the time the stop is answered.
  EXPECT_FALSE(std::filesystem::exists(playlist(id))) << "a stop removes the live playlist";
  EXPECT_EQ(Call({.path = "/streams/" + std::to_string(id) + "/index.m3u8"}).status, 404);

  {
    auto db = store_->Lock();
    // The clip plays well and would not turn bad by itself, so the marks are planted for
    // reset-files to clear.
    ASSERT_TRUE(db->Run("UPDATE videos SET bad=1,failures=5 WHERE channel_id=?", id));
  }
  auto cleared = Authed(s, "POST", base + "reset-files");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  {
    auto db = store_->Lock();
    // The first dereference unwraps the query's result, the second the value in it. A count(*)
    // gives a row even when nothing matches, so there is a value to read.
    EXPECT_EQ(**db->QueryInt("SELECT count(*) FROM videos WHERE channel_id=? AND (bad<>0 OR failures<>0)", id), 0);
  }

  std::vector<std::string> kinds;
  for (const auto& [kind, ch] : eventsOf(*store_, id)) kinds.push_back(kind);
  // The restart accounts for the middle pair: start, then stop and start, then the final stop. The
  // refused start, reset and pause leave no event, and neither does the successful reset.
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "stop", "start", "stop"}));

  auto del = Authed(s, "DELETE", "/api/channels/" + std::to_string(id));
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(std::filesystem::exists(StreamDir(Data(), id)));
  EXPECT_EQ(parse(Authed(s, "GET", "/api/channels")).size(), 0u);
  // The events outlive their channel. Only the last one is compared, since a deletion also records
  // a stop before it.
  EXPECT_EQ(eventsOf(*store_, id).back().first, "channel_delete");
}

// A channel that gave up, then was deleted: the next channel made gets a
// new id and nothing of the old one's run, and the old id shows nothing.
TEST_F(Channels, ADeletedChannelLeavesNothingToTheNextOne) {
  const std::int64_t old = makeChannel("Vieja");
  // The channel gets a copy of its own to lose, so that clip.mp4 stays for the second makeChannel.
  const std::string gone = Media() + "/gone.mp4";
  std::filesystem::copy_file(Media() + "/clip.mp4", gone);
  {
    auto db = store_->Lock();
    ASSERT_TRUE(db->Run("UPDATE videos SET path=? WHERE channel_id=?", gone, old));
  }
  std::filesystem::remove(gone);
  Session s = Login();
  const std::string base = "/api/channels/" + std::to_string(old);
  ASSERT_EQ(Authed(s, "POST", base + "/start").status, 200);
  // Its only file is missing, so the channel ends in BadFile. The wait matters: the deletion has
  // to meet a channel with an error on record, or there would be nothing to inherit.
  ASSERT_TRUE(WaitFor([&] { return server_->manager.Snapshot(old).State == ChannelState::BadFile; }, 20s));
  EXPECT_NE(server_->manager.Snapshot(old).LastError, "");
  // Given up on: its stream answers as a stopped one's.
  EXPECT_EQ(Call({.path = "/streams/" + std::to_string(old) + "/index.m3u8"}).status, 404);
  ASSERT_EQ(Authed(s, "DELETE", base).status, 200);

  const std::int64_t next = makeChannel("Nueva");
  // SQLite may hand out the highest id again once its row is deleted, unless the table forbids it.
  // A reused id would tie the new channel to the old one's events and run.
  EXPECT_GT(next, old);
  auto list = parse(Authed(s, "GET", "/api/channels"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["runtime"]["state"], "OFFLINE");
  EXPECT_EQ(list[0]["runtime"]["last_error"], "");
  EXPECT_EQ(list[0]["runtime"]["restarts"], 0);
  // Without a planned retry the field is left out of the JSON altogether; in Runtime the same case
  // is a default TimePoint.
  EXPECT_FALSE(list[0]["runtime"].contains("retry_at"));
  const Runtime oldNow = server_->manager.Snapshot(old);
  EXPECT_EQ(oldNow.State, ChannelState::Offline);
  EXPECT_EQ(oldNow.LastError, "");
  EXPECT_EQ(oldNow.RetryAt, TimePoint{});
}

TEST_F(Channels, OnDemandChannelWakesForItsPlaylistAndSleepsWhenUnwatched) {
  const std::int64_t id = makeChannel("A demanda");
  Settings settings = store_->GetSettings();
  // Short times keep the test brief: checks come every 2 s and the channel sleeps after 10 s
  // unwatched. They are saved before the start, as is the playout below.
  settings.CheckInterval = 2;
  settings.IdleStopSeconds = 10;
  ASSERT_TRUE(store_->SaveSettings(settings));
  {
    auto db = store_->Lock();
    ASSERT_TRUE(db->Run("UPDATE channels SET playout='on_demand' WHERE id=?", id));
  }
  Session s = Login();
  const std::string stream = "/streams/" + std::to_string(id) + "/";
  const std::string dir = StreamDir(Data(), id);
  // Entry 0 is the right one only while the test has a single channel. The waits for SLEEPING poll
  // through this, so a status request must not count as watching.
  auto runtime = [&] { return parse(Authed(s, "GET", "/api/channels"))[0]["runtime"]; };
  // Matches a whole line between two newlines, so "tivel_channels_sleeping 1" is not found in a
  // line ending in 10.
  auto metric = [&](const std::string& line) {
    return Call({.path = "/metrics"}).body.find("\n" + line + "\n") != std::string::npos;
  };

  ASSERT_EQ(Authed(s, "POST", "/api/channels/" + std::to_string(id) + "/start").status, 200);
  // Starting an on-demand channel only arms it: it goes to SLEEPING with no process, and the
  // checks below look for that in the status, the process list, the dashboard and the metrics.
  ASSERT_TRUE(WaitFor([&] { return runtime()["state"] == "SLEEPING"; }, 10s)) << runtime();
  EXPECT_EQ(runtime()["pid"], 0);
  EXPECT_TRUE(ownedPIDs(dir, kEncoderPath).empty());
  EXPECT_TRUE(metric("tivel_channels_sleeping 1"));
  const auto asleep = parse(Authed(s, "GET", "/api/dashboard"));
  EXPECT_EQ(asleep["channels_sleeping"], 1);
  EXPECT_EQ(asleep["channels_active"], 0);
  EXPECT_TRUE(metric("tivel_channel_state{channel=\"" + std::to_string(id) + "\",name=\"A demanda\",state=\"SLEEPING\"} 1"));

  // The first request waits for the encoder it woke and gets a playlist
  // whose segment plays.
  const auto asked = std::chrono::steady_clock::now();
  // One request with no retry: the server itself must hold the answer until the woken encoder has
  // written a playlist.
  auto first = Call({.path = stream + "index.m3u8"});
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_EQ(first.status, 200) << first.body;
  std::printf("on-demand channel: playlist answered %.2f s after the first request\n", waited);
  const auto segmentAt = first.body.find("segment-");
  ASSERT_NE(segmentAt, std::string::npos) << first.body;
  // The segment's name runs from "segment-" to the end of its line; it is relative to the
  // playlist's own path.
  const std::string name = first.body.substr(segmentAt, first.body.find('\n', segmentAt) - segmentAt);
  auto media = Call({.path = stream + name});
  ASSERT_EQ(media.status, 200);
  // MPEG transport stream packets are 188 bytes long and begin with the sync byte 0x47, so this
  // shows that real media came back.
  ASSERT_GT(media.body.size(), 188u);
  EXPECT_EQ(media.body[0], 0x47);
  EXPECT_EQ(ownedPIDs(dir, kEncoderPath).size(), 1u);
  EXPECT_TRUE(metric("tivel_channels_sleeping 0"));

  // Without requests it sleeps again after the idle time: no encoder, no
  // stream left, no failure recorded.
  ASSERT_TRUE(WaitFor([&] { return runtime()["state"] == "SLEEPING"; }, 30s)) << runtime();
  // The clock started before the first request, and the idle time counts from a later one, so
  // falling asleep in under 10 s would mean the setting was not kept.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 10s);
  // The state may change before the process has left the system, so the encoder gets a few seconds
  // to go.
  EXPECT_TRUE(WaitFor([&] { return ownedPIDs(dir, kEncoderPath).empty(); }, 5s));
  EXPECT_FALSE(std::filesystem::exists(playlist(id)));
  std::vector<std::string> kinds;
  for (const auto& [kind, ch] : eventsOf(*store_, id)) kinds.push_back(kind);
  // Neither waking nor falling asleep is recorded: the one event is the start asked for over HTTP.
  EXPECT_EQ(kinds, (std::vector<std::string>{"start"}));
  ASSERT_EQ(Authed(s, "POST", "/api/channels/" + std::to_string(id) + "/stop").status, 200);
}

TEST_F(Channels, ActionsAndDeletionOnIdsThatMatchNothing) {
  Session s = Login();
  auto start = Authed(s, "POST", "/api/channels/abc/start");
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(parse(start)["error"], "canal inexistente");
  auto stop = Authed(s, "POST", "/api/channels/55/stop");
  EXPECT_EQ(stop.status, 200);
  // A stop does not require the channel to exist, and it is logged under the id that was given.
  EXPECT_EQ(eventsOf(*store_, 55), (std::vector<std::pair<std::string, std::int64_t>>{{"stop", 55}}));

  // Deletion refuses ids that are not positive numbers, while a well-formed id with no channel
  // behind it is accepted below.
  for (const char* bad : {"0", "abc", "-3"}) {
    auto r = Authed(s, "DELETE", std::string("/api/channels/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(parse(r)["error"], "id inválido");
  }
  auto gone = Authed(s, "DELETE", "/api/channels/999");
  EXPECT_EQ(gone.status, 200);
  // A deletion stops the channel first, even an absent one, hence two events in this order.
  EXPECT_EQ(eventsOf(*store_, 999),
            (std::vector<std::pair<std::string, std::int64_t>>{{"stop", 999}, {"channel_delete", 999}}));
}

TEST_F(Channels, RestartCountsAreThoseOfTodayInUTC) {
  const std::int64_t id = makeChannel("Tres");
  const auto now = Clock::now();
  {
    auto db = store_->Lock();
    // Exactly 24 h ago is yesterday at the same UTC time and 25 h ago is earlier still, so of the
    // three rows only the last belongs to today and both counts are 1.
    for (auto at : {now - 24h, now - 25h, now})
      ASSERT_TRUE(db->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(?,?,'watchdog_restart','x')",
                          Rfc3339Utc(at), id));
  }
  Session s = Login();
  auto list = parse(Authed(s, "GET", "/api/channels"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["runtime"]["restarts"], 1);
  auto dash = parse(Authed(s, "GET", "/api/dashboard"));
  EXPECT_EQ(dash["restarts_today"], 1);
}

TEST_F(Channels, DashboardAddsChannelFiguresToSortedHostMetrics) {
  makeChannel("Uno");
  {
    auto db = store_->Lock();
    // No WHERE is needed: the one channel has one video, which gives the bad_files of 1 below.
    ASSERT_TRUE(db->Run("UPDATE videos SET bad=1"));
  }
  Session s = Login();
  auto r = Authed(s, "GET", "/api/dashboard");
  ASSERT_EQ(r.status, 200);
  // ordered_json keeps the keys in the order they were sent. The plain json type sorts them
  // itself, and the check on sorted keys would then pass for an answer in disorder.
  auto dash = nlohmann::ordered_json::parse(r.body);
  EXPECT_TRUE(dash["cpu_percent"].is_null()) << "no rate before a second sample";
  EXPECT_EQ(dash["channels_total"], 1);
  EXPECT_EQ(dash["channels_active"], 0);
  EXPECT_EQ(dash["bad_files"], 1);
  EXPECT_EQ(dash["available"], true);
  std::vector<std::string> keys;
  for (auto it = dash.begin(); it != dash.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.body;
}

TEST_F(Channels, EventsAreTheNewestTwoHundred) {
  // Spread over ids 0, 1 and 2 to show that the list is not narrowed to one channel. The newest
  // 200 of e0 to e249 end at e50, and the login that follows must not add an event.
  for (int i = 0; i < 250; ++i) store_->Event(i % 3, EventKind::Settings, "e" + std::to_string(i));
  Session s = Login();
  auto events = parse(Authed(s, "GET", "/api/events"));
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events[0]["message"], "e249");
  EXPECT_EQ(events[199]["message"], "e50");
  // Again ordered_json, because the order of the fields is what is checked.
  auto keys = nlohmann::ordered_json::parse(Authed(s, "GET", "/api/events").body)[0];
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"at", "channel_id", "kind", "message"}));
}

TEST_F(Channels, EventsAnswerIsBoundedWhateverTheTableHolds) {
  for (int i = 0; i < 450; ++i) store_->Event(0, EventKind::Settings, "e" + std::to_string(i));
  {
    // Rows no service wrote (a restored archive, a hand edit): 20 MB each.
    auto conn = store_->Lock();
    // SQLite's printf repeats the character to the given precision, so each long message is built
    // inside the database. Inserted last, these rows are the newest three.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) "
                            "VALUES('2027-01-01T00:00:00Z',0,'start',printf('%.20000000c','x'))"));
    }
  }
  Session s = Login();
  auto first = Authed(s, "GET", "/api/events");
  ASSERT_EQ(first.status, 200);
  // The bound is 440,000 bytes, while the three long messages alone hold 60 million.
  EXPECT_LT(first.body.size(), std::size_t{200} * 2200);
  auto events = parse(first);
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events[0]["message"].get<std::string>().size(), kMaxEventMessage);
  // Entries 0 to 2 are the long rows, so e449 comes fourth.
  EXPECT_EQ(events[3]["message"], "e449");

  struct Case {
    std::string query;
    int status;
    std::size_t size;
    // Empty means that the first message is not compared.
    std::string firstMessage;
  };
  // There are 453 rows. Page 0 holds the 3 long ones and e449 to e253, page 1 holds e252 to e53,
  // and page 2 the remaining 53 from e52 down. A page past the end is an empty list, not an error;
  // a negative number, trailing letters or a number too large for 64 bits is refused.
  const std::vector<Case> cases = {
      {"?page=0", 200, 200, ""},       {"?page=1", 200, 200, "e252"}, {"?page=2", 200, 53, "e52"},
      {"?page=3", 200, 0, ""},         {"?page=-1", 400, 0, ""},       {"?page=x", 400, 0, ""},
      {"?page=1x", 400, 0, ""},        {"?page=99999999999999999999", 400, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Authed(s, "GET", "/api/events" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) continue;
    auto page = parse(r);
    EXPECT_EQ(page.size(), c.size);
    if (!c.firstMessage.empty()) {
      EXPECT_EQ(page[0]["message"], c.firstMessage);
    }
  }
}

// While another process holds the database's write lock, every change
// fails once the busy timeout has passed, with a message that says why;
// login too. Then they work again.
TEST_F(Channels, WritesFailClearlyWhileAnotherProcessHoldsTheDatabase) {
  const std::int64_t id = makeChannel("Uno");
  // The session must exist before the lock is taken, since a login writes too and is one of the
  // cases that fail below.
  Session s = Login();
  auto holder = sqlite::Database::Open(Data() + "/tivel.db");
  ASSERT_TRUE(holder);
  // SQLite keeps two connections apart by the same locking whether or not they share a process, so
  // this one stands in for the other process. BEGIN IMMEDIATE takes the write lock at once and
  // keeps it until the ROLLBACK.
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE; INSERT INTO categories(name,position) VALUES('bloqueo',0)"));
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/categories", R"({"name":"Cine","position":0})"},
      {"POST", "/api/channels/" + std::to_string(id) + "/reset-files", ""},
      {"POST", "/api/login", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto asked = std::chrono::steady_clock::now();
    // Login goes without a session and builds its own body; the other cases need the session's
    // credentials.
    const HttpReply r =
        c.path == "/api/login"
            ? Call({.method = "POST", .path = "/api/login",
                    .body = R"({"username":")" + std::string(kUser) + R"(","password":")" + kPassword + R"("})"})
            : Authed(s, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(parse(r)["error"], "base de datos ocupada por otro proceso; reintente");
    // The busy timeout, once, and no more.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 9s);
  }
  // The rollback also drops the category inserted above, so nothing of the holder stays behind.
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  EXPECT_EQ(Authed(s, "POST", "/api/categories", R"({"name":"Cine","position":0})").status, 200);
  EXPECT_EQ(Login().csrf.empty(), false);
}

// A bulk creation probes its files before it takes the server's lock: a
// stop of another channel is answered while the probes go on.
TEST_F(Channels, AStopIsAnsweredDuringALargeBulkCreation) {
  const std::int64_t id = makeChannel("Uno");
  const std::string folder = Media() + "/muchos";
  std::filesystem::create_directories(folder);
  // The names run from "parte 100" to "parte 179", so all 80 contain the "parte 1" that the
  // process search below looks for.
  for (int i = 0; i < 80; ++i)
    std::filesystem::copy_file(Media() + "/clip.mp4", folder + "/parte " + std::to_string(100 + i) + ".mp4");
  Session s = Login();
  ASSERT_EQ(Authed(s, "POST", "/api/channels/" + std::to_string(id) + "/start").status, 200);

  // The flag is set after the reply has been stored. The reply itself is read only after join(),
  // so it needs no lock.
  std::atomic<bool> bulkDone = false;
  HttpReply bulk;
  // Declared after all that it refers to: if an assertion leaves the test early, the jthread joins
  // before the reply, the session and the folder are destroyed.
  std::jthread creating([&] {
    bulk = Authed(s, "POST", "/api/bulk", R"({"folders":[")" + folder + R"("],"category":""})");
    bulkDone = true;
  });
  // Once the bulk creation is probing, a stop.
  ASSERT_TRUE(WaitFor([&] { return std::system("pgrep -f 'ffprobe.*parte 1' >/dev/null") == 0 || bulkDone; }, 10s));
  auto stop = Authed(s, "POST", "/api/channels/" + std::to_string(id) + "/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  // This is the point of the test: the stop has been answered and the bulk request is still
  // running.
  EXPECT_FALSE(bulkDone.load()) << "the stop waited for the whole bulk creation";
  creating.join();
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  // One folder was sent, and an id in its entry means that its channel was made.
  EXPECT_TRUE(parse(bulk)[0].contains("id")) << bulk.body;
}

}  // namespace
}  // namespace tivel::testing
