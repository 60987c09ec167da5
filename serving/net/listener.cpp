/*
 * Turns an address text into a bound, listening socket. listen_tcp() splits the text, resolves
 * port and host to one local address, and passes it to listen_tcp_at(), which picks the socket
 * family and tries Multipath TCP before plain TCP. Each try runs the full socket, setsockopt, bind
 * and listen sequence on a new descriptor, so nothing from a failed try carries over. The address
 * kept in the Listener is read back from the socket, while failure texts name the address asked
 * for.
 */
#include "serving/net/listener.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "serving/addr/host_port.h"
#include "serving/addr/ip_literal.h"
#include "serving/addr/port.h"
#include "serving/base/failure_text.h"
#include "serving/dns/resolver.h"
#include "serving/net/listen_backlog.h"
#include "serving/net/net_probes.h"

namespace serving::net {
namespace {

// For failures before a local address is known; later ones go through base::socket_failure, which
// takes that address and the failing call.
base::Failure listen_failure(std::string_view cause) {
  std::string text = "listen tcp: ";
  text.append(cause);
  return base::Failure(std::move(text));
}

// One complete attempt at a listening socket with the given protocol.
base::Result<base::UniqueFd> open_listening_socket(const addr::LocalAddress& local,
                                                   const addr::SocketAddress& bind_to,
                                                   int protocol) {
  base::UniqueFd socket_fd(
      socket(bind_to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!socket_fd.valid()) {
    // Saved at once, since building the failure text may itself change errno.
    const int err = errno;
    return base::socket_failure("listen", local.text(), "socket", err);
  }
  // Only borrowed: socket_fd stays the owner, so each early return below closes the socket.
  const int fd = socket_fd.get();

  // The socket is closed on the way out, after the failure has its errno.
  auto fail = [&](std::string_view call) {
    const int err = errno;
    return base::socket_failure("listen", local.text(), call, err);
  };

  if (bind_to.family() == AF_INET6) {
    // Off, so that the every-address socket takes IPv4 clients too; a stack
    // that refuses the option keeps its default, which is no reason to fail.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Lets a restarted server bind while old connections sit in TIME_WAIT.
  int on = 1;
  // Must come before bind, which is where the kernel checks for address conflicts.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bind_to.storage), bind_to.length) != 0) {
    return fail("bind");
  }
  if (listen(fd, listen_backlog()) != 0) return fail("listen");
  return socket_fd;
}

addr::LocalAddress bound_address(int fd, const addr::LocalAddress& local,
                                 const addr::SocketAddress& bind_to) {
  sockaddr_storage storage = {};
  socklen_t length = sizeof storage;
  // Asked after bind, when a requested port 0 has been replaced by the port the system picked.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    if (auto found =
            addr::local_address_from(reinterpret_cast<const sockaddr*>(&storage), length)) {
      return *found;
    }
  }
  // The kernel would not say; describe what was asked for in the family used.
  addr::LocalAddress fallback;
  // The requested port is all that is known here, so a request for port 0 shows 0.
  fallback.port = local.port;
  if (auto asked = addr::local_address_from(reinterpret_cast<const sockaddr*>(&bind_to.storage),
                                            bind_to.length)) {
    fallback.ip = asked->ip;
    // The zone is taken from the request, so the text names it as the caller gave it.
    if (fallback.ip && local.ip) fallback.ip->zone = local.ip->zone;
  }
  return fallback;
}

}  // namespace

Listener::Listener(base::UniqueFd fd, addr::LocalAddress bound)
    : fd_(std::move(fd)), bound_(std::move(bound)) {}

base::Result<Listener> listen_tcp_at(const addr::LocalAddress& local) {
  bool use_v6;
  if (local.is_wildcard()) {
    // With no address given the stack decides: dual-stack gives IPv6, IPv4 without dual-stack
    // gives IPv4, and neither gives IPv6, whose failure is then the one reported.
    use_v6 = dual_stack_available() || !ipv4_available();
  } else {
    // local.ip is set here, because an address without an ip is a wildcard and took the branch
    // above.
    use_v6 = local.ip->v6;
  }
  const addr::SocketAddress bind_to = use_v6 ? addr::ipv6_socket_address(local.ip, local.port)
                                             : addr::ipv4_socket_address(local.ip, local.port);

  // The probe can say yes although this attempt then fails, so its answer only decides whether the
  // attempt is worth making.
  if (mptcp_available()) {
    base::Result<base::UniqueFd> multipath = open_listening_socket(local, bind_to, kProtocolMptcp);
    if (multipath.ok()) {
      // Read before the descriptor is moved into the Listener; after the move, multipath no longer
      // holds it.
      addr::LocalAddress bound = bound_address(multipath.value().get(), local, bind_to);
      return Listener(std::move(multipath.value()), std::move(bound));
    }
    // Fall through: a Multipath failure is never the one reported.
  }
  // Uses the same bind_to as the Multipath attempt, whose socket has been closed by now if there
  // was one, so it cannot hold the port against this bind.
  base::Result<base::UniqueFd> plain = open_listening_socket(local, bind_to, IPPROTO_TCP);
  if (!plain.ok()) return plain.failure();
  addr::LocalAddress bound = bound_address(plain.value().get(), local, bind_to);
  return Listener(std::move(plain.value()), std::move(bound));
}

base::Result<Listener> listen_tcp(std::string_view address) {
  base::Result<addr::HostPort> split = addr::split_host_port(address);
  if (!split.ok()) return listen_failure(split.failure().text());
  const addr::HostPort parts = split.value();

  base::Result<int> port = addr::resolve_port(parts.port);
  if (!port.ok()) return listen_failure(port.failure().text());

  addr::LocalAddress local;
  local.port = port.value();
  // An empty host leaves local.ip unset, which listen_tcp_at() treats as every local address.
  if (!parts.host.empty()) {
    if (std::optional<addr::IpAddress> literal = addr::parse_ip_literal(parts.host)) {
      local.ip = std::move(*literal);
    } else {
      base::Result<std::vector<addr::IpAddress>> found = dns::resolve_host(parts.host);
      if (!found.ok()) return listen_failure(found.failure().text());
      const std::vector<addr::IpAddress>& addresses = found.value();
      if (addresses.empty()) {
        // An empty list is reported as an unknown host; it also keeps front() below from being
        // called on an empty vector.
        return listen_failure(base::lookup_failure(parts.host, base::kNoSuchHost).text());
      }
      local.ip = addresses.front();
      for (const addr::IpAddress& candidate : addresses) {
        if (!candidate.v6) {
          local.ip = candidate;
          break;
        }
      }
    }
  }
  return listen_tcp_at(local);
}

}  // namespace serving::net
