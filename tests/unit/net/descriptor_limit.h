#pragma once
// Running out of descriptors on purpose, in a forked (death-test) process.

#include <fcntl.h>
#include <sys/resource.h>

namespace serving::net {

// Lowers the descriptor limit to a few dozen above the highest descriptor
// the process already holds, so running out is quick.
inline void lower_descriptor_limit() {
  int highest = 2;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  const rlim_t limit_value = static_cast<rlim_t>(highest) + 33;
  rlimit limit = {limit_value, limit_value};
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace serving::net
