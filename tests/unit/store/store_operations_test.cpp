// The store's operations that carry logic of their own: which rows a
// failure count or bad mark reaches, which events count as today's
// restarts, what trimming keeps, session expiry and category changes that
// carry the channels along.
#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using namespace std::chrono;
using testing::TempDir;

// Runs the store's operations against a real store in a temporary directory and compares what is
// read back with tables of expected values. GoogleTest builds a new fixture for each test, so a
// test starts from an empty store, and tests may count on that, down to the ids the first channels
// receive. Save and AddEvent put rows in, the test calls the operation it is about, and EventTimes
// and Marks turn the stored state into plain strings that compare in one step. Many tables are
// sequences: a row starts from what the rows before it left behind, so rows cannot be reordered or
// removed alone.
class StoreOps : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use store_ without
  // checking it for null.
  void SetUp() override {
    auto s = Store::Open(dir_.path().string());
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  // SaveChannel takes the channel by reference and writes the new id into it, which is how the id
  // gets back to the caller. The check is EXPECT because ASSERT can only be used in a function
  // that returns void.
  std::int64_t Save(const std::string& name, const std::vector<std::string>& paths, const std::string& category = "") {
    Channel c;
    c.Name = name;
    c.Category = category;
    for (const auto& p : paths) c.Videos.push_back(Video{0, p, 1, 0, 0, false});
    auto r = store_->SaveChannel(c);
    EXPECT_TRUE(r) << r.error().message;
    return c.ID;
  }

  // Inserts the row with SQL because Store::Event takes no time, and the tests about days and
  // trimming need exact ones. The connection guard lives only until this function returns, so it
  // is gone before the caller's next store call.
  void AddEvent(const std::string& at, std::int64_t channel, const std::string& kind) {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(?,?,?,'m')", at, channel, kind));
  }

  // Reads in id order, which is the order of insertion rather than of time, so a test that
  // compares the list must insert its events in the order it expects them.
  std::vector<std::string> EventTimes() {
    std::vector<std::string> out;
    auto conn = store_->Lock();
    auto st = conn->Prepare("SELECT at FROM events ORDER BY id");
    EXPECT_TRUE(st);
    while (st && *st->Step()) out.push_back(st->Text(0));
    return out;
  }

  // "failures/bad" of every entry of `channel`, in playlist order.
  std::vector<std::string> Marks(std::int64_t channel) {
    std::vector<std::string> out;
    auto videos = store_->Videos(channel);
    EXPECT_TRUE(videos);
    // A failed read has already been recorded by the EXPECT above; the empty list returned then
    // also differs from the caller's expected marks.
    if (videos)
      for (const auto& v : *videos) out.push_back(std::to_string(v.Failures) + (v.Bad ? "/bad" : "/ok"));
    return out;
  }

  // Declared before store_ on purpose of order: members are destroyed in reverse, so the store
  // closes while the directory object still exists.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// sys_days counts days in UTC, so the result is a UTC time of day whatever the time zone of the
// machine, matching the "Z" times the tests insert.
TimePoint At(sys_days day, hours h, minutes m = minutes(0)) { return TimePoint(day) + h + m; }

// Channel A holds x.mp4 twice and B holds it once. A mark set by entry would miss A's third entry,
// and one set by path alone would spill into B; the two expected columns catch either mistake.
TEST_F(StoreOps, FailureMarksReachEveryEntryOfThePathInItsChannelOnly) {
  const auto a = Save("A", {"/m/x.mp4", "/m/y.mp4", "/m/x.mp4"});
  const auto b = Save("B", {"/m/x.mp4"});
  auto entries = store_->Videos(a);
  ASSERT_TRUE(entries);
  // These copies are read once and still say zero failures when they are passed again later. The
  // third step expects 2 all the same, so the count has to come from the stored row and not from
  // the copy.
  const Video x = (*entries)[0], y = (*entries)[1];
  const Video bx = store_->Videos(b)->front();

  struct Step {
    std::function<void()> act;
    std::vector<std::string> a, b;
  };
  // The steps add up. For x the count goes 1, then 2, MarkBad leaves the 2 in place and adds the
  // mark, ClearFailures changes nothing while the mark stands, and ResetFiles removes both count
  // and mark, in channel A alone.
  const Step steps[] = {
      {[&] { EXPECT_EQ(store_->CountFailure(a, x), 1); }, {"1/ok", "0/ok", "1/ok"}, {"0/ok"}},
      {[&] { EXPECT_EQ(store_->CountFailure(a, y), 1); }, {"1/ok", "1/ok", "1/ok"}, {"0/ok"}},
      {[&] { EXPECT_EQ(store_->CountFailure(a, x), 2); }, {"2/ok", "1/ok", "2/ok"}, {"0/ok"}},
      {[&] { store_->MarkBad(a, x.Path); }, {"2/bad", "1/ok", "2/bad"}, {"0/ok"}},
      // A file that played through forgets its failures, unless it is bad.
      {[&] { store_->ClearFailures(a, x.Path); }, {"2/bad", "1/ok", "2/bad"}, {"0/ok"}},
      {[&] { store_->ClearFailures(a, y.Path); }, {"2/bad", "0/ok", "2/bad"}, {"0/ok"}},
      {[&] { EXPECT_EQ(store_->CountFailure(b, bx), 1); }, {"2/bad", "0/ok", "2/bad"}, {"1/ok"}},
      {[&] { ASSERT_TRUE(store_->ResetFiles(a)); }, {"0/ok", "0/ok", "0/ok"}, {"1/ok"}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(Marks(a), steps[i].a) << "step " << i;
    EXPECT_EQ(Marks(b), steps[i].b) << "step " << i;
  }
}

// Save sets no mode, so "copy" is what a channel gets by default. An id that no channel has gives
// an empty mode instead of an error.
TEST_F(StoreOps, DesiredModeAndDeletion) {
  const auto id = Save("A", {"/m/x.mp4"});
  EXPECT_TRUE(store_->ChannelExists(id));
  EXPECT_FALSE(store_->ChannelExists(id + 1));
  EXPECT_EQ(store_->Mode(id), "copy");
  EXPECT_EQ(store_->Mode(id + 1), "");
  // Going true, false, true covers a change in both directions, which a single call could not tell
  // from a value that was already there.
  for (bool desired : {true, false, true}) {
    ASSERT_TRUE(store_->SetDesired(id, desired));
    auto all = store_->Channels();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->front().Desired, desired);
  }
  ASSERT_TRUE(store_->DeleteChannel(id));
  EXPECT_FALSE(store_->ChannelExists(id));
  // Asking for the videos of a deleted channel succeeds with an empty list, so a caller cannot use
  // an error here to learn that the channel is gone.
  EXPECT_TRUE(store_->Videos(id)->empty());
}

TEST_F(StoreOps, RestartsTodayCountWatchdogRestartsSinceUtcMidnight) {
  const auto day = sys_days(year(2026) / 3 / 10);
  struct Row {
    const char* at;
    std::int64_t channel;
    const char* kind;
  };
  const Row rows[] = {
      {"2026-03-09T23:59:59Z", 1, "watchdog_restart"},  // yesterday
      {"2026-03-10T00:00:00Z", 1, "watchdog_restart"},
      {"2026-03-10T11:00:00Z", 1, "watchdog_restart"},
      {"2026-03-10T11:00:00Z", 1, "ffmpeg_error"},
      {"2026-03-10T11:30:00Z", 2, "watchdog_restart"},
      {"2026-03-10T11:30:00Z", 3, "circuit_open"},
  };
  // No channel has been saved yet: an event row needs no matching channel, so its channel id can
  // be any number.
  for (const auto& r : rows) AddEvent(r.at, r.channel, r.kind);

  auto restarts = store_->RestartsToday(At(day, hours(12)));
  ASSERT_TRUE(restarts);
  // Channel 1 has four rows: one falls a second before midnight and one is of another kind, which
  // leaves 2, the one at exactly 00:00:00 included. Channel 3 has no restart and is absent from
  // the map rather than present with 0.
  EXPECT_EQ(*restarts, (std::map<std::int64_t, std::int64_t>{{1, 2}, {2, 1}}));
  // Late in the day as well, however far from midnight.
  EXPECT_EQ(*store_->RestartsToday(At(day, hours(23), minutes(59))), *restarts);
  // The next day nothing has restarted yet.
  EXPECT_TRUE(store_->RestartsToday(At(day + days(1), hours(0)))->empty());

  const auto id = Save("A", {"/m/x.mp4", "/m/y.mp4"});
  auto entries = store_->Videos(id);
  store_->MarkBad(id, (*entries)[1].Path);
  const Store::Figures f = store_->DashboardFigures(At(day, hours(12)));
  // The dashboard shows the sum over channels, 2 for channel 1 plus 1 for channel 2, where
  // RestartsToday keeps them apart.
  EXPECT_EQ(f.restartsToday, 3);
  EXPECT_EQ(f.badFiles, 1);
}

TEST_F(StoreOps, TrimDropsOldEventsThenAllButTheNewest) {
  const auto day = sys_days(year(2026) / 3 / 10);
  for (const char* at : {"2026-03-01T00:00:00Z", "2026-03-09T23:59:59Z", "2026-03-10T00:00:00Z",
                         "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z"})
    AddEvent(at, 0, "settings");
  // The limit of 10 is out of reach with five rows, so only the cutoff works here. It drops the
  // two earlier events and keeps the one at exactly the cutoff time.
  store_->TrimEvents(At(day, hours(0)), 10);
  EXPECT_EQ(EventTimes(), (std::vector<std::string>{"2026-03-10T00:00:00Z", "2026-03-10T08:00:00Z",
                                                   "2026-03-10T09:00:00Z"}));
  // With the same cutoff nothing more is too old; now the limit of 2 decides and the oldest of the
  // three remaining events goes.
  store_->TrimEvents(At(day, hours(0)), 2);
  EXPECT_EQ(EventTimes(), (std::vector<std::string>{"2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z"}));
}

TEST_F(StoreOps, EventKindsReadBackAndTheNewestEventOfAChannel) {
  std::set<std::string_view> texts;
  // The loop walks the numeric values from Start to Import, so it relies on the enumerators being
  // contiguous and on those two being the first and last. A kind added after Import would not be
  // checked until the bound is moved.
  for (int k = static_cast<int>(EventKind::Start); k <= static_cast<int>(EventKind::Import); ++k) {
    const auto kind = static_cast<EventKind>(k);
    const auto text = EventText(kind);
    EXPECT_FALSE(text.empty()) << k;
    // insert reports false for a text already in the set, so two kinds that share one text fail
    // here. Such a pair could not be told apart when read back.
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_EQ(ParseEventKind(text), kind) << text;
  }
  // Parsing is exact, capitals included: a text that is not a kind's own gives nullopt rather than
  // some default kind.
  EXPECT_EQ(ParseEventKind("Start"), std::nullopt);
  EXPECT_EQ(ParseEventKind(""), std::nullopt);

  EXPECT_EQ(store_->LastEvent(4), std::nullopt);
  store_->Event(4, EventKind::CircuitOpen, "first");
  store_->Event(5, EventKind::Start, "other channel");
  store_->Event(4, EventKind::AllBad, "second");
  const auto last = store_->LastEvent(4);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Kind, "all_bad");
  EXPECT_EQ(last->Message, "second");
  auto recent = store_->RecentEvents(2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  // Newest first, across channels. The limit of 2 leaves out "first", although it belongs to the
  // same channel as the newest event.
  EXPECT_EQ((*recent)[0].Message, "second");
  EXPECT_EQ((*recent)[1].ChannelId, 5);
}

TEST_F(StoreOps, EventsReadBackBoundedAndInPages) {
  for (int i = 0; i < 5; ++i) store_->Event(0, EventKind::Settings, "e" + std::to_string(i));
  // A row the store never writes: 3 MB of text, a cut that would fall
  // inside a two-byte character, and an oversized kind and time.
  {
    auto conn = store_->Lock();
    // SQLite's printf repeats a character as many times as the precision says, so the huge values
    // are built inside the database and the statement itself stays short.
    ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(printf('%.500c','t'),0,"
                          "printf('%.500c','k'),printf('%.1999c','a') || '\xc3\xb1' || printf('%.3000000c','z'))"));
  }
  auto newest = store_->RecentEvents(2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  // The message is cut at 2000 bytes: 1999 letters fit, and byte 2000 would be the first half of
  // the two-byte character. The whole character is dropped, so the text stays valid UTF-8 and ends
  // at 1999.
  EXPECT_EQ((*newest)[0].Message, std::string(1999, 'a'));
  EXPECT_EQ((*newest)[0].Kind.size(), 64u);
  EXPECT_EQ((*newest)[0].At.size(), 64u);
  EXPECT_EQ((*newest)[1].Message, "e4");

  // The second argument is how many of the newest rows to skip. The order is the oversized row,
  // e4, e3, e2, e1, e0, so skipping 2 starts at e3. Skipping 6, the number of rows, is an empty
  // page and not an error.
  auto page = store_->RecentEvents(2, 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Message, "e3");
  EXPECT_EQ((*page)[1].Message, "e2");
  auto past = store_->RecentEvents(2, 6);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());

  // What the store writes is cut the same way.
  store_->Event(0, EventKind::Settings, std::string(1999, 'b') + "\xc3\xb1");
  auto last = store_->LastEvent(0);
  ASSERT_TRUE(last);
  // The input is 1999 + 2 = 2001 bytes, one over the limit, and again the split character goes as
  // a whole.
  EXPECT_EQ(last->Message, std::string(1999, 'b'));
}

TEST_F(StoreOps, SessionsExpireAndCloseByDigest) {
  // The last two arguments are the expiry and the current time, both plain numbers, so the test
  // moves the clock by passing a later value instead of waiting.
  ASSERT_TRUE(store_->OpenSession("old", "c1", 100, 50));
  ASSERT_TRUE(store_->OpenSession("kept", "c2", 300, 50));
  // Opening a session at 200 removes the one that expired at 100.
  ASSERT_TRUE(store_->OpenSession("new", "c3", 500, 200));
  // FindSession is given no time, so nullopt here means that the row was removed, not that an
  // expiry was compared during the lookup.
  EXPECT_EQ(store_->FindSession("old"), std::nullopt);
  ASSERT_TRUE(store_->FindSession("kept"));
  EXPECT_EQ(store_->FindSession("kept")->csrf, "c2");
  EXPECT_EQ(store_->FindSession("new")->expires, 500);
  // A digest is unique.
  EXPECT_FALSE(store_->OpenSession("new", "c4", 900, 200));
  store_->CloseSession("new");
  EXPECT_EQ(store_->FindSession("new"), std::nullopt);
  // The session expires at 300: a purge at 299 must leave it and one at 301 must remove it.
  store_->PurgeSessions(299);
  EXPECT_TRUE(store_->FindSession("kept"));
  store_->PurgeSessions(301);
  EXPECT_EQ(store_->FindSession("kept"), std::nullopt);

  EXPECT_EQ(*store_->UserCount(), 0);
  ASSERT_TRUE(store_->AddUser("admin", "$2b$12$hash"));
  // A user name is unique, and the refused second call must not replace the stored hash, which is
  // checked two lines below. Lookup by name distinguishes capitals.
  EXPECT_FALSE(store_->AddUser("admin", "$2b$12$other"));
  EXPECT_EQ(*store_->UserCount(), 1);
  EXPECT_EQ(store_->PasswordHash("admin"), "$2b$12$hash");
  EXPECT_EQ(store_->PasswordHash("Admin"), std::nullopt);
}

TEST_F(StoreOps, CategoryChangesCarryTheChannelsAndRefuseTakenNames) {
  // The channels are saved with their category names before any category exists; a channel holds
  // the name as text, which is why a rename or deletion has to update the channels too.
  const auto cine = Save("A", {"/m/x.mp4"}, "Cine");
  const auto deportes = Save("B", {"/m/x.mp4"}, "Deportes");
  const auto none = Save("C", {"/m/x.mp4"});
  ASSERT_TRUE(store_->AddCategory("Cine", 1));
  ASSERT_TRUE(store_->AddCategory("Deportes", 0));
  auto ids = store_->Categories();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].name, "Deportes");  // by position
  const auto cineId = (*ids)[1].id, deportesId = (*ids)[0].id;

  struct Case {
    std::function<Store::CategoryResult()> change;
    const char* error;  // "" for success
    std::map<std::int64_t, std::string> channels;
  };
  // The changes build on each other. The sum of two positive ids is larger than either, so it
  // names no category. Renaming Cine to its own name is not a clash and just moves it to position
  // 7. Adding Deportes again after its deletion does not bring channel B back into it.
  const Case cases[] = {
      {[&] { return store_->AddCategory("Cine", 5); }, "La categoría ya existe",
       {{cine, "Cine"}, {deportes, "Deportes"}, {none, ""}}},
      {[&] { return store_->RenameCategory(cineId, "Deportes", 1); }, "La categoría ya existe",
       {{cine, "Cine"}, {deportes, "Deportes"}, {none, ""}}},
      // An id that does not exist takes no name and changes nothing.
      {[&] { return store_->RenameCategory(cineId + deportesId, "Cine", 1); }, "",
       {{cine, "Cine"}, {deportes, "Deportes"}, {none, ""}}},
      {[&] { return store_->RenameCategory(cineId, "Cine", 7); }, "",
       {{cine, "Cine"}, {deportes, "Deportes"}, {none, ""}}},
      {[&] { return store_->RenameCategory(cineId, "Películas", 7); }, "",
       {{cine, "Películas"}, {deportes, "Deportes"}, {none, ""}}},
      {[&] { return store_->DeleteCategory(deportesId); }, "",
       {{cine, "Películas"}, {deportes, ""}, {none, ""}}},
      {[&] { return store_->AddCategory("Deportes", 2); }, "",
       {{cine, "Películas"}, {deportes, ""}, {none, ""}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = cases[i].change();
    // Tests the first character of the text, so an empty string selects the success branch.
    if (*cases[i].error) {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error().error.message, cases[i].error) << "case " << i;
      EXPECT_FALSE(r.error().unavailable) << "case " << i;
    } else {
      EXPECT_TRUE(r) << "case " << i << ": " << r.error().error.message;
    }
    auto channels = store_->Channels();
    ASSERT_TRUE(channels);
    std::map<std::int64_t, std::string> got;
    for (const auto& c : *channels) got[c.ID] = c.Category;
    EXPECT_EQ(got, cases[i].channels) << "case " << i;
  }
  auto after = store_->Categories();
  ASSERT_TRUE(after);
  std::vector<std::string> names;
  for (const auto& c : *after) names.push_back(c.name + "@" + std::to_string(c.position));
  // Deportes has the position of its second creation, 2, and Películas kept the 7 given by the
  // renames. The list is ordered by position, not by name.
  EXPECT_EQ(names, (std::vector<std::string>{"Deportes@2", "Películas@7"}));
}

}  // namespace
}  // namespace tivel

namespace tivel {
namespace {

// Channel numbers: a new channel takes the next whole number above the
// highest in use (never one a deleted channel left free, which a client may
// still hold as a favourite); an edit without one keeps it; a number is
// unique and written in one way.
TEST_F(StoreOps, ChannelNumbersAreUniqueAndNewOnesFollowTheHighest) {
  struct Step {
    const char* what;
    std::int64_t id;  // 0: a new channel
    const char* number;
    const char* expect;  // the number stored afterwards, or the error
    bool ok;
  };
  // In an empty store these two get ids 1 and 2, which the table below writes out as constants.
  // Saving another channel before them would point the steps at the wrong ones.
  const std::int64_t first = Save("Uno", {"/m/a.mkv"});
  const std::int64_t second = Save("Dos", {"/m/b.mkv"});
  // The highest number in use drives the new ones: 5.1 gives 6, 12 gives 13, and the last row
  // gives 14 because none of the refused steps in between used a number up.
  static constexpr Step kSteps[] = {
      {"set a subchannel", 2, "5.1", "5.1", true},
      {"next whole number above 5.1", 0, "", "6", true},
      {"a number far above", 1, "12", "12", true},
      {"next above 12", 0, "", "13", true},
      {"edit without a number keeps it", 1, "", "12", true},
      {"taken by another", 1, "13", "el número de canal ya está en uso", false},
      {"taken subchannel", 0, "5.1", "el número de canal ya está en uso", false},
      {"its own number again", 2, "5.1", "5.1", true},
      {"leading zero", 1, "05", "número de canal inválido", false},
      {"minor with leading zero", 1, "5.01", "número de canal inválido", false},
      {"zero", 1, "0", "número de canal inválido", false},
      {"empty minor", 1, "5.", "número de canal inválido", false},
      {"not a number", 1, "cinco", "número de canal inválido", false},
      {"too long", 1, "123456", "número de canal inválido", false},
      {"after refusals the next is still 14", 0, "", "14", true},
  };
  std::vector<std::int64_t> ids = {0, first, second};
  for (const auto& k : kSteps) {
    SCOPED_TRACE(k.what);
    Channel c;
    c.Name = "Canal";
    c.ID = k.id;
    c.Number = k.number;
    c.Videos.push_back(Video{0, "/m/x.mkv", 1, 0, 0, false});
    auto r = store_->SaveChannel(c);
    if (!k.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.expect);
      // A refused save leaves the caller's channel without an id, or with the one it had, so it
      // can be corrected and saved again.
      EXPECT_EQ(c.ID, k.id);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    // The number that was assigned or kept is also written back into the caller's channel, so an
    // empty Number holds the final one after the save.
    EXPECT_EQ(c.Number, k.expect);
    auto all = store_->Channels();
    ASSERT_TRUE(all);
    bool found = false;
    for (const auto& stored : *all) {
      if (stored.ID == c.ID) {
        found = true;
        EXPECT_EQ(stored.Number, k.expect);
      }
    }
    EXPECT_TRUE(found);
  }
  // Taken is a conflict with the state, not a malformed request.
  Channel clash;
  clash.Name = "Choque";
  clash.Number = "12";
  clash.Videos.push_back(Video{0, "/m/x.mkv", 1, 0, 0, false});
  auto r = store_->SaveChannel(clash);
  ASSERT_FALSE(r);
  // The kind lets a caller tell a number that is taken from one that is malformed without
  // comparing message texts.
  EXPECT_EQ(r.error().kind, ErrorKind::Conflict);
  // A channel written by a bulk creation or an import is numbered too.
  Channel bulk;
  bulk.Name = "Masivo";
  bulk.Videos.push_back(Video{0, "/m/y.mkv", 1, 0, 0, false});
  // Two identical channels in one call: the second has to see the number just given to the first,
  // or both would get 15.
  auto added = store_->AddChannels({}, {bulk, bulk});
  ASSERT_TRUE(added);
  auto all = store_->Channels();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at(all->size() - 2).Number, "15");
  EXPECT_EQ(all->back().Number, "16");
}

TEST(ChannelNumbers, OrderAsClientsShowThem) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  static constexpr Case kCases[] = {
      {"2", "10", true},      {"10", "2", false},   {"5", "5.1", true},   {"5.1", "5", false},
      {"5.2", "5.10", true},  {"5.10", "5.2", false}, {"5.9", "6", true}, {"5", "5", false},
      {"99999", "x", true},   {"x", "1", false},    {"a", "b", true},
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(NumberLess(k.a, k.b), k.less) << k.a << " < " << k.b;
  }
}

TEST_F(StoreOps, FoldersAndOrderAreStoredAndAFolderChannelMayBeEmpty) {
  Channel c;
  c.Name = "Carpeta";
  c.Sources = {"/m/Series/Show A", "/m/Películas"};
  c.Order = "newest";
  ASSERT_TRUE(store_->SaveChannel(c)) << "a folder channel starts before its first rescan";
  auto all = store_->Channels();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Sources, c.Sources);
  EXPECT_EQ(all->front().Order, "newest");

  struct Refusal {
    const char* what;
    std::vector<std::string> sources;
    const char* order;
    const char* error;
  };
  // No row has any videos, so it is the presence of a folder that gets the later rows past the
  // first check and on to the rule each of them breaks.
  const Refusal refusals[] = {
      {"no files and no folders", {}, "natural", "seleccione de 1 a 10000 videos"},
      {"unknown order", {"/m"}, "random", "orden inválido"},
      {"relative folder", {"m/Series"}, "natural", "carpeta inválida"},
      {"line break", {"/m/a\nb"}, "natural", "carpeta inválida"},
  };
  for (const auto& k : refusals) {
    Channel bad;
    bad.Name = "Mal";
    bad.Sources = k.sources;
    bad.Order = k.order;
    auto r = store_->SaveChannel(bad);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message, k.error) << k.what;
  }
}

TEST_F(StoreOps, PictureAndSoundChoicesAreStoredAndCheckedBeforeAnyWrite) {
  Channel c;
  c.Name = "Perfil";
  c.Videos = {Video{.Path = "/m/a.mkv"}};
  c.Profile = "720p";
  c.Languages = {"spa", "eng"};
  c.Subtitles = "eng";
  c.Loudness = true;
  c.Logo = true;
  ASSERT_TRUE(store_->SaveChannel(c));
  auto back = store_->ChannelById(c.ID);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Profile, "720p");
  EXPECT_EQ((*back)->Languages, (std::vector<std::string>{"spa", "eng"}));
  EXPECT_EQ((*back)->Subtitles, "eng");
  EXPECT_TRUE((*back)->Loudness);
  EXPECT_TRUE((*back)->Logo);
  // The worker's own read, with the poster's file only once it is there.
  c.Poster = "/posters/p.jpg";
  // The first save put an id into c, so this one is an edit of the same channel and not a second
  // channel. The count at the end of the test depends on that.
  ASSERT_TRUE(store_->SaveChannel(c));
  auto output = store_->OutputOf(c.ID);
  EXPECT_EQ(output.Profile, "720p");
  EXPECT_EQ(output.Languages, (std::vector<std::string>{"spa", "eng"}));
  EXPECT_EQ(output.Subtitles, "eng");
  EXPECT_TRUE(output.Loudness && output.Logo);
  // The channel already has a poster, but its file does not exist yet, so the worker's view leaves
  // the path empty instead of naming a file that cannot be opened.
  EXPECT_EQ(output.PosterFile, "");
  std::filesystem::create_directories(dir_.path() / "posters");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before OutputOf looks for it.
  std::ofstream(dir_.path() / "posters" / "p.jpg") << "jpeg";
  EXPECT_EQ(store_->OutputOf(c.ID).PosterFile, (dir_.path() / "posters" / "p.jpg").string());
  EXPECT_EQ(store_->OutputOf(999).Profile, "source") << "a channel that is not there plays files as they are";
  c.Poster.clear();
  // An edit back to the defaults is stored as well.
  c.Profile = "source";
  c.Languages.clear();
  c.Subtitles = "none";
  c.Loudness = c.Logo = false;
  ASSERT_TRUE(store_->SaveChannel(c));
  back = store_->ChannelById(c.ID);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Profile, "source");
  EXPECT_TRUE((*back)->Languages.empty());
  EXPECT_EQ((*back)->Subtitles, "none");
  EXPECT_FALSE((*back)->Loudness || (*back)->Logo);

  struct Refusal {
    const char* what;
    const char* profile;
    std::vector<std::string> languages;
    const char* subtitles;
    const char* error;
  };
  // Each row breaks one rule and is valid otherwise. In "code in capitals" the first language is
  // good, so the second has to be checked too, and the error names it. The nine languages are
  // well-formed codes, so only the limit of 8 refuses them.
  const Refusal refusals[] = {
      {"unknown profile", "4k", {}, "none", "perfil inválido: use source, 720p o 1080p"},
      {"profile in capitals", "720P", {}, "none", "perfil inválido: use source, 720p o 1080p"},
      {"two-letter code", "source", {"es"}, "none",
       "idioma inválido: es (use códigos ISO 639-2 de tres letras, p. ej. spa)"},
      {"code in capitals", "source", {"spa", "ENG"}, "none",
       "idioma inválido: ENG (use códigos ISO 639-2 de tres letras, p. ej. spa)"},
      {"nine languages", "source", {"spa", "eng", "fra", "deu", "ita", "por", "jpn", "kor", "zho"}, "none",
       "demasiados idiomas (máximo 8)"},
      {"subtitles by name", "source", {}, "english",
       "subtítulos inválidos: use none o un código ISO 639-2 de tres letras"},
      {"empty subtitles", "source", {}, "", "subtítulos inválidos: use none o un código ISO 639-2 de tres letras"},
  };
  for (const auto& k : refusals) {
    // Starts from a channel that was just accepted. Without its id and number it is a new channel
    // that cannot clash with the stored one, so the refusal can only come from the fields set
    // below.
    Channel bad = c;
    bad.ID = 0;
    bad.Number.clear();
    bad.Name = "Mal";
    bad.Profile = k.profile;
    bad.Languages = k.languages;
    bad.Subtitles = k.subtitles;
    auto r = store_->SaveChannel(bad);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message, k.error) << k.what;
  }
  auto count = store_->ChannelCount();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1) << "a refused save writes nothing";
}

TEST_F(StoreOps, AMarkSaysWhetherTheFileIsMissingAndWhy) {
  const std::int64_t id = Save("Uno", {"/m/a.mkv", "/m/b.mkv"});
  auto videos = store_->Videos(id);
  ASSERT_TRUE(videos);
  // The mark goes by the entry's own id, unlike MarkBad, which takes a channel and a path. The
  // list is read again afterwards because the earlier one is a copy.
  ASSERT_TRUE(store_->MarkVideo((*videos)[1].ID, true, "el archivo no existe"));
  videos = store_->Videos(id);
  ASSERT_TRUE(videos);
  EXPECT_FALSE((*videos)[0].Missing);
  EXPECT_EQ((*videos)[0].Reason, "");
  EXPECT_TRUE((*videos)[1].Missing);
  EXPECT_EQ((*videos)[1].Reason, "el archivo no existe");
  ASSERT_TRUE(store_->MarkVideo((*videos)[1].ID, false, ""));
  videos = store_->Videos(id);
  ASSERT_TRUE(videos);
  EXPECT_FALSE((*videos)[1].Missing);
  EXPECT_EQ((*videos)[1].Reason, "");
  // A save writes the marks it is given (an edit keeps what it read).
  Channel c;
  c.ID = id;
  c.Name = "Uno";
  c.Videos = *videos;
  c.Videos[0].Missing = true;
  c.Videos[0].Reason = "falta";
  ASSERT_TRUE(store_->SaveChannel(c));
  videos = store_->Videos(id);
  ASSERT_TRUE(videos);
  EXPECT_TRUE((*videos)[0].Missing);
  EXPECT_EQ((*videos)[0].Reason, "falta");
}

// What is known of a file is kept by path; a folder's records are its own
// files and its subfolders', not those of a folder whose name starts alike,
// whatever characters the names hold.
TEST_F(StoreOps, MediaRecordsByPathAndByFolder) {
  MediaInfo ep;
  // The folder name holds both wildcards of SQL's LIKE. Used unescaped as a pattern, "/m/Show_%/%"
  // would also match "/m/Show_X/e1.mkv" and "/m/Show_%2/film.mkv", so the other two records show
  // whether the name is taken literally.
  ep.Path = "/m/Show_%/Season 1/e1.mkv";
  ep.Size = 1234;
  ep.Mtime = 1.7e9;
  ep.Duration = 1320.5;
  ep.Sidecars = "e1.nfo 10 1700000000";
  ep.Show = "Show %";
  ep.Season = 1;
  ep.Episode = 2;
  ep.EpisodeLast = 3;
  ep.Title = "Piloto";
  ep.Year = 2001;
  ep.Plot = "Empieza.";
  ep.Genres = {"Drama", "Comedia"};
  ep.Rating = "TV-14";
  ep.Artwork = "/m/Show_%/poster.jpg";
  MediaInfo film;
  film.Path = "/m/Show_%2/film.mkv";
  film.Show = "Film";
  MediaInfo other;
  other.Path = "/m/Show_X/e1.mkv";
  ASSERT_TRUE(store_->SaveMedia({ep, film, other}));

  auto one = store_->Media(ep.Path);
  ASSERT_TRUE(one);
  // Two layers: the outer result says whether the read worked, the inner optional whether there is
  // a record. An unknown path is a successful read with nothing inside.
  ASSERT_TRUE(one->has_value());
  const MediaInfo& m = **one;
  EXPECT_EQ(m.Size, 1234);
  EXPECT_EQ(m.Mtime, 1.7e9);
  EXPECT_EQ(m.Duration, 1320.5);
  EXPECT_EQ(m.Sidecars, ep.Sidecars);
  EXPECT_EQ(m.Show, "Show %");
  EXPECT_EQ(m.Season, 1);
  EXPECT_EQ(m.Episode, 2);
  EXPECT_EQ(m.EpisodeLast, 3);
  EXPECT_EQ(m.Title, "Piloto");
  EXPECT_EQ(m.Year, 2001);
  EXPECT_EQ(m.Plot, "Empieza.");
  EXPECT_EQ(m.Genres, ep.Genres);
  EXPECT_EQ(m.Rating, "TV-14");
  EXPECT_EQ(m.Artwork, ep.Artwork);
  EXPECT_EQ(film.Season, -1) << "not an episode";

  auto none = store_->Media("/m/absent.mkv");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // With or without the final slash the folder is the same. The comparison still has to end at a
  // slash, or "/m/Show_%2" would count as being inside "/m/Show_%".
  for (const std::string folder : {"/m/Show_%", "/m/Show_%/"}) {
    auto under = store_->MediaUnder(folder);
    ASSERT_TRUE(under);
    ASSERT_EQ(under->size(), 1u) << folder;
    EXPECT_TRUE(under->contains(ep.Path));
  }
  auto of = store_->MediaOf({film.Path, "/m/absent.mkv", other.Path});
  ASSERT_TRUE(of);
  // Three paths were asked for and one has no record; it is left out of the result rather than
  // returned empty or reported as an error.
  EXPECT_EQ(of->size(), 2u);
  EXPECT_TRUE(of->contains(film.Path));
  EXPECT_TRUE(of->contains(other.Path));

  ep.Title = "Otro";
  ep.Genres.clear();
  // Saving a path again replaces its record. The genres, now empty, must be gone and not merged
  // with the old ones.
  ASSERT_TRUE(store_->SaveMedia({ep}));
  one = store_->Media(ep.Path);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->Title, "Otro");
  EXPECT_TRUE((*one)->Genres.empty());
}

}  // namespace
}  // namespace tivel

namespace tivel {
namespace {

// A rescan's write happens only over the playlist it was planned from: an
// edit in between wins, and nothing of the plan is written.
TEST_F(StoreOps, APlaylistIsReplacedOnlyWhileItIsStillTheOnePlannedFrom) {
  const std::int64_t id = Save("Carpeta", {"/m/a.mkv", "/m/b.mkv"});
  // This snapshot serves as the proof of what the plan was based on: ReplacePlaylist compares it
  // with the stored playlist before it writes.
  auto before = store_->Videos(id);
  ASSERT_TRUE(before);
  std::vector<Video> after = *before;
  after.push_back(Video{0, "/m/c.mkv", 7, 0, 0, false});
  MediaInfo m;
  m.Path = "/m/c.mkv";
  m.Title = "Nuevo";

  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::int64_t channel;
    bool written;
  };
  // In the first case, saving another channel alone would not matter; the update of one entry's
  // duration is what makes the stored playlist differ from the snapshot, even though the paths are
  // unchanged.
  const Case cases[] = {
      {"an edit came first", [&] { Save("x", {"/m/z.mkv"}); ASSERT_TRUE(store_->Lock()->Run("UPDATE videos SET duration=2 WHERE channel_id=? AND position=0", id)); }, id, false},
      {"the channel is gone", [] {}, 999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.meanwhile();
    auto r = store_->ReplacePlaylist(c.channel, *before, after, 123.0, {m});
    ASSERT_TRUE(r) << r.error().message;
    // A plan that has become stale is not an error: the call succeeds and returns false, so a
    // caller must look at the value as well as at the result.
    EXPECT_EQ(*r, c.written);
    auto media = store_->Media("/m/c.mkv");
    ASSERT_TRUE(media);
    EXPECT_FALSE(media->has_value()) << "nothing of the plan is written";
    EXPECT_NE(store_->Anchor(id), 123.0);
  }
  // The first case changed the stored playlist, so the old snapshot would be refused again. The
  // plan is rebuilt from a new read, as a caller has to do after a false.
  before = store_->Videos(id);
  ASSERT_TRUE(before);
  after = *before;
  after.push_back(Video{0, "/m/c.mkv", 7, 0, 0, false});
  auto r = store_->ReplacePlaylist(id, *before, after, 123.0, {m});
  ASSERT_TRUE(r && *r);
  auto videos = store_->Videos(id);
  ASSERT_TRUE(videos);
  ASSERT_EQ(videos->size(), 3u);
  EXPECT_EQ((*videos)[2].Path, "/m/c.mkv");
  // The new entry was appended to the list, and its stored position follows from that place:
  // third, so 2. Anchor and media record are written along with it.
  EXPECT_EQ((*videos)[2].Position, 2);
  EXPECT_EQ(store_->Anchor(id), 123.0);
  auto media = store_->Media("/m/c.mkv");
  ASSERT_TRUE(media && media->has_value());
  EXPECT_EQ((*media)->Title, "Nuevo");
  auto ids = store_->FolderChannels();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty()) << "no channel here follows folders";
}

}  // namespace
}  // namespace tivel
