#pragma once
// Opening the listening TCP socket for a listening address text.
//
// Address syntax: "HOST:PORT", with an IPv6 host in brackets ("[::1]:80",
// "[fe80::1%eth0]:80"). An empty host means every local address; an empty
// port lets the system pick one; a port may be a number or a TCP service
// name ("http"). A host that is not an IP literal is resolved by name and
// its first IPv4 address is used, else its first address.
//
// Every local address (no host, 0.0.0.0 or ::) is served by one IPv6 socket
// with IPV6_V6ONLY off when the stack can do dual-stack (or has no IPv4 at
// all), else by one IPv4 socket. A specific IPv4 address gets an IPv4
// socket; any other address an IPv6 socket, also with IPV6_V6ONLY off.
// Where the kernel offers Multipath TCP the socket is made with protocol 262
// first; if any step of that fails, the whole attempt is made again once
// with plain TCP and only that second result counts. Plain TCP clients see
// ordinary TCP either way.
//
// The socket is non-blocking and close-on-exec, has SO_REUSEADDR and no
// other option, and listens with the system's backlog (listen_backlog.h).

#include <string>
#include <string_view>

#include "serving/addr/local_address.h"
#include "serving/base/result.h"
#include "serving/base/unique_fd.h"

namespace serving::net {

// Owns one listening socket; closes it when destroyed. Move-only.
class Listener {
 public:
  Listener(base::UniqueFd fd, addr::LocalAddress bound);

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }

  // The address the socket is bound to, as the kernel reports it after
  // listen: the port actually bound (so ":0" shows the port the system
  // picked, which is the one a client needs), and the address the socket
  // really has: "[::]:8080" for the dual-stack default, "0.0.0.0:8080" when
  // every local address is served by an IPv4 socket. Accept failures name
  // this address ("accept tcp [::]:8080: ...").
  const addr::LocalAddress& address() const { return bound_; }
  std::string address_text() const { return bound_.text(); }

  // Closes the socket now; later calls do nothing.
  void close() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
  addr::LocalAddress bound_;
};

// Listens on TCP at address. Failure texts:
// - address syntax or port: "listen tcp: address 8080: missing port in
//   address", "listen tcp: address 70000: invalid port",
//   "listen tcp: lookup tcp/nosuch: unknown port";
// - host name: "listen tcp: " + the resolver's lookup failure;
// - the socket itself: "listen tcp " + the requested local address in text
//   form + ": " + call + ": " + error text, where call is "socket",
//   "setsockopt", "bind" or "listen": "listen tcp :8080: bind: address
//   already in use". The local address is the one asked for (":8080",
//   "127.0.0.1:80"), not the socket family chosen for it.
// Probes the stack and reads the backlog on the first call (net_probes.h,
// listen_backlog.h); may read "/etc/services" and resolve a host name.
base::Result<Listener> listen_tcp(std::string_view address);

// Listens at an already resolved local address; the same socket rules and
// failure texts as listen_tcp.
base::Result<Listener> listen_tcp_at(const addr::LocalAddress& local);

}  // namespace serving::net
