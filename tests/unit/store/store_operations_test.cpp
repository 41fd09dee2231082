// The store's operations that carry logic of their own: which rows a
// failure count or bad mark reaches, which events count as today's
// restarts, what trimming keeps, session expiry and category changes that
// carry the channels along.
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using namespace std::chrono;
using testing::TempDir;

class StoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.path().string());
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  std::int64_t Save(const std::string& name, const std::vector<std::string>& paths, const std::string& category = "") {
    Channel c;
    c.Name = name;
    c.Category = category;
    for (const auto& p : paths) c.Videos.push_back(Video{0, p, 1, 0, 0, false});
    auto r = store_->SaveChannel(c);
    EXPECT_TRUE(r) << r.error().message;
    return c.ID;
  }

  void AddEvent(const std::string& at, std::int64_t channel, const std::string& kind) {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(?,?,?,'m')", at, channel, kind));
  }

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
    if (videos)
      for (const auto& v : *videos) out.push_back(std::to_string(v.Failures) + (v.Bad ? "/bad" : "/ok"));
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TimePoint At(sys_days day, hours h, minutes m = minutes(0)) { return TimePoint(day) + h + m; }

TEST_F(StoreOps, FailureMarksReachEveryEntryOfThePathInItsChannelOnly) {
  const auto a = Save("A", {"/m/x.mp4", "/m/y.mp4", "/m/x.mp4"});
  const auto b = Save("B", {"/m/x.mp4"});
  auto entries = store_->Videos(a);
  ASSERT_TRUE(entries);
  const Video x = (*entries)[0], y = (*entries)[1];
  const Video bx = store_->Videos(b)->front();

  struct Step {
    std::function<void()> act;
    std::vector<std::string> a, b;
  };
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

TEST_F(StoreOps, DesiredModeAndDeletion) {
  const auto id = Save("A", {"/m/x.mp4"});
  EXPECT_TRUE(store_->ChannelExists(id));
  EXPECT_FALSE(store_->ChannelExists(id + 1));
  EXPECT_EQ(store_->Mode(id), "copy");
  EXPECT_EQ(store_->Mode(id + 1), "");
  for (bool desired : {true, false, true}) {
    ASSERT_TRUE(store_->SetDesired(id, desired));
    auto all = store_->Channels();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->front().Desired, desired);
  }
  ASSERT_TRUE(store_->DeleteChannel(id));
  EXPECT_FALSE(store_->ChannelExists(id));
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
  for (const auto& r : rows) AddEvent(r.at, r.channel, r.kind);

  auto restarts = store_->RestartsToday(At(day, hours(12)));
  ASSERT_TRUE(restarts);
  EXPECT_EQ(*restarts, (std::map<std::int64_t, std::int64_t>{{1, 2}, {2, 1}}));
  // Late in the day as well, however far from midnight.
  EXPECT_EQ(*store_->RestartsToday(At(day, hours(23), minutes(59))), *restarts);
  // The next day nothing has restarted yet.
  EXPECT_TRUE(store_->RestartsToday(At(day + days(1), hours(0)))->empty());

  const auto id = Save("A", {"/m/x.mp4", "/m/y.mp4"});
  auto entries = store_->Videos(id);
  store_->MarkBad(id, (*entries)[1].Path);
  const Store::Figures f = store_->DashboardFigures(At(day, hours(12)));
  EXPECT_EQ(f.restartsToday, 3);
  EXPECT_EQ(f.badFiles, 1);
}

TEST_F(StoreOps, TrimDropsOldEventsThenAllButTheNewest) {
  const auto day = sys_days(year(2026) / 3 / 10);
  for (const char* at : {"2026-03-01T00:00:00Z", "2026-03-09T23:59:59Z", "2026-03-10T00:00:00Z",
                         "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z"})
    AddEvent(at, 0, "settings");
  store_->TrimEvents(At(day, hours(0)), 10);
  EXPECT_EQ(EventTimes(), (std::vector<std::string>{"2026-03-10T00:00:00Z", "2026-03-10T08:00:00Z",
                                                   "2026-03-10T09:00:00Z"}));
  store_->TrimEvents(At(day, hours(0)), 2);
  EXPECT_EQ(EventTimes(), (std::vector<std::string>{"2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z"}));
}

TEST_F(StoreOps, EventKindsReadBackAndTheNewestEventOfAChannel) {
  std::set<std::string_view> texts;
  for (int k = static_cast<int>(EventKind::Start); k <= static_cast<int>(EventKind::Import); ++k) {
    const auto kind = static_cast<EventKind>(k);
    const auto text = EventText(kind);
    EXPECT_FALSE(text.empty()) << k;
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_EQ(ParseEventKind(text), kind) << text;
  }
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
  EXPECT_EQ((*recent)[0].Message, "second");
  EXPECT_EQ((*recent)[1].ChannelId, 5);
}

TEST_F(StoreOps, EventsReadBackBoundedAndInPages) {
  for (int i = 0; i < 5; ++i) store_->Event(0, EventKind::Settings, "e" + std::to_string(i));
  // A row the store never writes: 3 MB of text, a cut that would fall
  // inside a two-byte character, and an oversized kind and time.
  {
    auto conn = store_->Lock();
    ASSERT_TRUE(conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(printf('%.500c','t'),0,"
                          "printf('%.500c','k'),printf('%.1999c','a') || '\xc3\xb1' || printf('%.3000000c','z'))"));
  }
  auto newest = store_->RecentEvents(2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].Message, std::string(1999, 'a'));
  EXPECT_EQ((*newest)[0].Kind.size(), 64u);
  EXPECT_EQ((*newest)[0].At.size(), 64u);
  EXPECT_EQ((*newest)[1].Message, "e4");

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
  EXPECT_EQ(last->Message, std::string(1999, 'b'));
}

TEST_F(StoreOps, SessionsExpireAndCloseByDigest) {
  ASSERT_TRUE(store_->OpenSession("old", "c1", 100, 50));
  ASSERT_TRUE(store_->OpenSession("kept", "c2", 300, 50));
  // Opening a session at 200 removes the one that expired at 100.
  ASSERT_TRUE(store_->OpenSession("new", "c3", 500, 200));
  EXPECT_EQ(store_->FindSession("old"), std::nullopt);
  ASSERT_TRUE(store_->FindSession("kept"));
  EXPECT_EQ(store_->FindSession("kept")->csrf, "c2");
  EXPECT_EQ(store_->FindSession("new")->expires, 500);
  // A digest is unique.
  EXPECT_FALSE(store_->OpenSession("new", "c4", 900, 200));
  store_->CloseSession("new");
  EXPECT_EQ(store_->FindSession("new"), std::nullopt);
  store_->PurgeSessions(299);
  EXPECT_TRUE(store_->FindSession("kept"));
  store_->PurgeSessions(301);
  EXPECT_EQ(store_->FindSession("kept"), std::nullopt);

  EXPECT_EQ(*store_->UserCount(), 0);
  ASSERT_TRUE(store_->AddUser("admin", "$2b$12$hash"));
  EXPECT_FALSE(store_->AddUser("admin", "$2b$12$other"));
  EXPECT_EQ(*store_->UserCount(), 1);
  EXPECT_EQ(store_->PasswordHash("admin"), "$2b$12$hash");
  EXPECT_EQ(store_->PasswordHash("Admin"), std::nullopt);
}

TEST_F(StoreOps, CategoryChangesCarryTheChannelsAndRefuseTakenNames) {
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
  EXPECT_EQ(names, (std::vector<std::string>{"Deportes@2", "Películas@7"}));
}

}  // namespace
}  // namespace tivel
