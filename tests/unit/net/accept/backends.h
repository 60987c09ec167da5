#pragma once
// The two accept backends made by name, so that a test runs against each,
// and a sink that keeps what it is given.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "serving/net/accept/plain_backend.h"
#include "serving/net/accept/ring_backend.h"
#include "tests/submission_ring.h"

namespace serving::net {

enum class Backend { kPlain, kRing };

inline std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kPlain ? "Plain" : "Ring";
}

// The backend `kind` for listen_fd and sink; null when the ring does not
// open.
inline std::unique_ptr<AcceptBackend> make_backend(Backend kind, int listen_fd,
                                                   ConnectionSink& sink) {
  if (kind == Backend::kPlain) return std::make_unique<PlainBackend>(listen_fd, sink);
  auto ring = std::make_unique<RingBackend>(listen_fd, sink);
  if (!ring->open()) return nullptr;
  return ring;
}

// Keeps every connection it is given, in order, and closes them when
// destroyed. After `stop_after` of them it shuts the listening socket down,
// so that a loop's next accept fails and the loop returns on its own
// thread.
class RecordingSink final : public ConnectionSink {
 public:
  RecordingSink() = default;
  RecordingSink(int listen_fd, std::size_t stop_after)
      : listen_fd_(listen_fd), stop_after_(stop_after) {}
  ~RecordingSink() {
    for (int fd : fds_) close(fd);
  }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  void take(int fd) override {
    fds_.push_back(fd);
    if (fds_.size() == stop_after_) shutdown(listen_fd_, SHUT_RDWR);
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  int listen_fd_ = -1;
  std::size_t stop_after_ = 0;
  std::vector<int> fds_;
};

}  // namespace serving::net
