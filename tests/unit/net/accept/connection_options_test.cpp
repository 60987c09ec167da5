#include "serving/net/accept/connection_options.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serving/net/listener.h"
#include "tests/unit/net/loopback_client.h"
#include "tests/unit/net/socket_option_checks.h"

namespace serving::net {
namespace {

// The plain calls, which the plain backend makes, and the ring backend
// where its ring fails; the ring must give the same result
// (option_ring_test, accept_backend_test).
TEST(ConnectionOptions, PlainCallsSetEveryOption) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int client = connect_loopback(AF_INET, listening.value().address().port);
  ASSERT_GE(client, 0);
  const int fd = accept_waiting(listening.value().fd());
  ASSERT_GE(fd, 0);

  set_connection_options(fd);
  expect_connection_options(fd);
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
}  // namespace serving::net
