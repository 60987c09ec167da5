/*
 * Checks listen_tcp from the address text to the open socket. Failures are compared by their whole
 * text where it is predictable, and successes by asking the kernel about the socket's family and
 * options and by connecting over loopback. Blocker holds a port so that a bind must fail, and also
 * serves as the probe for a usable IPv6 loopback. What is expected follows the machine: tests
 * branch or skip where dual-stack IPv6 or the IPv6 loopback is absent.
 */
#include "serving/net/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "serving/net/listen_backlog.h"
#include "serving/net/net_probes.h"
#include "tests/unit/net/descriptor_limit.h"
#include "tests/unit/net/loopback_client.h"

namespace serving::net {
namespace {

// Every address below is a loopback one or port 0, and nothing is sent
// beyond a TCP handshake on loopback.

int bound_family(int fd) {
  // Large enough for an address of either family, so the caller need not know the family
  // beforehand.
  sockaddr_storage storage = {};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
  return storage.ss_family;
}

// A failed query gives -1, which differs from the 0 or 1 that the on/off options below are
// compared with.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// A socket listening on family's loopback (or any) address, port picked by
// the system, for tests that need a port in use.
struct Blocker {
  // Stays or goes back to -1 when any step of the constructor fails, so a user must check fd
  // before relying on port.
  int fd = -1;
  int port = 0;
  Blocker(int family, bool any) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int off = 0;
    // Has to come before bind. With IPV6_V6ONLY off, a socket on the IPv6 any address holds the
    // port for IPv4 as well, which PortInUseForEveryAddress relies on.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The zeroed storage leaves the port at 0, which is what asks the system to pick one.
    sockaddr_storage storage = {};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = any ? in6addr_any : in6addr_loopback;
      length = sizeof *v6;
    }
    // The order matters: getsockname comes last because the port is known only after bind. It
    // overwrites storage with the real address, from which the port is then read.
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~Blocker() {
    if (fd >= 0) close(fd);
  }
};

// Tells whether a socket can be bound to ::1 and listen there; no connection is tried. The probe's
// socket is closed on return.
bool ipv6_loopback_works() {
  Blocker probe(AF_INET6, false);
  return probe.fd >= 0;
}

// Connects to the loopback address of family at port; true when the
// handshake completes (the listener's backlog takes it without accept).
bool connects(int family, int port) {
  const int fd = connect_loopback(family, port);
  if (fd < 0) return false;
  // The handshake is all that is tested, so the connection is dropped at once and never accepted
  // by the test.
  close(fd);
  return true;
}

// Failures found before any socket is made: address syntax, port, and the
// order in which they are checked.
TEST(ListenTcp, AddressFailures) {
  struct Row {
    std::string address, failure;
  };
  const std::string long_text(70000, '7');
  const std::string host300(300, 'n');
  // A bad port is quoted without its host: ":70000" gives "address 70000: invalid port". Syntax
  // failures quote the whole address. The rows with control bytes pass an explicit length, since a
  // string built from a plain literal would stop at the zero byte.
  const Row rows[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"", "listen tcp: address : missing port in address"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]:80:80", "listen tcp: address [::1]:80:80: too many colons in address"},
      {"[[::1]:80", "listen tcp: address [[::1]:80: unexpected '[' in address"},
      {"[[::1]]:80", "listen tcp: address [[::1]]:80: missing port in address"},
      {"[::1]]:80", "listen tcp: address [::1]]:80: missing port in address"},
      {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
      {":70000", "listen tcp: address 70000: invalid port"},
      {":-1", "listen tcp: address -1: invalid port"},
      {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {":" + long_text, "listen tcp: address " + long_text + ": invalid port"},
      {long_text, "listen tcp: address " + long_text + ": missing port in address"},
      {":nosuch", "listen tcp: lookup tcp/nosuch: unknown port"},
      {":NoSuch", "listen tcp: lookup tcp/NoSuch: unknown port"},
      {"[::1]:nosuch", "listen tcp: lookup tcp/nosuch: unknown port"},
      // The port is judged before the host is looked at.
      {host300 + ":nosuch", "listen tcp: lookup tcp/nosuch: unknown port"},
      {"[" + host300 + "]:70000", "listen tcp: address 70000: invalid port"},
      {std::string("\xff\x00:\x01\xfe", 5),
       std::string("listen tcp: lookup tcp/\x01\xfe: unknown port")},
      {std::string(":\x00", 2),
       "listen tcp: lookup tcp/" + std::string(1, '\0') + ": unknown port"},
  };
  for (const Row& row : rows) {
    base::Result<Listener> got = listen_tcp(row.address);
    // Only the first 80 bytes are printed, because some rows are 70000 characters long.
    ASSERT_FALSE(got.ok()) << row.address.substr(0, 80);
    EXPECT_EQ(got.failure().text(), row.failure);
  }
}

// A host that is no literal goes to the resolver, whose lookup failure is
// reported after "listen tcp: ". A 300-byte single label is no valid DNS
// name, so this asks no server.
TEST(ListenTcp, UnresolvableHostName) {
  const std::string host300(300, 'n');
  base::Result<Listener> got = listen_tcp(host300 + ":0");
  ASSERT_FALSE(got.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // What follows the host name is left open, as it depends on the resolver.
  EXPECT_EQ(got.failure().text().rfind("listen tcp: lookup " + host300, 0), 0u)
      << got.failure().text();
}

TEST(ListenTcp, PortInUseOnLoopback) {
  Blocker blocker(AF_INET, false);
  // The blocker lives until the end of the test, so its port is still taken when listen_tcp tries
  // it.
  ASSERT_GE(blocker.fd, 0);
  const std::string port = std::to_string(blocker.port);
  base::Result<Listener> got = listen_tcp("127.0.0.1:" + port);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().text(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

TEST(ListenTcp, PortInUseForEveryAddress) {
  // A dual-stack blocker on the any address occupies the port for both families, so each row below
  // collides whichever family it asks for.
  Blocker blocker(dual_stack_available() ? AF_INET6 : AF_INET, true);
  ASSERT_GE(blocker.fd, 0);
  const std::string port = std::to_string(blocker.port);
  // The text shows the address as asked for, whatever socket served it.
  const std::pair<std::string, std::string> rows[] = {
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      {"0.0.0.0:" + port, "listen tcp 0.0.0.0:" + port + ": bind: address already in use"},
      {"[::]:" + port, "listen tcp [::]:" + port + ": bind: address already in use"},
      {"[0:0::0]:" + port, "listen tcp [::]:" + port + ": bind: address already in use"},
  };
  for (const auto& [address, failure] : rows) {
    base::Result<Listener> got = listen_tcp(address);
    ASSERT_FALSE(got.ok()) << address;
    EXPECT_EQ(got.failure().text(), failure);
  }
}

TEST(ListenTcp, AddressNotOnThisMachine) {
  // A documentation address: never assigned to a real machine.
  base::Result<Listener> got = listen_tcp("203.0.113.7:0");
  // With port 0 no port can be in use, so the address itself is what bind refuses.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().text(),
            "listen tcp 203.0.113.7:0: bind: cannot assign requested address");
}

TEST(ListenTcp, ZonedAddressNotOnThisMachine) {
  if (!ipv6_loopback_works()) GTEST_SKIP() << "no IPv6 on this machine";
  // A link-local address needs an interface, given here by the zone after the percent sign. The
  // zone has to reappear in the failure text.
  base::Result<Listener> got = listen_tcp("[fe80::dead:1%lo]:0");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().text(),
            "listen tcp [fe80::dead:1%lo]:0: bind: cannot assign requested address");
}

TEST(ListenTcp, EveryAddressIsOneDualStackSocket) {
  base::Result<Listener> got = listen_tcp(":0");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  const Listener& listener = got.value();
  const int port = listener.address().port;
  EXPECT_GT(port, 0);

  // Non-blocking, close-on-exec, SO_REUSEADDR, and listening.
  EXPECT_TRUE(fcntl(listener.fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(int_option(listener.fd(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(listener.fd(), SOL_SOCKET, SO_ACCEPTCONN), 1);
  // SO_REUSEPORT must stay off: with it on, another socket that also sets it could listen on the
  // same port and take a share of the connections.
  EXPECT_EQ(int_option(listener.fd(), SOL_SOCKET, SO_REUSEPORT), 0);

  // Without dual-stack support the same request falls back to an IPv4 socket, and the address text
  // changes with it, from [::] to 0.0.0.0.
  if (!dual_stack_available()) {
    EXPECT_EQ(bound_family(listener.fd()), AF_INET);
    EXPECT_EQ(listener.address_text(), "0.0.0.0:" + std::to_string(port));
    EXPECT_TRUE(connects(AF_INET, port));
    return;
  }
  EXPECT_EQ(bound_family(listener.fd()), AF_INET6);
  EXPECT_EQ(int_option(listener.fd(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(listener.address_text(), "[::]:" + std::to_string(port));
  // An IPv4 client reaches this IPv6 socket only because IPV6_V6ONLY is off.
  EXPECT_TRUE(connects(AF_INET, port));
  if (ipv6_loopback_works()) {
    EXPECT_TRUE(connects(AF_INET6, port));
  }
}

TEST(ListenTcp, AnyAddressTextsBehaveAlike) {
  for (const char* address : {"0.0.0.0:0", "[::]:0", ":", ":+"}) {
    base::Result<Listener> got = listen_tcp(address);
    ASSERT_TRUE(got.ok()) << address << ": " << got.failure().text();
    const int expected = dual_stack_available() ? AF_INET6 : AF_INET;
    EXPECT_EQ(bound_family(got.value().fd()), expected) << address;
    EXPECT_TRUE(connects(AF_INET, got.value().address().port)) << address;
  }
}

TEST(ListenTcp, LoopbackIpv4IsIpv4Only) {
  base::Result<Listener> got = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  const Listener& listener = got.value();
  EXPECT_EQ(bound_family(listener.fd()), AF_INET);
  const int port = listener.address().port;
  EXPECT_EQ(listener.address_text(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(connects(AF_INET, port));
  // Holds with or without IPv6 on the machine, since connects gives false for any failed
  // connection.
  EXPECT_FALSE(connects(AF_INET6, port));
}

TEST(ListenTcp, LoopbackIpv6) {
  if (!ipv6_loopback_works()) GTEST_SKIP() << "no IPv6 on this machine";
  base::Result<Listener> got = listen_tcp("[::1]:0");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  const Listener& listener = got.value();
  EXPECT_EQ(bound_family(listener.fd()), AF_INET6);
  const int port = listener.address().port;
  EXPECT_EQ(listener.address_text(), "[::1]:" + std::to_string(port));
  EXPECT_TRUE(connects(AF_INET6, port));
}

TEST(ListenTcp, Ipv4MappedLiteralIsAnIpv6Socket) {
  if (!dual_stack_available()) GTEST_SKIP() << "no dual-stack IPv6 on this machine";
  base::Result<Listener> got = listen_tcp("[::ffff:127.0.0.1]:0");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  EXPECT_EQ(bound_family(got.value().fd()), AF_INET6);
  const int port = got.value().address().port;
  EXPECT_EQ(got.value().address_text(), "[::ffff:127.0.0.1]:" + std::to_string(port));
  // The socket's family is IPv6, but a mapped address stands for an IPv4 one, so the client that
  // reaches it is an IPv4 client.
  EXPECT_TRUE(connects(AF_INET, port));
}

TEST(ListenTcp, MultipathOnlyWhereOffered) {
  base::Result<Listener> got = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  // Asks the kernel which protocol the socket really has, so a fallback to plain TCP shows up
  // here.
  const int protocol = int_option(got.value().fd(), SOL_SOCKET, SO_PROTOCOL);
  if (mptcp_available()) {
    // Offered by the probe, but the attempt may still have failed and
    // fallen back; either way the socket works.
    EXPECT_TRUE(protocol == 262 || protocol == IPPROTO_TCP) << protocol;
  } else {
    EXPECT_EQ(protocol, IPPROTO_TCP);
  }
}

TEST(ListenTcp, MultipathProbeVerdicts) {
  // The argument is the error number of a probe, 0 for success. Only errors that say the protocol
  // is unknown rule it out; EMFILE says nothing about the protocol, so it still counts as offered.
  EXPECT_TRUE(mptcp_offered_after(0));
  EXPECT_FALSE(mptcp_offered_after(EPROTONOSUPPORT));
  EXPECT_FALSE(mptcp_offered_after(EINVAL));
  EXPECT_TRUE(mptcp_offered_after(ENOPROTOOPT));  // switched off by sysctl: try, fall back
  EXPECT_TRUE(mptcp_offered_after(EMFILE));
}

TEST(ListenTcp, ListenerOwnsItsSocket) {
  // Declared outside the block so that the number can still be checked after both the moved
  // listener and the result are destroyed.
  int fd = -1;
  {
    base::Result<Listener> got = listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(got.ok()) << got.failure().text();
    Listener moved = std::move(got.value());
    // The source of a move must give up the socket; otherwise two owners would close the same
    // descriptor number.
    EXPECT_FALSE(got.value().is_open());
    fd = moved.fd();
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    moved.close();
    EXPECT_FALSE(moved.is_open());
    moved.close();  // idempotent
  }
  // F_GETFD fails on a closed descriptor. Nothing opens a file between the close and this check,
  // so the number cannot have been reused.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Runs in the death test's child and does not return. The limit is lowered first so that the loop
// fills the table quickly, and the outcome goes to stderr, where EXPECT_EXIT looks for it.
void listen_without_descriptors() {
  lower_descriptor_limit();
  // The descriptors are left open on purpose, since closing one would give listen_tcp room for its
  // socket.
  while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  base::Result<Listener> got = listen_tcp(":0");
  std::fprintf(stderr, "[%s]", got.ok() ? "listening" : got.failure().text().c_str());
  std::fflush(stderr);
  // Exit code 0 is used for either outcome, so the printed text alone tells a pass from a failure.
  // _exit ends the child without running exit handlers.
  _exit(0);
}

// Out of descriptors when the socket is made: run in a child so the limit
// does not touch the rest of the test program.
TEST(ListenTcpDeathTest, OutOfDescriptorsWhenCreatingTheSocket) {
  // The pattern includes the brackets, so the whole failure text must match, and it must name the
  // socket step rather than bind.
  EXPECT_EXIT(listen_without_descriptors(), testing::ExitedWithCode(0),
              "\\[listen tcp :0: socket: too many open files\\]");
}

}  // namespace
}  // namespace serving::net
