/*
 * Splits a request into path, query, headers and body, answers lookups on them, and collects the
 * headers and body of the answer. Query parameters and cookies are parsed afresh from the raw text
 * at every lookup. Header names compare without regard to ASCII case on both sides. An answer
 * holds its body in one of three forms, own bytes, a shared string or a file range, and choosing
 * one drops the others.
 */
#include <unistd.h>

#include <algorithm>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/url.hpp"

namespace tivel::http {

namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Request Request::Make(std::string method, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers, std::string remote) {
  Request r;
  r.method_ = std::move(method);
  auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  r.rawPath_ = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery_ = target.substr(q + 1);
  // A path that cannot be unescaped is kept in its raw form instead of being refused here.
  r.path_ = PathUnescape(r.rawPath_).value_or(r.rawPath_);
  r.headers_ = std::move(headers);
  r.ownBody_ = std::move(body);
  r.body_ = r.ownBody_;
  r.remote_ = std::move(remote);
  return r;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

// The first pair whose key matches and whose value decodes wins; one with an undecodable value is
// passed over for a later one. For "a&b=1", a gives an empty string, b gives "1" and c gives
// nullopt.
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string{};
    auto value = QueryUnescape(pair.substr(eq + 1));
    if (value) return *value;
  }
  return std::nullopt;
}

// The first match wins. An absent header and an empty one both give an empty view; HasHeader tells
// them apart.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::ranges::any_of(headers_, [&](const auto& h) { return equalFold(h.first, name); });
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (!equalFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimBlank(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trimBlank(part.substr(0, eq)) != name) continue;
      std::string_view value = trimBlank(part.substr(eq + 1));
      // The size check keeps a lone quote, which is both front and back, from being stripped as a
      // pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::RemoteHost() const {
  std::string_view r = remote_;
  auto colon = r.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = r.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  if (host.find(':') != std::string_view::npos) return {};  // bare IPv6 without brackets: not splittable
  return std::string(host);
}

// Overwrites the first match in place, keeping its position and stored spelling, then erases later
// duplicates, so one value remains. Add keeps duplicates.
void Response::Set(std::string_view name, std::string_view value) {
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (equalFold(it->first, name)) {
      it->second = std::string(value);
      headers_.erase(std::remove_if(std::next(it), headers_.end(), [&](const auto& h) { return equalFold(h.first, name); }),
                     headers_.end());
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void Response::Add(std::string_view name, std::string_view value) { headers_.emplace_back(std::string(name), std::string(value)); }

void Response::Del(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return equalFold(h.first, name); });
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (equalFold(k, name)) return v;
  return {};
}

// Successive writes accumulate; after Share or SetFile they start from an empty body.
void Response::Write(std::string_view bytes) {
  file_.reset();
  shared_.reset();
  body_.append(bytes);
}

void Response::Share(std::shared_ptr<const std::string> body) {
  body_.clear();
  file_.reset();
  shared_ = std::move(body);
}

// Takes ownership of fd, so the caller must not close it.
void Response::SetFile(int fd, std::uint64_t offset, std::uint64_t length) {
  body_.clear();
  shared_.reset();
  file_ = FileBody{sys::UniqueFd(fd), offset, length};
}

// The exchange leaves file_ empty, so a second call gives nullopt; a plain move would leave it
// engaged with a moved-from descriptor.
std::optional<FileBody> Response::TakeFile() {
  return std::exchange(file_, std::nullopt);
}

}  // namespace tivel::http
