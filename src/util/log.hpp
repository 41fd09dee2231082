#pragma once
// The service's log: one line at a time on standard error, which the
// service manager keeps (the journal under systemd).
#include <string_view>

namespace tivel {

// Writes one line to standard error prefixed with the local date and time
// ("2025/03/01 19:04:05 message"). Any thread.
void LogLine(std::string_view message);

}  // namespace tivel
