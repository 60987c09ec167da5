/*
 * Checks how a parsed IP address and a port become a socket address: the family, the length, the
 * port and address bytes in network order, and the IPv6 scope id. Each test sends a text literal
 * through the parser into socket_address, then copies the stored bytes into a typed sockaddr to
 * read its fields.
 */
#include "serving/addr/socket_address.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

#include "serving/addr/ip_literal.h"

namespace serving::addr {
namespace {

// A literal that does not parse fails the test without stopping it: the caller goes on with a
// default IpAddress.
IpAddress literal(const char* text) {
  std::optional<IpAddress> ip = parse_ip_literal(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IpAddress{});
}

TEST(SocketAddress, FamilyPortAndAddress) {
  const SocketAddress v4 = socket_address(literal("192.0.2.1"), 8080);
  ASSERT_EQ(v4.family(), AF_INET);
  ASSERT_EQ(v4.length, static_cast<socklen_t>(sizeof(sockaddr_in)));
  sockaddr_in in{};
  std::memcpy(&in, &v4.storage, sizeof in);
  EXPECT_EQ(ntohs(in.sin_port), 8080);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0xC0000201u);

  const IpAddress ip6 = literal("2001:db8::1");
  const SocketAddress v6 = socket_address(ip6, 65535);
  ASSERT_EQ(v6.family(), AF_INET6);
  ASSERT_EQ(v6.length, static_cast<socklen_t>(sizeof(sockaddr_in6)));
  sockaddr_in6 in6{};
  std::memcpy(&in6, &v6.storage, sizeof in6);
  EXPECT_EQ(ntohs(in6.sin6_port), 65535);
  EXPECT_EQ(std::memcmp(&in6.sin6_addr, ip6.bytes.data(), 16), 0);
  EXPECT_EQ(in6.sin6_scope_id, 0u);
}

TEST(SocketAddress, ZoneCountsOnlyWhereTheAddressHasALinkScope) {
  // An unknown name gives 0, which is also the scope expected where a zone is ignored, so with 0
  // the lo rows could not tell the two apart.
  const std::uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u) << "no loopback interface";
  struct Row {
    const char* literal;
    std::uint32_t scope;
  };
  // febf is the last prefix in fe80::/10, and 99999999999 does not fit in 32 bits.
  const Row rows[] = {
      // Link-local unicast and interface- or link-local multicast: the zone
      // is an interface name, else a decimal index, else nothing.
      {"fe80::1%lo", lo},
      {"febf::1%lo", lo},
      {"ff02::1%lo", lo},
      {"ff01::1%lo", lo},
      {"ff12::1%lo", lo},
      {"fe80::1%7", 7},
      {"fe80::1%007", 7},
      {"fe80::1%nosuch", 0},
      {"fe80::1%7x", 0},
      {"fe80::1%99999999999", 0},
      {"fe80::1", 0},
      // Every other address: the zone is not used, known or not.
      {"fec0::1%lo", 0},
      {"ff05::1%lo", 0},
      {"2001:db8::1%lo", 0},
      {"::1%lo", 0},
      {"::1%7", 0},
      {"::%lo", 0},
      {"::ffff:127.0.0.1%lo", 0},
  };
  for (const Row& row : rows) {
    const SocketAddress address = socket_address(literal(row.literal), 80);
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.storage, sizeof in6);
    EXPECT_EQ(in6.sin6_scope_id, row.scope) << row.literal;
  }
}

}  // namespace
}  // namespace serving::addr
