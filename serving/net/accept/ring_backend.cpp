#include "serving/net/accept/ring_backend.h"

#include "serving/base/assert.h"
#include "serving/net/accept/connection_options.h"

namespace serving::net {

RingBackend::~RingBackend() {
  SERVING_ASSERT(count_ == 0, "requires every connection taken to have been handed on");
}

bool RingBackend::take(int fd) {
  SERVING_ASSERT(fd >= 0, "takes an accepted connection");
  if (!ring_.is_open()) return plain_.take(fd);
  ring_.add(fd);
  taken_[count_++] = fd;
  if (in_burst_) {
    if (count_ == OptionRing::kBatch) submit_and_hand_on();
    return true;
  }
  // Alone so far: handed on at once, and whether another waits comes with
  // its options, which spares a lone connection the accept that would find
  // none.
  ring_.watch_readable();
  submit_and_hand_on();
  in_burst_ = ring_.take_readable();
  return in_burst_ || !ring_.is_open();
}

void RingBackend::hand_on() {
  in_burst_ = false;
  submit_and_hand_on();
}

int RingBackend::wait() {
  in_burst_ = false;
  if (ring_.is_open()) {
    // The watch goes with the options of what was taken, in one system
    // call; it may have fired already.
    ring_.watch_readable();
    submit_and_hand_on();
    if (ring_.take_readable() || ring_.wait_readable()) return 0;
  }
  return plain_.wait();
}

void RingBackend::submit_and_hand_on() {
  if (!ring_.apply()) {
    // What the kernel had set before the ring failed is unknown; setting
    // an option twice does no harm.
    for (std::size_t i = 0; i < count_; ++i) set_connection_options(taken_[i]);
  }
  for (std::size_t i = 0; i < count_; ++i) sink_.take(taken_[i]);
  count_ = 0;
}

}  // namespace serving::net
