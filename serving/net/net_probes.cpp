#include "serving/net/net_probes.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace serving {
namespace {

// Not in every C library's headers.
constexpr int kProtocolMptcp = 262;

constexpr int kSocketFlags = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;

bool probe_ipv4() {
  int fd = socket(AF_INET, kSocketFlags, IPPROTO_TCP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool probe_dual_stack() {
  int fd = socket(AF_INET6, kSocketFlags, IPPROTO_TCP);
  if (fd < 0) return false;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 mapped = {};
  mapped.sin6_family = AF_INET6;
  static constexpr unsigned char kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                        0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  std::memcpy(&mapped.sin6_addr, kMappedLoopback, sizeof kMappedLoopback);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped) == 0;
  close(fd);
  return bound;
}

bool probe_mptcp() {
  const int family = ipv4_available() ? AF_INET : AF_INET6;
  int fd = socket(family, kSocketFlags, kProtocolMptcp);
  if (fd >= 0) {
    close(fd);
    return mptcp_offered_after(0);
  }
  return mptcp_offered_after(errno);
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

}  // namespace serving
