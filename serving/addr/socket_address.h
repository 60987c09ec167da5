#pragma once
// The socket address (sockaddr_in or sockaddr_in6) that bind(2) and
// connect(2) take for an IP address and a port, and the one rule by which
// an IPv6 zone becomes a scope id.
//
// The zone rule: a zone counts only on an address whose scope is one link
// or one interface, which the kernel can use only with a scope id:
// link-local unicast (fe80::/10) and interface-local or link-local
// multicast (ffx1::/16, ffx2::/16). There the zone names an interface
// ("eth0") or, when no interface has that name, is its index in decimal (a
// number too large to be an index counts as none). A zone that is neither
// gives scope id 0, and the kernel then refuses the address at bind or
// connect ("invalid argument"), which the caller reports like any other
// failure of that call. On every other address the scope id is 0 whatever
// the zone: the kernel has no use for one there, so a zone, known or not,
// neither fails such an address nor changes where it leads. The zone text
// itself stays in the IpAddress for the texts that show it.

#include <sys/socket.h>

#include <cstdint>

#include "serving/addr/ip_address.h"

namespace serving::addr {

struct SocketAddress {
  sockaddr_storage storage = {};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// The socket address for ip (IPv4 or IPv6, the scope id by the zone rule)
// and port (0..65535). Looks an interface name up when the zone counts.
SocketAddress socket_address(const IpAddress& ip, int port);

// The scope id that the zone rule gives ip.
std::uint32_t scope_id(const IpAddress& ip);

}  // namespace serving::addr
