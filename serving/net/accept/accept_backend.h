#pragma once
// How accepted connections get their options and reach the sink, and how
// the accepting thread waits for the next one: the part of accepting that
// is system calls, below the accept loop's policy (accept_loop.h).
//
// Two backends: plain calls (plain_backend.h), and the kernel's submission
// ring (ring_backend.h), which sets the options of a burst of connections
// in one system call and watches the listening socket in the same call.
// One is chosen once, at start, by probing the kernel; the loop never asks
// which it has.
//
// Either way each connection gets the options of connection_options.h, in
// their order, and connections reach the sink in the order they were
// taken. Neither backend allocates per connection.

#include <memory>

#include "serving/net/accept/connection_sink.h"

namespace serving::net {

class AcceptBackend {
 public:
  virtual ~AcceptBackend() = default;

  // Takes fd, a connection just accepted from the listening socket: sets
  // its options and hands it to the sink, at once or, with a burst, by the
  // next hand_on() or wait() at the latest. Returns whether another
  // connection may be waiting; false only when the backend has learnt, as it
  // handed this one on, that none is, so that an accept would find none.
  virtual bool take(int fd) = 0;

  // Hands on every connection taken and not yet handed on.
  virtual void hand_on() = 0;

  // Hands on what was taken, then sleeps until a connection may be waiting
  // on the listening socket (it may have gone again by the time it is
  // accepted). Returns 0, or the errno of a wait that failed (its call is
  // "poll").
  virtual int wait() = 0;
};

// The ring backend where the kernel sets socket options through its
// submission ring (RingBackend::open()), else the plain one; both for
// listen_fd, a listening stream socket, handing connections to sink. Called
// once, before accepting; throws std::bad_alloc as start-up does.
std::unique_ptr<AcceptBackend> make_accept_backend(int listen_fd, ConnectionSink& sink);

}  // namespace serving::net
