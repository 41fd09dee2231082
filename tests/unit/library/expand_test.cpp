/*
 * Checks how a selection of files and folders under a media root becomes one ordered list of
 * videos without duplicates, and how a single folder is listed. Each test builds a real tree of
 * files, links and folders in a temporary directory, then passes the root and the selection to
 * ExpandVideos, mostly through the fixture's Expand, or calls ListDirectory. The two treat a link
 * that leaves the root differently: expansion fails as a whole, while a listing drops the entry.
 * Many error texts are compared word for word, so rewording one in the library breaks tests here.
 */
#include "library/expand.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// A media root inside a temp dir, with an "outside" folder beside it.
class MediaTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "media");
    fs::create_directories(tmp_ / "outside");
    WriteFile(tmp_ / "outside" / "secret.mkv", "x");
    // Results carry resolved paths, and the expected ones are built from root_. Were the temporary
    // directory itself reached through a link, an unresolved root_ would make the comparisons
    // fail.
    root_ = fs::canonical(tmp_ / "media").string();
  }

  // Returns the path an expansion should report for the file. Callers rely on WriteFile to create
  // missing parent folders: "n/x100.mkv" is made with no earlier Dir("n").
  std::string Make(const std::string& rel, std::string_view content = "") {
    WriteFile(fs::path(root_) / rel, content);
    return root_ + "/" + rel;
  }
  std::string Dir(const std::string& rel) {
    fs::create_directories(fs::path(root_) / rel);
    return root_ + "/" + rel;
  }

  // Keeps the order of the videos, so comparing the result checks sorting as well as content.
  static std::vector<std::string> Paths(const std::vector<Video>& videos) {
    std::vector<std::string> out;
    for (const auto& v : videos) out.push_back(v.Path);
    return out;
  }

  Result<std::vector<Video>> Expand(const std::vector<std::string>& paths, const ExpandLimits& limits = {}) {
    return ExpandVideos(WalkContext{}, root_, paths, limits);
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(MediaTree, NaturalOrderPositionsAndSkippedFiles) {
  const std::string show = Dir("show");
  Make("show/ep10.mkv");
  Make("show/Ep2.mkv");
  Make("show/ep1.mkv");
  Make("show/notes.txt");
  Make("show/.hidden.mp4");
  Make("show/.hiddendir/inside.mp4");
  // A named pipe with a video extension: the name alone must not be enough, only the kind of file
  // tells it apart from a real video.
  ASSERT_EQ(mkfifo((show + "/pipe.mp4").c_str(), 0600), 0);

  auto got = Expand({"show"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{show + "/ep1.mkv", show + "/Ep2.mkv", show + "/ep10.mkv"}));
  for (std::size_t i = 0; i < got->size(); ++i) {
    const Video& v = (*got)[i];
    EXPECT_EQ(v.Position, static_cast<int>(i));
    EXPECT_EQ(v.ID, 0);
    EXPECT_EQ(v.Duration, 0);
    EXPECT_EQ(v.Failures, 0);
    EXPECT_FALSE(v.Bad);
  }
}

TEST_F(MediaTree, NumbersSharingLeadingDigitsSortByValue) {
  // Every path begins with ".../x1": the shared start must not split the
  // numbers 19 and 100.
  const std::string a = Make("n/x100.mkv");
  const std::string b = Make("n/x19.mkv");
  const std::string c = Make("n/x1.mkv");
  auto got = Expand({"n"});
  ASSERT_TRUE(got) << got.error().message;
  // Plain byte order would put x100 before x19, because '0' is less than '9' at the second digit.
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{c, b, a}));
}

TEST_F(MediaTree, DuplicatesByResolvedPathAppearOnce) {
  const std::string a = Make("a/one.mp4");
  const std::string b = Make("b/two.mp4");
  // Both links in b resolve to things already reached through a, so b adds only two.mp4.
  fs::create_symlink(a, fs::path(root_) / "b" / "alias.mp4");
  fs::create_directory_symlink(root_ + "/a", fs::path(root_) / "b" / "again");
  // Folder, a file inside it, the same folder through another spelling and a
  // link to it: each video once, whatever the order of the selection.
  auto got = Expand({a, "a", root_ + "/a/../a/", "b"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{a, b}));
}

TEST_F(MediaTree, SymlinkCycleTerminates) {
  const std::string v = Make("loop/a.mp4");
  fs::create_directory_symlink(root_ + "/loop", fs::path(root_) / "loop" / "self");
  // The target is relative to the folder holding the link, so "up" leads to the media root, which
  // contains loop again. "self" leads straight back to loop. The walk can end only if it
  // recognises folders it has already visited.
  fs::create_directory_symlink("..", fs::path(root_) / "loop" / "up");
  auto got = Expand({"loop"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{v}));
}

TEST_F(MediaTree, PathsLeadingOutsideFailTheWholeExpansion) {
  // A good video beside the bad link shows that no partial result is returned.
  Make("bad/fine.mkv");
  fs::create_directory_symlink(tmp_ / "outside", fs::path(root_) / "bad" / "out");
  fs::create_symlink(tmp_ / "outside" / "secret.mkv", fs::path(root_) / "leak.mkv");
  const std::string outsideAbs = (tmp_ / "outside" / "secret.mkv").string();

  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // A link met during the walk is reported by its full path, as in bad/out. A selected path is
  // reported as the caller wrote it, whether relative, absolute or with "..".
  const Case cases[] = {
      {{"bad"}, root_ + "/bad/out: ruta fuera de medios"},
      {{"leak.mkv"}, "leak.mkv: ruta fuera de medios"},
      {{"../outside/secret.mkv"}, "../outside/secret.mkv: ruta fuera de medios"},
      {{outsideAbs}, outsideAbs + ": ruta fuera de medios"},
      {{root_ + "/../outside"}, root_ + "/../outside: ruta fuera de medios"},
  };
  for (const auto& c : cases) {
    auto got = Expand(c.paths);
    ASSERT_FALSE(got) << c.paths[0];
    EXPECT_EQ(got.error().message, c.want);
  }
  // A dangling link fails with the file-system error behind the path.
  fs::create_symlink(root_ + "/nowhere.mkv", fs::path(root_) / "dangling.mkv");
  auto got = Expand({"dangling.mkv"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("dangling.mkv: ")) << got.error().message;
}

TEST_F(MediaTree, SelectionSizeBounds) {
  EXPECT_EQ(Expand({}).error().message, "seleccione entre 1 y 10000 archivos o carpetas");
  Make("v.mp4");
  // The bound applies to the entries as given, before duplicates are merged: 10001 copies of one
  // file are still too many.
  std::vector<std::string> many(10001, "v.mp4");
  EXPECT_EQ(Expand(many).error().message, "seleccione entre 1 y 10000 archivos o carpetas");
  many.pop_back();
  auto ok = Expand(many);  // 10000 selections of one file: one video
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 1u);
}

TEST_F(MediaTree, DepthLimitCountsLevelsBelowTheSelection) {
  // sel/d1/.../d63/v.mp4 puts the video 64 levels below "sel".
  std::string rel = "sel";
  for (int i = 1; i <= 63; ++i) rel += "/d" + std::to_string(i);
  const std::string deepest = Make(rel + "/v.mp4");
  auto pass = Expand({"sel"});
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_EQ(Paths(*pass), (std::vector<std::string>{deepest}));

  Make(rel + "/d64/w.mp4");  // 65 levels
  // v.mp4 is still within the limit, but one file a level too deep fails the whole selection.
  auto fail = Expand({"sel"});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message, "selección demasiado grande o profunda; seleccione menos carpetas");
}

TEST_F(MediaTree, VideoCountLimit) {
  const std::string dir = Dir("big");
  for (int i = 0; i < 10000; ++i) WriteFile(fs::path(dir) / ("e" + std::to_string(i) + ".ts"), "");
  // Success here also needs a default visit limit of at least 10001: the folder and its 10000
  // files.
  auto pass = Expand({"big"});
  ASSERT_TRUE(pass) << pass.error().message;
  ASSERT_EQ(pass->size(), 10000u);
  EXPECT_EQ(pass->front().Path, dir + "/e0.ts");
  EXPECT_EQ(pass->back().Path, dir + "/e9999.ts");
  EXPECT_EQ(pass->back().Position, 9999);

  WriteFile(fs::path(dir) / "extra.ts", "");
  auto fail = Expand({"big"});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message, "máximo 10000 videos por canal");
}

TEST_F(MediaTree, VisitLimitCountsSkippedAndSeenPaths) {
  // The folder itself plus four skipped files is five visits.
  Make("few/a.txt");
  Make("few/b.txt");
  Make("few/c.txt");
  Make("few/d.txt");
  ExpandLimits limits;
  limits.maxVisits = 5;
  EXPECT_TRUE(Expand({"few"}, limits));
  // Selecting the folder again is a sixth visit even though it is seen.
  EXPECT_EQ(Expand({"few", "few"}, limits).error().message,
            "selección demasiado grande o profunda; seleccione menos carpetas");
  Make("few/e.txt");
  EXPECT_EQ(Expand({"few"}, limits).error().message,
            "selección demasiado grande o profunda; seleccione menos carpetas");
}

TEST_F(MediaTree, CancellationAndDeadline) {
  Make("c/a.mp4");
  std::stop_source stop;
  stop.request_stop();
  // Called directly, because the fixture's Expand always passes an empty WalkContext. The stop was
  // requested beforehand, so even a one-file folder must notice it.
  auto cancelled = ExpandVideos(WalkContext{stop.get_token()}, root_, {"c"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "context canceled");

  WalkContext late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto expired = ExpandVideos(late, root_, {"c"});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "context deadline exceeded");
}

TEST_F(MediaTree, UnreadableFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const std::string dir = Dir("locked");
  Make("locked/a.mp4");
  ASSERT_EQ(chmod(dir.c_str(), 0), 0);
  auto got = Expand({"locked"});
  // Access is restored before the assertions, since a failed ASSERT returns at once and would
  // leave a folder that cannot be emptied.
  chmod(dir.c_str(), 0700);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("no se puede leer " + dir + ": ")) << got.error().message;
}

TEST_F(MediaTree, EmptyFolderGivesNoVideos) {
  Make("docs/readme.txt");
  auto got = Expand({"docs"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
}

TEST_F(MediaTree, ListingKeepsFoldersAndVideosInByteOrder) {
  const std::string dir = Dir("lib");
  Make("lib/b.mkv", "12345");
  Make("lib/A.MP4");
  Make("lib/.hidden.mp4");
  Make("lib/notes.txt");
  Dir("lib/Season 1");
  // The next three links must vanish from the listing without an error: two lead outside the root
  // and one has no target. The fourth stays inside and is kept.
  fs::create_directory_symlink(tmp_ / "outside", fs::path(dir) / "escape");
  fs::create_symlink(tmp_ / "outside" / "secret.mkv", fs::path(dir) / "secret.mkv");
  fs::create_symlink(dir + "/missing.mkv", fs::path(dir) / "broken.mkv");
  fs::create_symlink(dir + "/b.mkv", fs::path(dir) / "c-link.mkv");

  auto got = ListDirectory(root_, "lib");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->path, dir);
  std::vector<std::string> names;
  for (const auto& e : got->entries) names.push_back(e.name);
  // Upper case sorts before lower case here: 'A' is 0x41, 'S' 0x53 and 'b' 0x62. Folders are mixed
  // in with the videos, not grouped first.
  EXPECT_EQ(names, (std::vector<std::string>{"A.MP4", "Season 1", "b.mkv", "c-link.mkv"}));
  EXPECT_FALSE(got->entries[0].directory);
  EXPECT_TRUE(got->entries[1].directory);
  EXPECT_EQ(got->entries[1].path, dir + "/Season 1");
  EXPECT_EQ(got->entries[2].size, 5);
  EXPECT_EQ(got->entries[3].path, dir + "/b.mkv");  // resolved target
}

TEST_F(MediaTree, ListingErrors) {
  // An empty path means the root itself, and a root with nothing in it is a success with no
  // entries.
  auto root = ListDirectory(root_, "");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->path, root_);
  EXPECT_TRUE(root->entries.empty());

  EXPECT_EQ(ListDirectory(root_, "..").error().message, "ruta fuera de medios");
  const std::string file = Make("file.mkv");
  auto notDir = ListDirectory(root_, "file.mkv");
  ASSERT_FALSE(notDir);
  // Only the presence of the full path is checked, so the rest of the message may change freely.
  EXPECT_NE(notDir.error().message.find(file), std::string::npos) << notDir.error().message;
}

}  // namespace
}  // namespace tivel
