#include "serving/net/accept_loop.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <new>
#include <string>
#include <string_view>

#include "serving/base/failure_text.h"
#include "serving/base/logger.h"
#include "serving/net/accept_backoff.h"

namespace serving {
namespace {

// Keep-alive probes after 15 s of silence, every 15 s, 9 of them: a dead
// peer is noticed in about two and a half minutes instead of hours.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveCount = 9;

bool set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

Failure accept_failure(const Listener& listener, std::string_view call, int err) {
  try {
    return socket_failure("accept", listener.address_text(), call, err);
  } catch (const std::bad_alloc&) {
    return Failure(kOutOfMemory);
  }
}

// The line is left out when it cannot be composed; the wait is not.
void log_retry(const Listener& listener, int err, int wait_ms) {
  try {
    const Failure failure = socket_failure("accept", listener.address_text(), "accept4", err);
    log_line(accept_retry_message(failure.text(), wait_ms));
  } catch (const std::bad_alloc&) {
  }
}

void sleep_ms(int ms) {
  timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void set_connection_options(int fd) {
  // Replies are written whole; waiting to coalesce them only adds latency.
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Each keep-alive setting refines the one before; once one is refused
  // the rest would describe probes that are not being sent.
  if (!set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return;
  if (!set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds)) return;
  if (!set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds)) return;
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
}

Failure run_accept_loop(Listener& listener, ConnectionSink& sink) {
  int wait_ms = 0;
  for (;;) {
    const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      wait_ms = 0;
      set_connection_options(fd);
      sink.take(fd);
      continue;
    }
    const int err = errno;
    switch (err) {
      case EAGAIN: {
        pollfd readable = {listener.fd(), POLLIN, 0};
        if (poll(&readable, 1, -1) < 0 && errno != EINTR) {
          const int poll_err = errno;
          Failure failure = accept_failure(listener, "poll", poll_err);
          listener.close();
          return failure;
        }
        continue;
      }
      case EINTR:
      case ECONNABORTED:
        continue;
      case EMFILE:
      case ENFILE:
      case ETIMEDOUT:
        wait_ms = next_accept_backoff_ms(wait_ms);
        log_retry(listener, err, wait_ms);
        sleep_ms(wait_ms);
        continue;
      default: {
        Failure failure = accept_failure(listener, "accept4", err);
        listener.close();
        return failure;
      }
    }
  }
}

}  // namespace serving
