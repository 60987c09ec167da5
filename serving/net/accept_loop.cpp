#include "serving/net/accept_loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <new>
#include <string>
#include <string_view>

#include "serving/base/failure_text.h"
#include "serving/base/logger.h"
#include "serving/net/accept_backoff.h"
#include "serving/net/connection_options.h"
#include "serving/net/option_ring.h"

namespace serving {
namespace {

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

// Gives accepted connections their options and then to the sink. With the
// option ring, connections accepted in a burst share one system call for
// all their options and are handed on together when the burst ends;
// without it, each connection gets plain calls and is handed on at once.
class Handover {
 public:
  Handover(int listen_fd, ConnectionSink& sink) : sink_(sink) { ring_.open(listen_fd); }

  void add(int fd) {
    if (!ring_.is_open()) {
      set_connection_options(fd);
      sink_.take(fd);
      return;
    }
    ring_.add(fd);
    pending_[count_++] = fd;
    if (count_ == OptionRing::kBatch) flush();
  }

  void flush() {
    if (count_ == 0) return;
    if (!ring_.apply()) {
      for (std::size_t i = 0; i < count_; ++i) set_connection_options(pending_[i]);
    }
    for (std::size_t i = 0; i < count_; ++i) sink_.take(pending_[i]);
    count_ = 0;
  }

 private:
  ConnectionSink& sink_;
  OptionRing ring_;
  int pending_[OptionRing::kBatch];
  std::size_t count_ = 0;
};

}  // namespace

Failure run_accept_loop(Listener& listener, ConnectionSink& sink) {
  Handover handover(listener.fd(), sink);
  int wait_ms = 0;
  for (;;) {
    const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      wait_ms = 0;
      handover.add(fd);
      continue;
    }
    const int err = errno;
    // Whatever comes next (a wait, a retry, the end), the connections
    // accepted so far are not kept waiting for it.
    handover.flush();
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
