#pragma once
// Bodies of the one-shot `backup`, `restore` and `import` commands. The
// command line takes the instance lock and opens the store as each needs,
// then calls these; their errors are logged there with exit status 1.
#include <string>

#include "util/error.hpp"

namespace tivel {

class Store;

// Makes one archive now (beside a running service if need be) and prints
// its full path and a newline on standard output.
Result<> RunBackupCommand(Store& store);

// Restores `dataDir` from the archive at `archive`; prints nothing.
Result<> RunRestoreCommand(const std::string& dataDir, const std::string& archive);

// Reads the foreign database `source` against the configured media root.
// Without `confirm` prints the preview as one compact JSON document and a
// newline; with it applies the import (channels stay stopped) and prints
// nothing.
Result<> RunImportCommand(Store& store, const std::string& dataDir, const std::string& source, bool confirm);

}  // namespace tivel
