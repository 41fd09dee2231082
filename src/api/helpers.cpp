/*
 * Common steps of the API handlers: writing JSON answers, parsing and binding request bodies, and
 * deriving ids, media durations and the base address from a request and the settings. Both fail
 * overloads end in the one that takes a status, which replaces the body written so far. decode
 * reports its own failures that way, so a handler that gets false has only to return.
 */
#include <charconv>
#include <limits>

#include "api/api.hpp"
#include "engine/probe.hpp"
#include "sys/fs.hpp"

namespace tivel::http {

void jsonOut(Response& res, const json::Value& value) {
  res.Set("Content-Type", "application/json");
  res.Write(json::Write(value));
  res.Write("\n");
}

void fail(Response& res, int status, std::string_view message) {
  res.Set("Content-Type", "application/json");
  res.SetStatus(status);
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  res.Body().clear();
  res.Write(json::Write(v));
  res.Write("\n");
}

int StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Invalid: return 400;
    case ErrorKind::Unavailable: return 503;
    case ErrorKind::Internal: return 500;
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind is not handled.
  return 500;
}

void fail(Response& res, const Error& error) { fail(res, StatusOf(error.kind), error.message); }

void bodyTooLarge(Response& res) {
  fail(res, 400, "JSON inválido: http: request body too large");
  res.CloseConnection();
}

bool decode(Response& res, const Request& req, const std::function<Result<>(const nlohmann::json&)>& bind) {
  std::string detail;
  if (req.BodyTooLarge() || req.Body().size() > kMaxJSONBody) {
    bodyTooLarge(res);
    return false;
  } else {
    auto value = json::ParseFirst(req.Body());
    if (!value) {
      detail = value.error().message;
    } else if (auto bound = bind(*value); !bound) {
      detail = bound.error().message;
    } else {
      return true;
    }
  }
  fail(res, 400, "JSON inválido: " + detail);
  return false;
}

bool decode(Response& res, const Request& req, const std::vector<json::Field>& fields) {
  return decode(res, req, [&](const nlohmann::json& v) { return json::Bind(v, fields, true); });
}

std::int64_t ParseID(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // Accumulate as a negative number so that the minimum fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests whether acc * 10 - d would pass the minimum, without overflowing. With acc at
    // -922337203685477580, d = 8 gives the same bound and lands exactly on kMin, while d = 9 gives
    // a bound ending in 579 and saturates.
    if (acc < (kMin + d) / 10) {
      acc = kMin;
      break;
    }
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  // kMin has no positive counterpart, so 9223372036854775808 and anything larger become the
  // maximum instead of overflowing in the negation.
  if (acc == kMin) return std::numeric_limits<std::int64_t>::max();
  return -acc;
}

std::int64_t idOf(const Request& req) { return ParseID(req.Param("id")); }

Result<double> ProbeMedia(const Server& s, std::stop_token stop, const std::string& path) {
  auto media = sys::OpenBeneath(s.config.MediaRoot, path);
  if (!media) return std::unexpected(media.error());
  // `media` stays open until Probe returns, which keeps the descriptor behind the handed path
  // valid throughout the probe.
  return Probe(std::move(stop), sys::HandedPath(media->Get()));
}

std::string base(const Server& s, const Request& req) {
  std::string url = s.config.PublicURL;
  if (!url.empty()) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  return "http://" + std::string(req.Header("Host"));
}

}  // namespace tivel::http
