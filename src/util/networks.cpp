/*
 * Reduces every address to 16 bytes, so that IPv4 and IPv6 go through one prefix comparison.
 * ParseNetworks builds the ranges that InNetworks then tests in order, parsing the address text
 * afresh on each call. ClientAddress relies on InNetworks for the peer and for each forwarded
 * entry it reads. No state is kept between calls.
 */
#include "util/networks.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace tivel {

namespace {

// The address as 16 bytes, IPv4 in its mapped form; nullopt when `text`
// is not an address.
std::optional<std::array<std::uint8_t, 16>> addressBytes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // 45 characters is the longest IPv6 text, INET6_ADDRSTRLEN less its terminator.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

bool contains(const Network& n, const std::array<std::uint8_t, 16>& a) {
  int bits = n.bits;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 108 bits, 13 bytes compare whole and the last 4 bits use mask 0xF0. With 0 bits the
    // loop never runs and every address matches, IPv4 included.
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (n.bytes[i] & mask)) return false;
  }
  return true;
}

// The address in one spelling whatever way it was written.
std::string canonical(const std::array<std::uint8_t, 16>& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isV4Mapped(b)) {
    ::inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<Network>> ParseNetworks(std::string_view text) {
  std::vector<Network> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of(", \t", i);
    const std::string_view item = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    // Adjacent separators, as in ", ", leave empty items between them.
    if (item.empty()) continue;
    const std::size_t slash = item.find('/');
    auto bytes = addressBytes(item.substr(0, slash));
    if (!bytes) return Fail("red inválida: " + std::string(item));
    Network n;
    n.bytes = *bytes;
    const bool v4 = isV4Mapped(*bytes) && item.find(':') == std::string_view::npos;
    n.bits = 128;
    if (slash != std::string_view::npos) {
      const std::string_view len = item.substr(slash + 1);
      int bits = -1;
      const auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
      // from_chars accepts a minus sign and stops at the first non-digit, so both the sign and
      // leftover text such as "8x" are refused here.
      if (ec != std::errc{} || p != len.data() + len.size() || bits < 0 || bits > (v4 ? 32 : 128))
        return Fail("red inválida: " + std::string(item));
      n.bits = v4 ? 96 + bits : bits;
    }
    out.push_back(n);
  }
  return out;
}

bool InNetworks(const std::vector<Network>& networks, std::string_view address) {
  const auto bytes = addressBytes(trimBlanks(address));
  if (!bytes) return false;
  for (const auto& n : networks)
    if (contains(n, *bytes)) return true;
  return false;
}

std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<Network>& trusted) {
  std::string client(peer);
  if (!InNetworks(trusted, peer)) return client;
  std::string_view rest = forwardedFor;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view item = trimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    auto bytes = addressBytes(item);
    // An empty entry, such as one after a trailing comma, also ends the walk.
    if (!bytes) break;
    // Set before the trust test, so a chain of only trusted proxies yields its leftmost entry.
    client = canonical(*bytes);
    if (!InNetworks(trusted, item)) break;
  }
  return client;
}

}  // namespace tivel
