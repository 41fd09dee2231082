#pragma once
// The outbound HTTP client used for TMDB. Kept free of libcurl types so that
// callers do not pull its headers in.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tivel::tmdb {

struct GetOptions {
  std::vector<std::string> headers;       // "Name: value" lines
  std::size_t maxBody = 0;                // the body is read up to maxBody + 1 bytes
  std::chrono::milliseconds timeout{15000};  // connection, headers and body together
};

struct HttpAnswer {
  long status = 0;
  std::string body;       // only read for status 200
  bool oversize = false;  // a 200 body longer than maxBody (reading stopped there)
  bool readError = false; // a 200 whose body could not be read to its end
};

// One GET request over HTTP or HTTPS (certificates verified). Redirects are
// not followed: a 3xx is the final answer. The body of an answer other than
// 200 is not read. Fails ("no answer") on name resolution, connection, TLS
// and time-limit errors, and with "context canceled" as soon as `stop` is
// requested. Blocks the calling thread; any thread.
Result<HttpAnswer> HttpGet(const std::string& url, const GetOptions& options, std::stop_token stop);

}  // namespace tivel::tmdb
