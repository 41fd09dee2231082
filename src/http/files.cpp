#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "http/files.hpp"

namespace tivel::http {

void notFound(Response& res) {
  res.SetStatus(404);
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.Body().clear();
  res.Write("404 page not found\n");
}

std::string HTTPDate(std::time_t t) {
  // Every answer carries the time of day, and many the same file time:
  // each thread keeps its last few, which spares the C library's time
  // conversion and the lock it takes.
  struct Known {
    std::time_t t = -1;
    std::string text;
  };
  thread_local Known known[4];
  thread_local unsigned next = 0;
  for (const auto& k : known)
    if (k.t == t && !k.text.empty()) return k.text;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  Known& slot = known[next++ % std::size(known)];
  slot.t = t;
  slot.text = buf;
  return slot.text;
}

// Each form is tried with a fresh `tm`, since a failed strptime may leave some fields set. A match
// must reach the end of the text, and timegm reads the fields as UTC whatever the local zone.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  static constexpr const char* kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* f : kFormats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Ranges keep the header's order and are neither sorted nor merged: with size 1000,
// "bytes=0-99,900-" gives {0,100} and {900,100}. One malformed element discards the whole header,
// even after good ones.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> out;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  bool anyOverlap = false;
  bool anySpec = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
    // wrap.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  while (true) {
    auto comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    // Empty list elements, as in "bytes=,0-1", are skipped.
    if (!spec.empty()) {
      anySpec = true;
      auto dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = trim(spec.substr(0, dash));
      std::string_view last = trim(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // Suffix range: the last N bytes.
        auto n = number(last);
        if (!n) return std::nullopt;
        // With size 1000, "-300" gives start 700, and "-1500" is cut to the whole file. "-0" is
        // well formed but adds no range.
        std::uint64_t len = std::min(*n, size);
        if (*n != 0 && size > 0) {
          r.start = size - len;
          r.length = len;
          out.push_back(r);
          anyOverlap = true;
        }
      } else {
        auto start = number(first);
        if (!start) return std::nullopt;
        std::uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          auto e = number(last);
          // The order is checked before the end is clamped, so "5-3" is malformed, while
          // "900-5000" of 1000 bytes becomes 900-999.
          if (!e || *e < *start) return std::nullopt;
          end = std::min(*e, end);
        }
        if (*start < size) {
          r.start = *start;
          r.length = end - *start + 1;
          out.push_back(r);
          anyOverlap = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!anySpec) return std::nullopt;  // "bytes=" names no range at all
  if (!anyOverlap) return std::vector<ByteRange>{};  // unsatisfiable
  return out;
}

namespace {

// The static-file answer for a body of `size` bytes last modified at
// `mtime`, up to what to send: nullopt when the answer is complete without
// a body of the file's (304, 416), else the bytes to send, with status and
// headers set (206 and Content-Range for a single range).
std::optional<ByteRange> staticAnswer(const Request& req, Response& res, std::uint64_t size, std::time_t mtime) {
  res.Set("Last-Modified", HTTPDate(mtime));
  res.Set("Accept-Ranges", "bytes");

  const bool getOrHead = req.Method() == "GET" || req.Method() == "HEAD";
  if (getOrHead && req.HasHeader("If-Modified-Since") && !req.HasHeader("If-None-Match")) {
    if (auto ims = ParseHTTPDate(req.Header("If-Modified-Since")); ims && mtime <= *ims) {
      res.Del("Content-Type");
      res.Del("Content-Length");
      res.SetStatus(304);
      return std::nullopt;
    }
  }

  std::string_view range = req.Header("Range");
  if (!range.empty() && getOrHead && req.HasHeader("If-Range")) {
    // Only a date that matches the file's time keeps the range.
    auto when = ParseHTTPDate(req.Header("If-Range"));
    if (!when || *when != mtime) range = {};
  }
  // A Range that does not parse, or of another unit, is ignored: the whole
  // file, as HTTP asks. One that parses but lies past the end is refused.
  if (auto ranges = range.empty() || !getOrHead ? std::nullopt : ParseRanges(range, size)) {
    if (ranges->empty()) {
      res.Set("Content-Range", "bytes */" + std::to_string(size));
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.Set("X-Content-Type-Options", "nosniff");
      res.SetStatus(416);
      res.Write("invalid range: failed to overlap\n");
      return std::nullopt;
    }
    if (ranges->size() == 1) {
      const auto& r = ranges->front();
      res.Set("Content-Range",
              "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
      res.SetStatus(206);
      return r;
    }
    // Several ranges: answered with the whole file, which HTTP allows.
  }
  return ByteRange{0, size};
}

}  // namespace

void serveFD(const Request& req, Response& res, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    notFound(res);
    return;
  }
  const auto send = staticAnswer(req, res, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
  if (!send) {
    ::close(fd);
    return;
  }
  res.SetFile(fd, send->start, send->length);
}

void serveBytes(const Request& req, Response& res, std::shared_ptr<const std::string> body, std::time_t mtime) {
  const auto send = staticAnswer(req, res, body->size(), mtime);
  if (!send) return;
  if (send->start == 0 && send->length == body->size())
    res.Share(std::move(body));
  else
    res.Write(std::string_view(*body).substr(send->start, send->length));
}

void serveFile(const Request& req, Response& res, const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; serveFD then rejects it as
  // not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    notFound(res);
    return;
  }
  serveFD(req, res, fd);
}

}  // namespace tivel::http
