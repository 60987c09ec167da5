#pragma once
// Facts about the kernel's network stack that decide how to listen, probed
// once per process on first need (thread-safe) and then only read. Each
// probe opens a throw-away socket and closes it again.

namespace serving::net {

// Whether an IPv4 TCP socket can be made.
bool ipv4_available();

// Whether an IPv6 TCP socket with IPV6_V6ONLY off can bind the IPv4-mapped
// address ::ffff:127.0.0.1 (port 0), so that one IPv6 socket can serve
// IPv4 and IPv6 clients alike.
bool dual_stack_available();

// Multipath TCP's protocol number (IPPROTO_MPTCP), which not every C
// library's headers name.
inline constexpr int kProtocolMptcp = 262;

// Whether the kernel offers Multipath TCP: a test socket of protocol
// kProtocolMptcp (IPv4 when ipv4_available(), else IPv6) is made; see
// mptcp_offered_after().
bool mptcp_available();

// Judges the Multipath TCP test socket by its outcome, 0 for success or
// the error number: EPROTONOSUPPORT and EINVAL mean not offered; success
// and any other error (a passing shortage of descriptors, a sysctl turned
// off) mean offered, since the listen falls back to plain TCP anyway.
bool mptcp_offered_after(int socket_errno);

}  // namespace serving::net
