/*
 * Checks that the log returns the last 8192 bytes written while Write reports the full length it
 * was given. Expected text grows beside the log as a plain string and is cut to its tail. One test
 * reads while a second thread writes.
 */
#include "engine/bounded_log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tivel {
namespace {

// Since 23 does not divide 8192, a tail shifted by a few bytes differs from the expected one.
std::string pattern(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + offset) % 23);
  return s;
}

TEST(BoundedLog, KeepsTheLastBytesEverWritten) {
  boundedLog log;
  EXPECT_EQ(log.Write(""), 0u);
  EXPECT_EQ(log.String(), "");

  const std::string all = pattern(10000) + pattern(100, 10000);
  EXPECT_EQ(log.Write(std::string_view(all).substr(0, 10000)), 10000u);
  EXPECT_EQ(log.String(), all.substr(10000 - 8192, 8192));
  EXPECT_EQ(log.Write(std::string_view(all).substr(10000)), 100u);
  EXPECT_EQ(log.String(), all.substr(all.size() - 8192));
  EXPECT_EQ(log.Write(""), 0u);
  EXPECT_EQ(log.String(), all.substr(all.size() - 8192));
}

TEST(BoundedLog, SmallWritesAccumulateUntilTheLimit) {
  boundedLog log;
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    const std::string chunk = pattern(13, static_cast<size_t>(i));
    log.Write(chunk);
    all += chunk;
    ASSERT_EQ(log.String(), all.substr(all.size() > 8192 ? all.size() - 8192 : 0)) << i;
  }
}

TEST(BoundedLog, ReadersSeeWholeWritesWhileAWriterRuns) {
  boundedLog log;
  // Declared after the log, so the jthread joins before the log is destroyed, also when an
  // assertion leaves early.
  std::jthread writer([&] {
    for (int i = 0; i < 20000; ++i) log.Write("0123456789");
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string s = log.String();
    ASSERT_LE(s.size(), 8192u);
    // Whole writes only: the content is always a run of "0123456789" that
    // starts where a write started, unless the front was cut by the limit.
    if (s.size() < 8192) {
      ASSERT_EQ(s.size() % 10, 0u);
    }
  }
}

}  // namespace
}  // namespace tivel
