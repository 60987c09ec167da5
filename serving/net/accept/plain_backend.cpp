/*
 * Sets a connection's options before the sink gets it and holds nothing between calls, so waiting
 * needs no flush first.
 */
#include "serving/net/accept/plain_backend.h"

#include <errno.h>
#include <poll.h>

#include "serving/base/assert.h"
#include "serving/net/accept/connection_options.h"

namespace serving::net {

bool PlainBackend::take(int fd) {
  SERVING_ASSERT(fd >= 0, "takes an accepted connection");
  set_connection_options(fd);
  sink_.take(fd);
  return true;
}

int PlainBackend::wait() {
  pollfd readable = {listen_fd_, POLLIN, 0};
  // An interrupted poll counts as a wake-up: the caller's next accept finds out whether a
  // connection waits.
  if (poll(&readable, 1, -1) < 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace serving::net
