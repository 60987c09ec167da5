/*
 * Finds out what the network stack can do by making the socket calls and looking at the outcome.
 * Each public function keeps its probe's answer in a function-local static, so the first answer
 * holds for the life of the process, even if the stack's setup changes later. The Multipath probe
 * calls ipv4_available() while its own static is being set; the IPv4 probe must therefore never
 * depend on the Multipath one.
 */
#include "serving/net/net_probes.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "serving/base/unique_fd.h"

namespace serving::net {
namespace {

constexpr int kSocketFlags = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;

bool probe_ipv4() { return base::UniqueFd(socket(AF_INET, kSocketFlags, IPPROTO_TCP)).valid(); }

bool probe_dual_stack() {
  const base::UniqueFd fd(socket(AF_INET6, kSocketFlags, IPPROTO_TCP));
  if (!fd.valid()) return false;
  int off = 0;
  // The result is not checked, because a socket still limited to IPv6 fails the bind below.
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 mapped = {};
  mapped.sin6_family = AF_INET6;
  static constexpr unsigned char kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                        0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  std::memcpy(&mapped.sin6_addr, kMappedLoopback, sizeof kMappedLoopback);
  // The port was left 0 by the initializer, so a port already in use cannot make the probe fail.
  return bind(fd.get(), reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped) == 0;
}

bool probe_mptcp() {
  const int family = ipv4_available() ? AF_INET : AF_INET6;
  const base::UniqueFd fd(socket(family, kSocketFlags, kProtocolMptcp));
  // errno is read only when the socket could not be made, since a successful call may leave an
  // older error in it.
  return mptcp_offered_after(fd.valid() ? 0 : errno);
}

}  // namespace

bool mptcp_offered_after(int socket_errno) {
  return socket_errno != EPROTONOSUPPORT && socket_errno != EINVAL;
}

bool ipv4_available() {
  static const bool available = probe_ipv4();
  return available;
}

bool dual_stack_available() {
  static const bool available = probe_dual_stack();
  return available;
}

bool mptcp_available() {
  static const bool available = probe_mptcp();
  return available;
}

}  // namespace serving::net
