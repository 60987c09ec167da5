#pragma once
// Reading socket options back in the socket-level unit tests.

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace serving::net {

// An int option's value, or -errno when it cannot be read.
inline int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0) return -errno;
  return value;
}

// Every option an accepted connection gets (connection_options.h).
inline void expect_connection_options(int fd) {
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

}  // namespace serving::net
