/*
 * Builds the stamped line whole and writes it with one fwrite, so lines from different threads
 * stay unmixed.
 */
#include "util/log.hpp"

#include <cstdio>
#include <string>

#include "util/time.hpp"

namespace tivel {

void LogLine(std::string_view message) {
  std::string line = LogStamp(Clock::now());
  line += ' ';
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tivel
