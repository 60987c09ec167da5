#include "serving/base/std_stream.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace serving::base {

void die_by_sigpipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);

  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);

  raise(SIGPIPE);
  // Unreachable unless something outside our control holds the signal back;
  // the process must still not carry on as if the write had succeeded.
  kill(getpid(), SIGPIPE);
  _exit(2);
}

void write_std_stream(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN: {
        pollfd waiter = {fd, POLLOUT, 0};
        if (poll(&waiter, 1, -1) < 0 && errno != EINTR) return;
        continue;
      }
      case EPIPE:
        die_by_sigpipe();
      default:
        return;
    }
  }
}

}  // namespace serving::base
