/*
 * Reduces a client's socket address to a kind and a number that can be compared, falling back to
 * the caller's value when the address cannot be used.
 */
#include "serving/memory/peer.h"

#include <netinet/in.h>

#include <cstring>

namespace serving::memory {
namespace {

std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

PeerKey peer_key(const sockaddr* address, socklen_t length, std::uint64_t own) {
  if (address != nullptr && address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return {PeerKey::kIpv4,
            big_endian(reinterpret_cast<const unsigned char*>(&v4.sin_addr.s_addr), 4)};
  }
  if (address != nullptr && address->sa_family == AF_INET6 &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    const unsigned char* bytes = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return {PeerKey::kIpv4, big_endian(bytes + 12, 4)};
    return {PeerKey::kIpv6Prefix, big_endian(bytes, 8)};
  }
  return {PeerKey::kOwn, own};
}

PeerKey peer_of_socket(int fd, std::uint64_t own) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {PeerKey::kOwn, own};
  }
  return peer_key(reinterpret_cast<const sockaddr*>(&address), length, own);
}

}  // namespace serving::memory
