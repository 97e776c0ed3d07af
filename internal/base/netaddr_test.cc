/*
 * Checks network parsing with membership, and the per-client keys, through tables of literal
 * addresses. Each row runs under SCOPED_TRACE, so a failure names its input.
 */
#include "internal/base/netaddr.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(Netaddr, NetworksAndWhatTheyHold) {
  struct Case {
    const char* network;
    bool valid;
    const char* inside;
    const char* outside;
  };
  const Case kCases[] = {
      {"10.0.0.0/8", true, "10.255.1.2", "11.0.0.1"},
      {"10.0.0.1", true, "10.0.0.1", "10.0.0.2"},
      {"192.168.4.0/22", true, "192.168.7.255", "192.168.8.0"},
      {"0.0.0.0/0", true, "::ffff:8.8.8.8", "2001:db8::1"},
      {"10.0.0.0/8", true, "::ffff:10.1.2.3", "::ffff:11.1.2.3"},
      {"2001:db8::/32", true, "2001:db8:ffff::1", "2001:db9::1"},
      {"::1", true, "::1", "::2"},
      {"::/0", true, "1.2.3.4", ""},
      {"10.0.0.0/33", false, "", ""},
      {"2001:db8::/129", false, "", ""},
      {"10.0.0.0/-1", false, "", ""},
      {"10.0.0.0/+8", false, "", ""},
      {"10.0.0.0/", false, "", ""},
      {"10.0.0.0/8x", false, "", ""},
      {"example.com", false, "", ""},
      {"", false, "", ""},
      {"10.0.0.1:80", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.network);
    std::optional<IPNetwork> n = ParseNetwork(c.network);
    ASSERT_EQ(n.has_value(), c.valid);
    // Rows expected to be invalid end here; their empty address texts would give ParseIP nothing
    // to dereference.
    if (!n) continue;
    EXPECT_TRUE(n->Contains(*ParseIP(c.inside)));
    // ::/0 holds every address, so its row leaves the outside text empty.
    if (*c.outside != '\0') {
      EXPECT_FALSE(n->Contains(*ParseIP(c.outside)));
    }
  }
}

// The two 2001:db8:1:2 rows differ only in the lower 64 bits and share a key, while 1:3 gets
// another. A text that is no address comes back unchanged.
TEST(Netaddr, ClientKeysGroupAnIPv6ClientByItsSlash64) {
  struct Case {
    const char* host;
    const char* key;
  };
  const Case kCases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"10.0.100.255", "10.0.100.255"},
      {"2001:db8:1:2::a", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:3::a", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ClientKey(c.host), c.key);
  }
}

}  // namespace
}  // namespace zv
