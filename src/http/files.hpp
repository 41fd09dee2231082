#pragma once
// HTTP dates and byte ranges for the static-file answers.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivel::http {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::time_t t);
// Parses the three HTTP date forms; nullopt when none fits.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
// Parses a Range header against a file of `size` bytes: nullopt when it is
// malformed or of another unit than bytes (numbers of more than 19 digits
// included), which the caller then ignores; an empty list when no range
// overlaps the file (416).
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, std::uint64_t size);

}  // namespace tivel::http
