/*
 * Checks the readers for directories, symbolic links and whole files against temporary files and a
 * live /proc entry, above all how they report a missing path: an empty list or nullopt.
 */
#include "sys/proc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tivel::sys {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(ProcReaders, ListSortedOrdersNamesAsTextAndFailsEmpty) {
  TempDir tmp;
  for (const char* name : {"999", "1000", "abc", "12"}) WriteFile(tmp / name, "x");
  // Text order puts "1000" before "999" because '1' sorts before '9'.
  EXPECT_EQ(ListSorted(tmp.path().string()), (std::vector<std::string>{"1000", "12", "999", "abc"}));
  EXPECT_TRUE(ListSorted((tmp / "missing").string()).empty());
}

TEST(ProcReaders, ReadLinkAndReadAllReportMissingFilesAsNullopt) {
  TempDir tmp;
  const std::string longTarget(600, 'a');  // longer than the first buffer
  std::filesystem::create_symlink(longTarget, tmp / "link");
  EXPECT_EQ(ReadLink((tmp / "link").string()), longTarget);
  EXPECT_EQ(ReadLink((tmp / "nolink").string()), std::nullopt);

  // The explicit length keeps the zero byte in the string; reading must not stop there.
  WriteFile(tmp / "f", std::string("a\0b", 3));
  EXPECT_EQ(ReadAll((tmp / "f").string()), std::string("a\0b", 3));
  EXPECT_EQ(ReadAll((tmp / "nofile").string()), std::nullopt);
  // A /proc pseudo-file reports size 0 but has content.
  auto cmdline = ReadAll("/proc/self/cmdline");
  ASSERT_TRUE(cmdline.has_value());
  EXPECT_FALSE(cmdline->empty());
}

}  // namespace
}  // namespace tivel::sys
