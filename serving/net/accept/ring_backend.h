#pragma once
// The accept backend of the kernel's submission ring (option_ring.h): the
// options of the connections accepted in one burst go to the kernel in one
// system call, and a watch of the listening socket, submitted with them,
// tells whether another connection waits.
//
// - A connection that arrives alone is handed on at once, its options and
//   the watch submitted together; when the watch has not fired, take()
//   says that none waits, and wait() sleeps on that watch: no accept is
//   made that would find none.
// - When more are waiting they are taken until an accept finds none (or
//   fails), up to OptionRing::kBatch at a time, get their options together
//   and are handed on in the order taken.
// - If the ring fails, the connections in hand still get their options,
//   by plain calls, and are handed on; from then on the plain backend does
//   the work, for good.
//
// Only the thread that opened the ring may use the backend.

#include <cstddef>

#include "serving/net/accept/accept_backend.h"
#include "serving/net/accept/option_ring.h"
#include "serving/net/accept/plain_backend.h"

namespace serving::net {

class RingBackend final : public AcceptBackend {
 public:
  RingBackend(int listen_fd, ConnectionSink& sink)
      : listen_fd_(listen_fd), sink_(sink), plain_(listen_fd, sink) {}
  // Requires every connection taken to have been handed on.
  ~RingBackend() override;
  RingBackend(const RingBackend&) = delete;
  RingBackend& operator=(const RingBackend&) = delete;

  // Opens the ring (OptionRing::open). False when this kernel offers no
  // ring that sets socket options; the backend then works by plain calls.
  bool open() { return ring_.open(listen_fd_); }
  // Whether the ring does the work (it is open and has not failed).
  bool uses_ring() const { return ring_.is_open(); }

  bool take(int fd) override;
  void hand_on() override;
  int wait() override;

 private:
  // Submits what the ring has queued and hands on the connections taken.
  void submit_and_hand_on();

  int listen_fd_;
  ConnectionSink& sink_;
  OptionRing ring_;
  PlainBackend plain_;
  int taken_[OptionRing::kBatch];
  std::size_t count_ = 0;
  // Whether other connections were seen waiting: they are then taken and
  // held for their batch until an accept finds none or fails (wait(),
  // hand_on()).
  bool in_burst_ = false;
};

}  // namespace serving::net
