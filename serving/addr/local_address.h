#pragma once
// A resolved local address to listen on, and its conversions: to the
// socket address given to bind, from the address a socket reports, and to
// the text that failure texts show.

#include <sys/socket.h>

#include <optional>
#include <string>

#include "serving/addr/ip_address.h"
#include "serving/addr/socket_address.h"

namespace serving::addr {

struct LocalAddress {
  std::optional<IpAddress> ip;  // none: every local address
  int port = 0;                 // 0..65535

  // True for no address, 0.0.0.0 and :: (whatever its zone).
  bool is_wildcard() const;

  // The text form: the IP address in its usual text form (empty when there
  // is none), then "%" and the zone if it has one, in brackets when it holds
  // a ':', then ':' and the port in decimal: ":8080", "127.0.0.1:80",
  // "[::1]:80", "[fe80::1%eth0]:80".
  std::string text() const;
};

// The IPv4 socket address for ip (which must be IPv4) or, with no ip, the
// IPv4 any-address.
SocketAddress ipv4_socket_address(const std::optional<IpAddress>& ip, int port);

// The IPv6 socket address for ip or, with no ip or an IPv4 ip, the IPv6
// any-address (the dual-stack socket for every local address). The zone
// gives the scope id by the rule of socket_address.h.
SocketAddress ipv6_socket_address(const std::optional<IpAddress>& ip, int port);

// The address a socket reports (getsockname), IPv4 or IPv6; a scope is
// turned back into the interface's name, or its decimal index when the
// interface has no name. nullopt for other families or short addresses.
std::optional<LocalAddress> local_address_from(const sockaddr* address, socklen_t length);

}  // namespace serving::addr
