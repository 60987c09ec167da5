#include "serving/net/connection_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serving/net/listener.h"
#include "tests/unit/net/loopback_client.h"

namespace serving {
namespace {

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0) return -errno;
  return value;
}

// The plain calls, which the accept loop uses wherever the option ring is
// not available; the ring must give the same result (option_ring_test).
TEST(ConnectionOptions, PlainCallsSetEveryOption) {
  Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int client = connect_loopback(AF_INET, listening.value().address().port);
  ASSERT_GE(client, 0);
  pollfd readable = {listening.value().fd(), POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  const int fd = accept4(listening.value().fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);

  set_connection_options(fd);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  close(fd);
  close(client);

  // A socket that refuses TCP_NODELAY still gets the keep-alive setting.
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  set_connection_options(udp);
  EXPECT_EQ(int_option(udp, SOL_SOCKET, SO_KEEPALIVE), 1);
  close(udp);
}

}  // namespace
}  // namespace serving
