// Rescan plans over a real folder with a scripted prober: what joins, what
// leaves, what keeps its entry, the three orders, what is probed again, the
// entries outside the folders, and the list kept when the folders come
// back empty.
#include "library/rescan.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Plans rescans over real files in a temporary folder, with a scripted function in place of the
// prober, and checks the list, counts and problems that come back. The fixture opens a store and
// writes three episodes; a test then fills in a Channel and calls plan(). To plan again from a
// known state it copies the planned videos into the channel and saves the planned media in the
// store. probed_ grows with every plan, so a test clears it before reading what one plan asked
// for.
class Rescan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store lives beside the media folder, so its own files are not among those a plan walks.
    auto s = Store::Open((dir_ / "data").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // store_.
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
    for (const char* name : {"ep10.mkv", "ep2.mkv", "ep1.mkv"}) add(name);
  }

  // Sets both file times to mtime, so files added without one are equally old whenever the test
  // runs. Calling it for an existing name is how TheThreeOrders gives the first three files new
  // times.
  std::string add(const std::string& name, std::time_t mtime = 1700000000) {
    const fs::path p = folder_ / name;
    WriteFile(p, "v");
    utimbuf times{mtime, mtime};
    ::utime(p.c_str(), &times);
    return p.string();
  }

  // The prober notes each file name it is asked for, refuses broken.mkv and reports 100 for the
  // rest. The seed is 7 in every call, which lets two shuffles be compared.
  Result<RescanPlan> plan(const Channel& c) {
    const ProbeFn probe = [this](const std::string& path) -> Result<double> {
      probed_.push_back(fs::path(path).filename().string());
      if (path.ends_with("broken.mkv")) return Fail("no se pudo analizar");
      return 100.0;
    };
    return PlanRescan(*store_, WalkContext{}, root_.string(), c, probe, 7);
  }

  static std::vector<std::string> names(const std::vector<Video>& videos) {
    std::vector<std::string> out;
    for (const auto& v : videos) out.push_back(fs::path(v.Path).filename().string());
    return out;
  }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "media";
  fs::path folder_ = root_ / "Show";
  std::unique_ptr<Store> store_;
  std::vector<std::string> probed_;
};

TEST_F(Rescan, NewFilesJoinRemovedOnesLeaveKnownOnesKeepTheirEntry) {
  Channel c;
  c.ID = 1;
  c.Sources = {folder_.string()};
  auto first = plan(c);
  ASSERT_TRUE(first) << first.error().message;
  // Numbers count as numbers: plain byte order would put ep10 before ep2.
  EXPECT_EQ(names(first->videos), (std::vector<std::string>{"ep1.mkv", "ep2.mkv", "ep10.mkv"}));
  EXPECT_EQ(first->added, 3);
  EXPECT_EQ(first->removed, 0);
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(probed_.size(), 3u);
  // With these records saved, the next plan can take ep2 and ep10 without probing them.
  ASSERT_TRUE(store_->SaveMedia(first->media));

  // What the channel holds after the first plan, one entry with failures.
  c.Videos = first->videos;
  // Entry 1 is ep2, which moves to index 0 once ep1 is gone, so the count must follow the file and
  // not the position.
  c.Videos[1].Failures = 1;
  c.Videos.push_back(Video{0, "/elsewhere/extra.mkv", 5, 0, 0, false});  // an explicit entry outside the folder
  probed_.clear();
  fs::remove(folder_ / "ep1.mkv");
  add("ep3.mkv");
  add("broken.mkv");
  auto second = plan(c);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(names(second->videos), (std::vector<std::string>{"ep2.mkv", "ep3.mkv", "ep10.mkv", "extra.mkv"}));
  EXPECT_EQ(second->added, 1);
  EXPECT_EQ(second->removed, 1);
  EXPECT_EQ(second->videos[0].Failures, 1) << "a known entry keeps its record";
  EXPECT_EQ(probed_, (std::vector<std::string>{"broken.mkv", "ep3.mkv"})) << "only what is new is probed";
  ASSERT_EQ(second->problems.size(), 1u);
  EXPECT_EQ(second->problems[0], (folder_ / "broken.mkv").string() + ": no se pudo analizar");
  EXPECT_EQ(RescanMessage(second->added, second->removed), "1 archivo nuevo, 1 retirado");

  // Nothing changed on disk: no probe, no change.
  ASSERT_TRUE(store_->SaveMedia(second->media));
  c.Videos = second->videos;
  probed_.clear();
  auto third = plan(c);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->changed);
  EXPECT_EQ(probed_, (std::vector<std::string>{"broken.mkv"})) << "a refused file is tried again";
}

TEST_F(Rescan, TheThreeOrders) {
  // Newest first gives ep1 (+300), ep10 (+200), ep2 (+100). The 19 files added below share one
  // older time, so among them the name decides and ep11 leads; together that makes 22.
  add("ep1.mkv", 1700000300);
  add("ep2.mkv", 1700000100);
  add("ep10.mkv", 1700000200);
  for (int i = 11; i < 30; ++i) add("ep" + std::to_string(i) + ".mkv", 1600000000);
  Channel c;
  c.ID = 1;
  c.Sources = {folder_.string()};
  c.Order = "newest";
  auto newest = plan(c);
  ASSERT_TRUE(newest);
  const auto byAge = names(newest->videos);
  ASSERT_GE(byAge.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(byAge.begin(), byAge.begin() + 4),
            (std::vector<std::string>{"ep1.mkv", "ep10.mkv", "ep2.mkv", "ep11.mkv"}));
  c.Order = "shuffle";
  auto shuffled = plan(c);
  auto again = plan(c);
  ASSERT_TRUE(shuffled && again);
  auto sorted = names(shuffled->videos);
  EXPECT_EQ(names(shuffled->videos), names(again->videos)) << "the same seed, the same order";
  EXPECT_NE(names(shuffled->videos)[0] + names(shuffled->videos)[1] + names(shuffled->videos)[2], "ep1.mkvep2.mkvep10.mkv");
  // adjacent_find sees only neighbours, so the names are sorted to bring duplicates together.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no file twice in a pass";
  EXPECT_EQ(sorted.size(), 22u);
}

TEST_F(Rescan, FoldersThatComeBackEmptyKeepTheList) {
  Channel c;
  c.ID = 1;
  c.Sources = {folder_.string()};
  auto first = plan(c);
  ASSERT_TRUE(first);
  c.Videos = first->videos;
  for (const char* name : {"ep10.mkv", "ep2.mkv", "ep1.mkv"}) fs::remove(folder_ / name);
  // An emptied folder gives an error instead of an empty plan, so a caller has no list to store
  // over the old one.
  auto empty = plan(c);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "las carpetas no tienen videos; se conserva la lista");
  fs::remove_all(folder_);
  EXPECT_FALSE(plan(c)) << "a folder gone is an error, not an empty list";

  Channel plain;
  plain.Videos = c.Videos;
  auto none = plan(plain);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed) << "a channel without folders plans no change";
}

TEST(RescanMessage, SaysWhatJoinedAndLeft) {
  struct Case {
    int added, removed;
    const char* text;
  };
  static constexpr Case kCases[] = {{3, 1, "3 archivos nuevos, 1 retirado"},
                                    {1, 0, "1 archivo nuevo"},
                                    {0, 2, "2 retirados"},
                                    {0, 0, "sin cambios"}};
  for (const auto& k : kCases) EXPECT_EQ(RescanMessage(k.added, k.removed), k.text);
  // Only whole path elements count: /m/ab shares the text /m/a but is another folder, and a slash
  // at the end of the folder changes nothing.
  EXPECT_TRUE(InsideFolders("/m/a/b.mkv", {"/m/a"}));
  EXPECT_TRUE(InsideFolders("/m/a/b.mkv", {"/m/a/"}));
  EXPECT_FALSE(InsideFolders("/m/ab/c.mkv", {"/m/a"}));
}

}  // namespace
}  // namespace tivel
