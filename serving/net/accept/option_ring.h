#pragma once
// Setting the TCP options of accepted connections through a submission
// ring shared with the kernel: a burst of connections costs one system call
// for all their options instead of one per option per connection. The ring
// backend's (ring_backend.h) interface to the kernel, spoken by hand.
//
// Each connection's options (connection_options.h) are queued as one
// chain, which the kernel runs in order: a refused option whose refusal
// skips the rest cancels the ones after it, any other refusal is passed
// over, as with plain calls. Connections are independent of each other: a
// failure on one never touches the options of another.
//
// The ring is restricted to what it is used for: the kernel refuses any
// other operation on it, any entry flag but the two links, and every
// change to its set-up once it runs.
//
// Whether the kernel offers such a ring that can reach socket options
// (older kernels, a ring switched off or filtered by a sandbox, an
// emulator that does not pass it on, a kernel that refuses the
// restrictions) is found out by open(); without one, the caller sets the
// options with plain calls.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "serving/net/accept/connection_options.h"

namespace serving::net {

class OptionRing {
 public:
  // Connections whose options fit in the ring at once.
  static constexpr std::size_t kBatch = 16;

  OptionRing() = default;
  ~OptionRing();
  OptionRing(const OptionRing&) = delete;
  OptionRing& operator=(const OptionRing&) = delete;

  // Makes the ring for connections accepted from listen_fd, a listening
  // stream socket, and checks that it reaches socket options by reading
  // listen_fd's type through it (a read: nothing is set on listen_fd).
  // False, with nothing left open, when any of it fails. Requires a ring
  // not open yet. Only the calling thread may use the ring afterwards.
  bool open(int listen_fd);
  bool is_open() const { return ring_fd_ >= 0; }

  // Queues fd's options. Requires is_open() and queued() < kBatch.
  void add(int fd);
  std::size_t queued() const { return options_queued_ / kConnectionOptionCount; }

  // Queues a one-shot watch for the listening socket becoming readable (a
  // connection waiting to be accepted), unless one is already armed.
  // Requires is_open(); queued after the options it goes with. An armed
  // watch does not keep the listening socket open: once every descriptor of
  // it is closed, its address is free again, ring or no ring.
  void watch_readable();

  // Submits everything queued and returns once every option has been set
  // or refused; nothing but the watch is left in flight. False when the
  // ring itself failed: it is then closed for good, and what the queued
  // connections got is unknown, so the caller sets all their options again
  // with plain calls (setting an option twice does no harm).
  bool apply();

  // Whether the watch has fired; a fired watch is used up by this call.
  // False on a closed ring.
  bool take_readable();

  // Submits what is queued and sleeps until the watch fires, using it up.
  // Requires an armed (or fired) watch on an open ring. False when the ring
  // failed (it is then closed) or was closed already.
  bool wait_readable();

 private:
  // The unit test submits an entry of its own, to see the restrictions at
  // work.
  friend struct OptionRingTestAccess;

  // Submits what is queued and waits until `options` option completions
  // have come, consuming every completion. False when the ring failed.
  bool submit_and_wait(unsigned options);
  // Consumes the completions that have come.
  void reap();
  // The next free submission entry, cleared.
  void* next_entry();
  void close();
  // Whether the calling thread is the one that opened the ring.
  bool on_owner_thread() const;

  int ring_fd_ = -1;
  pthread_t owner_ = {};
  // The set the watch polls, holding the listening socket (see open()).
  int watch_set_ = -1;
  unsigned queued_ = 0;          // entries queued since the last submission
  unsigned options_queued_ = 0;  // of which option entries
  unsigned completed_ = 0;       // option completions not yet waited for
  std::int32_t last_result_ = 0;
  bool watch_armed_ = false;
  bool readable_ = false;
  void* rings_ = nullptr;
  std::size_t rings_size_ = 0;
  void* entries_ = nullptr;
  std::size_t entries_size_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  unsigned char* cqes_ = nullptr;
};

}  // namespace serving::net
