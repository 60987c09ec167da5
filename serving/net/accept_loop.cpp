#include "serving/net/accept_loop.h"

#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include <memory>
#include <new>
#include <string_view>

#include "serving/base/failure_text.h"
#include "serving/base/logger.h"
#include "serving/net/accept_backoff.h"

namespace serving::net {
namespace {

// Closes the listening socket and returns the failure that ended serving.
base::Failure end_serving(Listener& listener, std::string_view call, int err) {
  base::Failure failure(base::kOutOfMemory);
  try {
    failure = base::socket_failure("accept", listener.address_text(), call, err);
  } catch (const std::bad_alloc&) {
  }
  listener.close();
  return failure;
}

// The line is left out when it cannot be composed; the wait is not.
void log_retry(const Listener& listener, int err, int wait_ms) {
  try {
    const base::Failure failure =
        base::socket_failure("accept", listener.address_text(), "accept4", err);
    base::log_line(accept_retry_message(failure.text(), wait_ms));
  } catch (const std::bad_alloc&) {
  }
}

void sleep_ms(int ms) {
  timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

base::Failure run_accept_loop(Listener& listener, AcceptBackend& backend) {
  int wait_ms = 0;
  for (;;) {
    const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
      wait_ms = 0;
      if (backend.take(fd)) continue;
      // Handing it on showed that no other connection waits: an accept
      // now would only find none.
      err = EAGAIN;
    }
    switch (err) {
      case EAGAIN:
        if (const int wait_err = backend.wait()) return end_serving(listener, "poll", wait_err);
        continue;
      case EINTR:
      case ECONNABORTED:
        backend.hand_on();
        continue;
      case EMFILE:
      case ENFILE:
      case ETIMEDOUT:
        backend.hand_on();
        wait_ms = next_accept_backoff_ms(wait_ms);
        log_retry(listener, err, wait_ms);
        sleep_ms(wait_ms);
        continue;
      default:
        backend.hand_on();
        return end_serving(listener, "accept4", err);
    }
  }
}

base::Failure run_accept_loop(Listener& listener, ConnectionSink& sink) {
  const std::unique_ptr<AcceptBackend> backend = make_accept_backend(listener.fd(), sink);
  return run_accept_loop(listener, *backend);
}

}  // namespace serving::net
