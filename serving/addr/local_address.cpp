/*
 * Converts between an optional IP address with a port and the socket addresses that the kernel
 * takes and reports. Going out, the two family-specific functions hand a matching address to
 * socket_address and otherwise substitute the any-address of their own family, so a mismatch is
 * not reported. Coming in, local_address_from copies the fields out and turns the numeric scope
 * back into zone text.
 */
#include "serving/addr/local_address.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "serving/addr/ip_text.h"

namespace serving::addr {
namespace {

bool all_zero(const IpAddress& ip) {
  const std::size_t n = ip.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return true;
}

std::string zone_name(std::uint32_t index) {
  if (index == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) != nullptr) return name;
  // The interface may have no name any more; scope_id accepts this decimal form in place of a
  // name.
  return std::to_string(index);
}

}  // namespace

bool LocalAddress::is_wildcard() const { return !ip || all_zero(*ip); }

std::string LocalAddress::text() const {
  if (ip) return endpoint_text(*ip, port);
  return ":" + std::to_string(port);
}

SocketAddress ipv4_socket_address(const std::optional<IpAddress>& ip, int port) {
  if (ip && !ip->v6) return socket_address(*ip, port);
  return socket_address(IpAddress{}, port);
}

SocketAddress ipv6_socket_address(const std::optional<IpAddress>& ip, int port) {
  if (ip && ip->v6) return socket_address(*ip, port);
  IpAddress any;
  any.v6 = true;
  return socket_address(any, port);
}

std::optional<LocalAddress> local_address_from(const sockaddr* address, socklen_t length) {
  LocalAddress out;
  IpAddress ip;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    // Copied out instead of read through a cast pointer, so the caller's buffer needs no
    // particular alignment.
    std::memcpy(&v4, address, sizeof v4);
    std::memcpy(ip.bytes.data(), &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
  } else if (address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &v6.sin6_addr, 16);
    ip.zone = zone_name(v6.sin6_scope_id);
    out.port = ntohs(v6.sin6_port);
  } else {
    return std::nullopt;
  }
  out.ip = std::move(ip);
  return out;
}

}  // namespace serving::addr
