#pragma once
// Running a server out of descriptors from outside: its limit is lowered
// with prlimit, then more clients connect than it has room for, so that
// accepting fails until some go away.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "tests/blackbox/harness.h"
#include "tests/blackbox/system_sockets.h"

namespace blackbox {

// Leaves the server room for only a few more descriptors and then opens
// more clients than fit, so that accepting runs out of descriptors. The
// clients stay open (the server keeps idle connections) until closed.
class DescriptorStarvation {
 public:
  // Empty when the limit cannot be changed.
  static std::optional<rlim_t> lower_limit(pid_t pid) {
    const std::vector<int> open = open_descriptors(pid);
    if (open.empty()) return std::nullopt;
    rlimit limit = {};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(*std::max_element(open.begin(), open.end()) + 1 + 4);
    if (prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) return std::nullopt;
    return limit.rlim_cur;
  }

  DescriptorStarvation(pid_t pid, rlim_t limit, int port) {
    const std::size_t open = open_descriptors(pid).size();
    const std::size_t room = limit > open ? static_cast<std::size_t>(limit) - open : 0;
    for (std::size_t i = 0; i < room + 4; ++i) {
      const int fd = connect_to("127.0.0.1", port, 2s);
      if (fd >= 0) clients_.push_back(fd);
    }
  }
  ~DescriptorStarvation() { release(); }
  DescriptorStarvation(const DescriptorStarvation&) = delete;
  DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;

  void release() {
    for (int fd : clients_) close(fd);
    clients_.clear();
  }

 private:
  std::vector<int> clients_;
};

}  // namespace blackbox
