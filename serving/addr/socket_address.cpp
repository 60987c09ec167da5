/*
 * Builds the kernel's form of an IP address and port. The family decides the layout and the stored
 * length, and the port goes in network byte order. For IPv6 the zone is resolved on each call, so
 * the result follows the interfaces present at that moment.
 */
#include "serving/addr/socket_address.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace serving::addr {
namespace {

bool has_link_scope(const IpAddress& ip) {
  if (!ip.v6) return false;
  const std::uint8_t first = ip.bytes[0];
  const std::uint8_t second = ip.bytes[1];
  if (first == 0xFE && (second & 0xC0) == 0x80) return true;  // fe80::/10
  const int multicast_scope = second & 0x0F;
  return first == 0xFF && (multicast_scope == 1 || multicast_scope == 2);
}

}  // namespace

std::uint32_t scope_id(const IpAddress& ip) {
  if (ip.zone.empty() || !has_link_scope(ip)) return 0;
  // Names are tried first, so an interface whose name is all digits wins over the index with those
  // digits.
  if (unsigned index = if_nametoindex(ip.zone.c_str()); index != 0) return index;
  std::uint32_t value = 0;
  for (char c : ip.zone) {
    if (c < '0' || c > '9') return 0;
    // Checked before multiplying, so value cannot wrap: 429496728 may take one more digit, while
    // 429496729 may not, so 4294967290 already counts as none.
    if (value > (0xFFFFFFFFu - 9) / 10) return 0;  // too large to be an index
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

SocketAddress socket_address(const IpAddress& ip, int port) {
  SocketAddress out;
  if (!ip.v6) {
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&v4.sin_addr, ip.bytes.data(), 4);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    return out;
  }
  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&v6.sin6_addr, ip.bytes.data(), 16);
  v6.sin6_scope_id = scope_id(ip);
  std::memcpy(&out.storage, &v6, sizeof v6);
  out.length = sizeof v6;
  return out;
}

}  // namespace serving::addr
