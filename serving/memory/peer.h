#pragma once
// Which peer a connection belongs to, for sharing out a full budget: the
// client's address, grouped as one client can hold addresses. An IPv4
// address is a peer of its own; an IPv4-mapped IPv6 address (as every IPv4
// client appears on a dual-stack listener) is its IPv4 address; other IPv6
// addresses are grouped by their first 64 bits, since one host is given a
// whole /64 and could take a new address for every connection. An address
// that cannot be read, or of a family not known here, makes the connection
// a peer of its own: it is never refused for it.

#include <sys/socket.h>

#include <compare>
#include <cstdint>

namespace serving::memory {

struct PeerKey {
  enum Kind : std::uint8_t { kOwn, kIpv4, kIpv6Prefix };
  Kind kind = kOwn;
  // The IPv4 address or the IPv6 /64, in network order read as a number;
  // for kOwn, a value unique among the connections alive (what the caller
  // gives).
  std::uint64_t value = 0;

  friend auto operator<=>(const PeerKey&, const PeerKey&) = default;
};

// The peer of a connection whose peer address is `address` (`length`
// bytes); `own` is the value that makes it a peer of its own when the
// address says nothing.
PeerKey peer_key(const sockaddr* address, socklen_t length, std::uint64_t own);

// The peer of the connected socket `fd`, read from the socket (one system
// call); `own` as above.
PeerKey peer_of_socket(int fd, std::uint64_t own);

}  // namespace serving::memory
