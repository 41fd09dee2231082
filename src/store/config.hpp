#pragma once
#include <string>

#include "util/error.hpp"

namespace tivel {

// What is fixed for the life of a service process: read from
// <data>/config.json at start, written by `init`, edited by hand.
struct Config {
  int Port = 0;
  std::string MediaRoot;
  bool SecureCookies = false;
  std::string PublicURL;
};

// Reads, decodes and validates <data>/config.json. A read error is returned
// unchanged ("open <path>: ..."); a bad port or media root gives
// "configuración inválida".
Result<Config> LoadConfig(const std::string& dataDir);
// Writes <data>/config.json in place, indented by two spaces, mode 0600 when
// created.
Result<> SaveConfig(const std::string& dataDir, const Config& config);

// Confines `path` (absolute, or relative to `root`) to the tree under `root`
// with every symbolic link resolved. Returns the resolved absolute path, the
// file-system error for a missing root or target, or "ruta fuera de medios".
// Stateless; any thread.
Result<std::string> SafePath(const std::string& root, const std::string& path);

}  // namespace tivel
