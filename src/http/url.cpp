/*
 * Decodes and encodes percent escapes and brings paths to a canonical form. Both decoders share
 * unescape and differ in how they treat '+'. CleanPath does not decode, so to it "%2e%2e" is an
 * ordinary segment: a path has to be unescaped before it is cleaned.
 */
#include "http/url.hpp"

#include <vector>

namespace tivel::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "a%4" is refused, while "%41" gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte is not looked at again, so "%2541" becomes "%41" and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 is a valid index for bytes above 127: "é" in UTF-8 becomes "%C3%A9".
  // '%' is not in the kept set and becomes "%25", which lets PathUnescape restore the input.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // `<=` admits the empty segment after a trailing slash, where find and substr at the end are
  // still valid.
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    std::string_view seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      // At the root ".." has nothing to remove: "/../a" gives "/a". "/a/./b//../c/" drops b and
      // gives "/a/c/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // A trailing slash survives: "/api/" stays a directory path.
  if (p.back() == '/') out.push_back('/');
  return out;
}

}  // namespace tivel::http
