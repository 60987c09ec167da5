#include "serving/base/unique_fd.h"

#include <unistd.h>

namespace serving::base {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Not retried on EINTR: Linux releases the descriptor whatever close
  // returns, and a second close could hit a descriptor opened since.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace serving::base
