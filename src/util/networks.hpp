#pragma once
// Address ranges written as text ("127.0.0.0/8, ::1") and the client behind
// a chain of proxies that are in one of them. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tivel {

// One range: an IPv4 or IPv6 address and how many leading bits of it count.
// IPv4 addresses are held in their IPv4-mapped IPv6 form.
struct Network {
  std::array<std::uint8_t, 16> bytes{};
  int bits = 128;
};

// Parses a list of addresses and ranges ("a.b.c.d", "a.b.c.d/n", "x::y",
// "x::y/n") separated by commas and/or blanks; an empty list is valid.
// Fails with "red inválida: <item>" on the first item that is neither.
Result<std::vector<Network>> ParseNetworks(std::string_view text);

// Whether the address `address` (IPv4 or IPv6 text, brackets allowed) lies
// in one of `networks`; false for text that is no address.
bool InNetworks(const std::vector<Network>& networks, std::string_view address);

// The address of the client a request comes from. `peer` is the address
// the connection comes from; when it is one of `trusted`, the
// X-Forwarded-For value `forwardedFor` (the header's values joined by
// commas) is read from its right end, past every trusted proxy, to the
// first address that is not one. A header that cannot be read that far
// (garbage, or nothing but trusted proxies) leaves the last address read,
// or `peer`. A peer that is not trusted is the client, whatever it claims.
std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<Network>& trusted);

}  // namespace tivel
