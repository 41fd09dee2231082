#pragma once
// The static-file answers: files sent with sendfile, HTTP dates, byte ranges
// and the plain not-found answer.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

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

// Plain-text not-found answer: 404 "404 page not found\n".
void notFound(Response& res);

// Serves the open file `fd` (taken over) with the standard static-file
// answer: Last-Modified from its modification time, 304 for a matching
// If-Modified-Since, single byte ranges with 206 (416 when unsatisfiable),
// Accept-Ranges "bytes". Content-Type is left as the caller set it.
void serveFD(const Request& req, Response& res, int fd);
// Serves `body` from memory exactly as serveFD serves a file of those bytes
// last modified at `mtime`; the whole of it is shared, not copied.
void serveBytes(const Request& req, Response& res, std::shared_ptr<const std::string> body, std::time_t mtime);
// Opens `path` read-only and serves it as above; 404 plain text when it
// cannot be opened or is not a regular file. The caller has already confined
// `path` to the directory it serves.
void serveFile(const Request& req, Response& res, const std::string& path);

}  // namespace tivel::http
