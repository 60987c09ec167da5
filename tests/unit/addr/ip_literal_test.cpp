/*
 * Checks which texts parse_ip_literal() takes as an IPv4 or IPv6 address and which it answers with
 * an empty optional. IPv4 results are compared with addresses built by v4(). IPv6 results go back
 * through ip_text(), so a failing row there may come from the formatter as well as the parser.
 */
#include "serving/addr/ip_literal.h"

#include <gtest/gtest.h>

#include <string>

#include "serving/addr/ip_text.h"

namespace serving::addr {
namespace {

// The octets fill the first four bytes in the order they are written; the rest of the address
// keeps its defaults.
IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

TEST(IpLiteral, Ipv4) {
  EXPECT_EQ(parse_ip_literal("127.0.0.1"), v4(127, 0, 0, 1));
  EXPECT_EQ(parse_ip_literal("0.0.0.0"), v4(0, 0, 0, 0));
  EXPECT_EQ(parse_ip_literal("255.255.255.255"), v4(255, 255, 255, 255));
  EXPECT_EQ(parse_ip_literal("192.0.2.10"), v4(192, 0, 2, 10));
}

TEST(IpLiteral, Ipv6) {
  struct Row {
    const char* text;
    const char* canonical;
    const char* zone;
  };
  const Row rows[] = {
      {"::", "::", ""},
      {"::1", "::1", ""},
      {"1::", "1::", ""},
      {"0:0:0:0:0:0:0:1", "::1", ""},
      {"FE80::1", "fe80::1", ""},
      {"fe80::1%eth0", "fe80::1", "eth0"},
      {"fe80::1%2", "fe80::1", "2"},
      {"fe80::1%a%b", "fe80::1", "a%b"},
      {"2001:db8::8:800:200c:417a", "2001:db8::8:800:200c:417a", ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", ""},
      {"1:2:3:4:5:6::8", "1:2:3:4:5:6:0:8", ""},  // one zero group is not shortened
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", ""},
      {"::FFFF:127.0.0.1", "::ffff:127.0.0.1", ""},
      {"::1.2.3.4", "::102:304", ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", ""},
      {"0001:0002::000a", "1:2::a", ""},
  };
  for (const Row& row : rows) {
    std::optional<IpAddress> ip = parse_ip_literal(row.text);
    ASSERT_TRUE(ip.has_value()) << row.text;
    EXPECT_TRUE(ip->v6) << row.text;
    EXPECT_EQ(ip_text(*ip), row.canonical) << row.text;
    EXPECT_EQ(ip->zone, row.zone) << row.text;
  }
}

TEST(IpLiteral, NotLiterals) {
  const std::string rejected[] = {
      "",
      "localhost",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.04",  // leading zeros are ambiguous
      "01.2.3.4",
      "1.2.3.4%eth0",
      "1..2.3",
      "1.2.3.",
      ".1.2.3",
      "1.2.3.4 ",
      "1234.1.1.1",
      ":",
      ":::",
      "1:::2",
      "::1::",
      "1::2::3",
      ":1",
      "1:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "g::1",
      "fe80::1%",  // an empty zone
      "::ffff:1.2.3",
      "::ffff:1.2.3.256",
      "1:2:3:4:5:1.2.3.4",  // the dotted tail must end the 128 bits
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4:5",
      "[::1]",
      std::string("::1\0", 4),
      std::string(300, 'a'),
      std::string(300, ':'),
  };
  for (const std::string& text : rejected) {
    EXPECT_FALSE(parse_ip_literal(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace serving::addr
