/*
 * Holds the table of connection options and applies it to a socket in table order.
 */
#include "serving/net/accept/connection_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace serving::net {
namespace {

const int kOn = 1;
const int kKeepAliveIdleSeconds = 15;
const int kKeepAliveIntervalSeconds = 15;
// A silent peer is given up after about 15 + 9 * 15 = 150 seconds.
const int kKeepAliveCount = 9;

}  // namespace

const ConnectionOption kConnectionOptions[kConnectionOptionCount] = {
    {IPPROTO_TCP, TCP_NODELAY, &kOn, false},
    {SOL_SOCKET, SO_KEEPALIVE, &kOn, true},
    {IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, true},
    {IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, true},
    {IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, true},
};

void set_connection_options(int fd) {
  for (const ConnectionOption& option : kConnectionOptions) {
    const bool set = setsockopt(fd, option.level, option.name, option.value, sizeof(int)) == 0;
    // A refused TCP_KEEPIDLE leaves TCP_KEEPINTVL and TCP_KEEPCNT untouched, while SO_KEEPALIVE,
    // set before it, stays on.
    if (!set && option.skips_rest_when_refused) return;
  }
}

}  // namespace serving::net
