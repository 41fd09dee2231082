#pragma once
// A data directory with an open store and a config.json, plus helpers to
// fill it and to fingerprint it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tivel::testing {

// Every file below `root` (relative path → content; directories as
// "<path>/" → ""), to compare a tree before and after an operation.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// Runs `sql` on the database file `db` over a fresh connection; throws on
// error.
void ExecSql(const std::filesystem::path& db, const std::string& sql);
// The first column of the first row of `sql` as text ("" when no row).
std::string QueryText(const std::filesystem::path& db, const std::string& sql);

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Closes and reopens the store of `data_`.
  void Reopen();
  void CloseStore();
  // Adds a channel with `videos` video rows; returns its id.
  std::int64_t AddChannel(const std::string& name, int videos = 1);
  std::int64_t Count(const std::string& table);

  TempDir tmp_;
  std::string data_;
  std::string media_;
  std::unique_ptr<Store> store_;
};

}  // namespace tivel::testing
