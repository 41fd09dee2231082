/*
 * Checks the file helpers against a real file system: joining paths, creating folders, replacing
 * files atomically, random bytes, lock files and opening files confined to a tree. Each test that
 * touches the disk works in its own temporary folder and looks at the outcome through stat,
 * directory listings or /proc, not only at the returned value. Failure messages are compared too,
 * since they carry the path and the system's reason. Two tests use threads, one to race folder
 * creation and one to swap a folder for a link while files are being opened, so shared data there
 * must stay free of races.
 */
#include "sys/fs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sys/flock.hpp"

namespace tivel::sys {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps the setuid, setgid and sticky bits along with the permissions, so an unexpected special
// bit fails a comparison as well. A failed stat is recorded and yields 0, because the structure
// starts zeroed.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Only slashes at the end of the folder are collapsed. An empty folder gives "/b", just as the
// root does, while a relative folder stays relative.
TEST(JoinPathTest, PutsExactlyOneSlashBetween) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a///", "b", "/a/b"},
               {"/", "b", "/b"},    {"", "b", "/b"},      {"rel", "b.ts", "rel/b.ts"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(MakeDirsTest, CreatesMissingParentsPrivatelyAndLeavesExistingOnesAlone) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "old");
  ::chmod((tmp / "old").c_str(), 0755);
  // Three levels are missing below a folder set to 0755 by an explicit chmod, which the umask does
  // not affect. The new levels must be 0700 and the old one must keep its mode. The trailing slash
  // in the call must not count as another level.
  const auto deep = tmp / "old" / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep.string() + "/"));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(modeOf(tmp / "old"), 0755u);
  EXPECT_EQ(modeOf(tmp / "old" / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep.string())) << "an existing directory is success";
}

TEST(MakeDirsTest, AFileInTheWayIsNotADirectory) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  // The first target is the file itself, the second lies below it. In both cases the message names
  // the file that blocks the way, not the path that was asked for.
  for (const auto& target : {tmp / "file", tmp / "file" / "below"}) {
    auto r = MakeDirs(target.string());
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message, "mkdir " + (tmp / "file").string() + ": Not a directory");
  }
}

TEST(MakeDirsTest, ConcurrentCreatorsAllSucceed) {
  TempDir tmp;
  const std::string dir = (tmp / "x" / "y" / "z").string();
  std::vector<std::thread> threads;
  // One char per thread and not vector<bool>, which packs its elements into shared words: writes
  // from several threads to neighbouring bits would be a data race.
  std::vector<char> ok(8, 0);
  // Eight threads create the same three levels. A thread that finds a level already made by
  // another must treat it as success. The index is captured by value because the loop goes on
  // changing it.
  for (std::size_t i = 0; i < ok.size(); ++i) threads.emplace_back([&, i] { ok[i] = MakeDirs(dir).has_value(); });
  for (auto& t : threads) t.join();
  for (char o : ok) EXPECT_TRUE(o);
}

TEST(WriteFileAtomicTest, ReplacesWholeWithTheGivenModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const auto path = tmp / "config.json";
  // The old text is longer than the new, so writing over it in place without truncating would
  // leave a tail behind.
  WriteFile(path, "old content that is longer than the new one");
  ASSERT_TRUE(WriteFileAtomic(path.string(), "new", 0600));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  // One entry in the folder means that only the target is left and the temporary file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(WriteFileAtomicTest, FailureLeavesTheOldFileAndNoTemporaryFile) {
  TempDir tmp;
  // The target is a directory: the rename fails after the temporary file
  // was written.
  std::filesystem::create_directory(tmp / "taken");
  // The file inside keeps the directory from being empty and shows afterwards that it was not
  // touched.
  WriteFile(tmp / "taken" / "inside", "keep");
  auto r = WriteFileAtomic((tmp / "taken").string(), "data");
  ASSERT_FALSE(r);
  // The temporary name is the target's with ".tmp-" and a suffix, so it lies in the same folder.
  // That keeps the rename within one file system, which an atomic replace needs.
  EXPECT_TRUE(r.error().message.starts_with("rename " + (tmp / "taken").string() + ".tmp-")) << r.error().message;
  EXPECT_EQ(ReadFile(tmp / "taken" / "inside"), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);

  // Parent folders are not created on the way; a missing one is an error for the caller to deal
  // with.
  auto missing = WriteFileAtomic((tmp / "no" / "such").string(), "data");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.ends_with("No such file or directory")) << missing.error().message;
}

TEST(RandomBytesTest, GivesTheAskedLengthAndDiffersBetweenCalls) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two draws of 32 bytes match by chance once in 2^256, so equality would mean a broken source.
  // Asking for 0 bytes succeeds with an empty string.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

TEST(FileLockTest, OneHolderAtATimeAndFreedOnDestruction) {
  TempDir tmp;
  const std::string path = (tmp / "service.lock").string();
  {
    auto first = FileLock::Take(path, "busy");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(modeOf(path), 0600u);
    // The second attempt comes from the same process and is still refused, so the lock belongs to
    // its holder and not to the process. It fails at once instead of waiting, and the message
    // joins the caller's text with the system's reason.
    auto second = FileLock::Take(path, "otra instancia está activa");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "otra instancia está activa: Resource temporarily unavailable");
  }
  // The lock is held by a temporary and is released again when the statement ends.
  EXPECT_TRUE(FileLock::Take(path, "busy")) << "the lock goes with its holder";
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never deleted";

  // The folder of the lock file must exist already. This failure is reported as an open error and
  // not with the caller's "busy" text, so the two causes can be told apart.
  auto noDir = FileLock::Take((tmp / "no" / "lock").string(), "busy");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message.starts_with("open ")) << noDir.error().message;
}

TEST(FileLockTest, SharedHoldersExcludeOnlyAnExclusiveOne) {
  TempDir tmp;
  const std::string path = (tmp / "restore.lock").string();
  using Mode = FileLock::Mode;
  {
    // Two shared holders live side by side, and while either exists an exclusive request is turned
    // down. The block releases both, or the exclusive lock in the next one could not be taken.
    auto a = FileLock::Take(path, "busy", Mode::Shared);
    auto b = FileLock::Take(path, "busy", Mode::Shared);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(FileLock::Take(path, "busy", Mode::Exclusive));
  }
  {
    auto exclusive = FileLock::Take(path, "busy", Mode::Exclusive);
    ASSERT_TRUE(exclusive);
    auto shared = FileLock::Take(path, "hay una restauración en curso", Mode::Shared);
    ASSERT_FALSE(shared);
    EXPECT_TRUE(shared.error().message.starts_with("hay una restauración en curso: ")) << shared.error().message;
  }
  EXPECT_TRUE(FileLock::Take(path, "busy", Mode::Shared));
}

// What an open descriptor has open, as the kernel names it.
std::string openedPath(const UniqueFd& fd) {
  // With an error code, a failed read gives an empty string instead of throwing, which then fails
  // the comparison in the caller.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.Get()), ec).string();
}

TEST(OpenBeneath, OpensOnlyWhatLiesInTheTree) {
  TempDir dir;
  const auto root = dir / "media";
  WriteFile(root / "show" / "a.mkv", "inside");
  WriteFile(dir / "outside" / "secret.mkv", "outside");
  std::filesystem::create_symlink(root / "show" / "a.mkv", root / "inner-link.mkv");
  std::filesystem::create_symlink(dir / "outside", root / "escape");
  // /proc/self/root leads to the root of the process, so this link reaches the outside folder
  // through a jump made by the kernel instead of an ordinary link target.
  std::filesystem::create_symlink("/proc/self/root" + (dir / "outside").string(), root / "magic");
  struct Case {
    std::string path;
    std::string opened;  // empty: refused
  };
  // A path with ".." is accepted while it stays within the tree, and the kernel then names the
  // file without the detour. The refused ones go through links, climb out of the root, start
  // outside it or name a file that does not exist.
  const std::vector<Case> cases = {
      {(root / "show" / "a.mkv").string(), (root / "show" / "a.mkv").string()},
      {(root / "show" / ".." / "show" / "a.mkv").string(), (root / "show" / "a.mkv").string()},
      // Callers open paths with every link resolved: a link met on the way
      // was swapped in, and one that would restart the walk at "/" is
      // refused even where it points into the tree.
      {(root / "inner-link.mkv").string(), ""},
      {(root / "escape" / "secret.mkv").string(), ""},
      {(root / ".." / "outside" / "secret.mkv").string(), ""},
      {(root / "magic" / "secret.mkv").string(), ""},
      {(dir / "outside" / "secret.mkv").string(), ""},
      {(root / "missing.mkv").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = OpenBeneath(root.string(), c.path);
    if (c.opened.empty()) {
      // The descriptor is dereferenced only when the expectation fails, which is when there is
      // one, and the message then shows what was opened.
      EXPECT_FALSE(fd) << openedPath(*fd);
    } else {
      ASSERT_TRUE(fd) << fd.error().message;
      EXPECT_EQ(openedPath(*fd), c.opened);
    }
  }
  EXPECT_EQ(OpenBeneath(root.string(), (dir / "outside" / "secret.mkv").string()).error().message,
            "ruta fuera de medios");
  // A named pipe nobody writes to is refused at once, not waited on: only a
  // regular file is media. So is a folder.
  const auto pipe = root / "pipe.mkv";
  // Opening a pipe for reading normally blocks until a writer appears. The elapsed time is
  // measured on a steady clock, so a change of the system time cannot upset it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto fifo = OpenBeneath(root.string(), pipe.string());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "open " + pipe.string() + ": no es un archivo normal");
  EXPECT_FALSE(OpenBeneath(root.string(), (root / "show").string()));
}

// A folder of the tree swapped again and again with a link to a folder
// outside: whatever the moment, what is opened lies in the tree.
TEST(OpenBeneath, AFolderSwappedForALinkNeverLeadsOutside) {
  TempDir dir;
  const auto root = dir / "media";
  WriteFile(root / "show" / "a.mkv", "inside");
  WriteFile(dir / "outside" / "a.mkv", "outside");
  std::filesystem::create_symlink(dir / "outside", root / "link");
  WriteFile(root / "spare" / "a.mkv", "inside");
  std::atomic<bool> done = false;
  std::jthread swapper([&] {
    // rename(2) swaps atomically: "show" is a folder one moment, the link
    // the next.
    while (!done) {
      // Four renames make one cycle and end where they began. Between the moves there are moments
      // when no "show" exists, so an open may fail for that reason as well as for meeting the
      // link.
      std::filesystem::rename(root / "show", root / "held");
      std::filesystem::rename(root / "link", root / "show");
      std::this_thread::yield();
      std::filesystem::rename(root / "show", root / "link");
      std::filesystem::rename(root / "held", root / "show");
    }
  });
  int opened = 0;
  for (int i = 0; i < 5000; ++i) {
    auto fd = OpenBeneath(root.string(), (root / "show" / "a.mkv").string());
    // A refusal is a valid outcome here; only a file that was opened has to prove where it lies.
    if (!fd) continue;
    ++opened;
    const std::string at = openedPath(*fd);
    // Only the prefix is checked, since the folder may be called "held" by the time the kernel is
    // asked for the name. The slash keeps a sibling whose name merely starts like the root from
    // matching.
    ASSERT_TRUE(at.starts_with(root.string() + "/")) << "opened " << at;
  }
  // Ends the swapping loop and waits for it, so no rename is under way when the temporary folder
  // is removed.
  done = true;
  swapper.join();
  // Without at least one successful open the loop would have checked nothing.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace tivel::sys
