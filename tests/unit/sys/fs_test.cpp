/*
 * Exercises path joining, directory creation, atomic file replacement, random bytes and file locks
 * against the real file system. Tests that touch the disk work below a TempDir of their own, act
 * through the sys functions, and then read contents, modes and directory entries back by other
 * means. Many failures are checked by their message, so the wording of those errors is part of
 * what is pinned here. Locks are released by scope, which makes the inner blocks of the lock tests
 * significant.
 */
#include "sys/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat is recorded as a test failure and yields 0, because the struct starts zeroed.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(JoinPathTest, PutsExactlyOneSlashBetween) {
  // Trailing slashes of the directory collapse into one, and an empty directory counts as the
  // root: "" + "b" gives "/b", not the relative "b".
  struct Case {
    std::string dir, name, want;
  } cases[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a///", "b", "/a/b"},
               {"/", "b", "/b"},    {"", "b", "/b"},      {"rel", "b.ts", "rel/b.ts"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(MakeDirsTest, CreatesMissingParentsPrivatelyAndLeavesExistingOnesAlone) {
  TempDir tmp;
  // The mode is then set by chmod, since the umask could narrow what create_directory gives. 0755
  // differs from the 0700 of new directories, so a changed mode on the existing one would show.
  std::filesystem::create_directory(tmp / "old");
  ::chmod((tmp / "old").c_str(), 0755);
  const auto deep = tmp / "old" / "a" / "b" / "c";
  // The trailing slash must not count as one more, empty component.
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
  // Both targets must name the component that is the file, not the path asked for: "file/below"
  // also fails with "mkdir .../file".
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
  // Bytes rather than vector<bool>, whose packed bits would make writes to neighbouring elements a
  // data race. Here each thread writes only its own element, and the values are read after the
  // joins.
  std::vector<char> ok(8, 0);
  // The threads race for the same three levels, so one that finds a level just made by another has
  // to carry on as if it had made it.
  for (std::size_t i = 0; i < ok.size(); ++i) threads.emplace_back([&, i] { ok[i] = MakeDirs(dir).has_value(); });
  for (auto& t : threads) t.join();
  for (char o : ok) EXPECT_TRUE(o);
}

TEST(WriteFileAtomicTest, ReplacesWholeWithTheGivenModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const auto path = tmp / "config.json";
  // The longer old text would leave a tail behind if the new content were written over it in
  // place.
  WriteFile(path, "old content that is longer than the new one");
  ASSERT_TRUE(WriteFileAtomic(path.string(), "new", 0600));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(WriteFileAtomicTest, FailureLeavesTheOldFileAndNoTemporaryFile) {
  TempDir tmp;
  // The target is a directory: the rename fails after the temporary file
  // was written.
  std::filesystem::create_directory(tmp / "taken");
  WriteFile(tmp / "taken" / "inside", "keep");
  auto r = WriteFileAtomic((tmp / "taken").string(), "data");
  ASSERT_FALSE(r);
  // The message names the temporary path, which is the target plus ".tmp-" and a further part, so
  // only the beginning is compared.
  EXPECT_TRUE(r.error().message.starts_with("rename " + (tmp / "taken").string() + ".tmp-")) << r.error().message;
  EXPECT_EQ(ReadFile(tmp / "taken" / "inside"), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);

  // Here the parent directory is missing, so there is no place for a temporary file either.
  auto missing = WriteFileAtomic((tmp / "no" / "such").string(), "data");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.ends_with("No such file or directory")) << missing.error().message;
}

TEST(RandomBytesTest, GivesTheAskedLengthAndDiffersBetweenCalls) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so this comparison does not
  // fail by accident.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

TEST(FileLockTest, OneHolderAtATimeAndFreedOnDestruction) {
  TempDir tmp;
  const std::string path = (tmp / "service.lock").string();
  {
    // Lives until the end of this block; the Take after the block succeeds only because this
    // holder is gone by then.
    auto first = FileLock::Take(path, "busy");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(modeOf(path), 0600u);
    // A second Take conflicts even inside one process. The caller's text comes first, then the
    // system's reason.
    auto second = FileLock::Take(path, "otra instancia está activa");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "otra instancia está activa: Resource temporarily unavailable");
  }
  EXPECT_TRUE(FileLock::Take(path, "busy")) << "the lock goes with its holder";
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never deleted";

  // A file that cannot be opened is told apart from a held lock: the "busy" text does not lead the
  // message.
  auto noDir = FileLock::Take((tmp / "no" / "lock").string(), "busy");
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message.starts_with("open ")) << noDir.error().message;
}

TEST(FileLockTest, SharedHoldersExcludeOnlyAnExclusiveOne) {
  TempDir tmp;
  const std::string path = (tmp / "restore.lock").string();
  using Mode = FileLock::Mode;
  {
    // Both holders stay alive to the end of the block, so the exclusive attempt meets two shared
    // locks.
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

}  // namespace
}  // namespace tivel::sys
