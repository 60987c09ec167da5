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

  bool uses_ring() const { return ring_.is_open(); }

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

  // Hands on what is queued.
  void flush() {
    if (!ring_.apply()) set_options_plainly();
    take_pending();
  }

  // With the ring: hands on what is queued and tells whether another
  // connection is waiting, learnt from a watch of the listening socket
  // submitted with the options instead of from an accept that finds none.
  bool flush_and_check() {
    ring_.watch_readable();
    flush();
    return ring_.take_readable();
  }

  // With the ring: sleeps until a connection is waiting. False when the
  // ring failed; it is closed then, and the plain wait takes over.
  bool wait_for_connection() { return ring_.wait_readable(); }

 private:
  void set_options_plainly() {
    for (std::size_t i = 0; i < count_; ++i) set_connection_options(pending_[i]);
  }
  void take_pending() {
    for (std::size_t i = 0; i < count_; ++i) sink_.take(pending_[i]);
    count_ = 0;
  }

  ConnectionSink& sink_;
  OptionRing ring_;
  int pending_[OptionRing::kBatch];
  std::size_t count_ = 0;
};

}  // namespace

Failure run_accept_loop(Listener& listener, ConnectionSink& sink) {
  Handover handover(listener.fd(), sink);
  // Whether more connections were seen waiting: they are accepted until
  // an accept finds none.
  bool in_burst = false;
  int wait_ms = 0;
  for (;;) {
    const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      wait_ms = 0;
      handover.add(fd);
      // With the ring, a connection that arrives alone is handed on at once
      // and whether another waits comes with its options: for a lone
      // connection that saves the accept that would find none.
      if (handover.uses_ring() && !in_burst) {
        in_burst = handover.flush_and_check();
        if (!in_burst) handover.wait_for_connection();
      }
      continue;
    }
    const int err = errno;
    in_burst = false;
    if (err == EAGAIN && handover.uses_ring() &&
        (handover.flush_and_check() || handover.wait_for_connection())) {
      continue;
    }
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
