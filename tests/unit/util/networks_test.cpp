// Address ranges and the client named behind trusted proxies.
#include <gtest/gtest.h>

#include <string>

#include "util/networks.hpp"

namespace tivel {
namespace {

TEST(Networks, ParseAndMatch) {
  struct Case {
    std::string list;
    std::string address;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.0/8, ::1", "127.0.0.1", true},
      {"127.0.0.0/8, ::1", "127.255.3.4", true},
      {"127.0.0.0/8, ::1", "128.0.0.1", false},
      {"127.0.0.0/8, ::1", "::1", true},
      {"127.0.0.0/8, ::1", "[::1]", true},
      {"127.0.0.0/8, ::1", "::2", false},
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},  // the mapped form of a v4 address
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/0", "192.0.2.1", true},
      {"10.0.0.0/0", "::1", false},  // a v4 range holds no v6 address
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fec0::1", false},
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "not an address", false},
      {"127.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " ∋ " + c.address);
    auto parsed = ParseNetworks(c.list);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(InNetworks(*parsed, c.address), c.in);
  }
}

TEST(Networks, RefusesWhatIsNoRange) {
  struct Case {
    std::string list;
    std::string error;
  };
  const Case cases[] = {
      {"localhost", "red inválida: localhost"},
      {"127.0.0.1/33", "red inválida: 127.0.0.1/33"},
      {"::1/129", "red inválida: ::1/129"},
      {"10.0.0.0/", "red inválida: 10.0.0.0/"},
      {"10.0.0.0/8x", "red inválida: 10.0.0.0/8x"},
      {"10.0.0.0/-1", "red inválida: 10.0.0.0/-1"},
      {"127.0.0.1, 300.1.1.1", "red inválida: 300.1.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = ParseNetworks(c.list);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(Networks, ClientBehindTrustedProxies) {
  auto trusted = ParseNetworks("127.0.0.0/8, 10.0.0.0/8");
  ASSERT_TRUE(trusted);
  struct Case {
    std::string peer, forwarded, client;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"},
      // What a client sends comes first; the proxy appends the real one.
      {"127.0.0.1", "198.51.100.1, 203.0.113.9", "203.0.113.9"},
      // Proxies in a chain are passed over from the right.
      {"127.0.0.1", "203.0.113.9, 10.1.1.1", "203.0.113.9"},
      {"127.0.0.1", "203.0.113.9,10.1.1.1 ,  127.0.0.2", "203.0.113.9"},
      // Nothing but proxies: the first one named.
      {"127.0.0.1", "10.1.1.1", "10.1.1.1"},
      // Garbage stops the walk at the last address read.
      {"127.0.0.1", "203.0.113.9, garbage", "127.0.0.1"},
      {"127.0.0.1", "garbage, 10.2.2.2", "10.2.2.2"},
      // One spelling for one address.
      {"127.0.0.1", "2001:DB8:0:0::1", "2001:db8::1"},
      {"127.0.0.1", "[2001:db8::1]", "2001:db8::1"},
      // A peer that is no proxy is the client.
      {"192.0.2.7", "203.0.113.9", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " / " + c.forwarded);
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded, *trusted), c.client);
  }
}

}  // namespace
}  // namespace tivel
