/*
 * Runs each one-shot command as a short chain of calls in which the first failure ends the command
 * and goes back to the caller as its error. Standard output gets nothing but the final result, so
 * a script can read it directly.
 */
#include "backup/commands.hpp"

#include <cstdio>
#include <filesystem>

#include "backup/backups.hpp"
#include "backup/files.hpp"
#include "backup/importer.hpp"
#include "backup/restore.hpp"
#include "store/config.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace tivel {

namespace {

// The flush belongs to the check: text still in the stdio buffer has not met a full disk or closed
// pipe yet.
Result<> Print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Fail("write /dev/stdout: error de escritura");
  }
  return {};
}

}  // namespace

Result<> RunBackupCommand(Store& store) {
  Backups backups(store);
  auto name = backups.Create();
  if (!name) return std::unexpected(name.error());
  const std::string dir = backup_detail::EffectiveBackupDir(store.GetSettings(), store.Data());
  std::string path = std::filesystem::path(backup_detail::JoinPath(dir, *name)).lexically_normal().string();
  return Print(path + "\n");
}

Result<> RunRestoreCommand(const std::string& dataDir, const std::string& archive) {
  return Restore(dataDir, archive);
}

Result<> RunImportCommand(Store& store, const std::string& dataDir, const std::string& source, bool confirm) {
  auto config = LoadConfig(dataDir);
  if (!config) return std::unexpected(config.error());
  auto preview = ReadImport(source, config->MediaRoot);
  if (!preview) return std::unexpected(preview.error());
  // The source is read again in both modes, so confirming applies its present content, not an
  // earlier preview.
  if (confirm) {
    auto ids = ApplyImportChannels(store, *preview);
    if (!ids) return std::unexpected(ids.error());
    return {};
  }
  return Print(json::Write(ToJson(*preview)) + "\n");
}

}  // namespace tivel
