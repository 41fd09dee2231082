#pragma once
#include <string>
#include <vector>

namespace tivel::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (no shell) with `input` on its standard input, waits for it and
// returns its exit status and output. Meant for short-lived commands.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace tivel::testing
