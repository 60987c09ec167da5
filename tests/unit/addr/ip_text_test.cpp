/*
 * Checks the written forms of an address: ip_text() without the zone, ip_zone_text() with it, and
 * endpoint_text() with a port as well. The addresses come from parse_ip_literal(), so a change to
 * the parser can fail these tests too. The first test mixes rejected literals with canonical
 * forms; the second is about which zero groups become "::" and when dots are used.
 */
#include "serving/addr/ip_text.h"

#include <gtest/gtest.h>

#include "serving/addr/ip_literal.h"

namespace serving::addr {
namespace {

TEST(IpEndpoint, LiteralsRoundTripWithZonesAndPorts) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.-4", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"::g", nullptr},
      {"::1.2.3.4:5", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"fe80::1%", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<IpAddress> a = parse_ip_literal(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.in;
    } else {
      // A literal that is wrongly turned away compares as "(rejected)", so the row fails with a
      // readable message and no empty optional is dereferenced.
      EXPECT_EQ(a ? ip_zone_text(*a) : "(rejected)", c.out) << c.in;
    }
  }
  // IPv6 goes in brackets to keep the port's colon apart from the address's own, and the zone
  // stays inside them.
  EXPECT_EQ(endpoint_text(*parse_ip_literal("127.0.0.1"), 53), "127.0.0.1:53");
  EXPECT_EQ(endpoint_text(*parse_ip_literal("::1"), 5353), "[::1]:5353");
  EXPECT_EQ(endpoint_text(*parse_ip_literal("fe80::1%2"), 53), "[fe80::1%2]:53");
}

TEST(IpText, CompressionRules) {
  // The parse result is dereferenced unchecked, so pass only literals that parse.
  auto text = [](const char* literal) { return ip_text(*parse_ip_literal(literal)); };
  // The longest run wins; on a tie the first.
  EXPECT_EQ(text("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(text("1:0:0:2:3:0:0:4"), "1::2:3:0:0:4");
  EXPECT_EQ(text("0:0:1:0:0:0:0:0"), "0:0:1::");
  // A lone zero group is written out, so four of them give no "::".
  EXPECT_EQ(text("0:1:0:1:0:1:0:1"), "0:1:0:1:0:1:0:1");
  EXPECT_EQ(text("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(text("0:0:0:0:0:ffff:7f00:1"), "::ffff:127.0.0.1");
  EXPECT_EQ(text("0:0:0:0:1:ffff:7f00:1"), "::1:ffff:7f00:1");
  EXPECT_EQ(text("10.0.0.255"), "10.0.0.255");
}

}  // namespace
}  // namespace serving::addr
