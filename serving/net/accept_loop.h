#pragma once
// Accepting connections on a listening socket and handing them on.
//
// The loop knows nothing of what is spoken on a connection: it sets the
// connection's TCP options and gives the descriptor to a sink.

#include "serving/base/result.h"
#include "serving/net/listener.h"

namespace serving {

// Receives each accepted connection. take() becomes the owner of fd (which
// is non-blocking and close-on-exec) and must return promptly: the loop
// does not accept again until it does.
class ConnectionSink {
 public:
  virtual void take(int fd) = 0;

 protected:
  ~ConnectionSink() = default;
};

// Accepts on listener until an accept failure that is not retried, then
// closes the listening socket and returns that failure:
// "accept tcp " + listener.address_text() + ": accept4: " + error text.
//
// - EAGAIN: waits (poll, or the ring's watch) until the socket is readable; EINTR and
//   ECONNABORTED: accepts again at once. None of these is a failure. A
//   failure of the wait itself other than EINTR ends the loop the same way,
//   with call name "poll".
// - EMFILE, ENFILE, ETIMEDOUT: logs "http: Accept error: <failure>;
//   retrying in <wait>" (logger.h) and sleeps, 5ms doubling to at most 1s;
//   any accepted connection resets the wait.
// - Each connection gets its options (connection_options.h), then goes to
//   sink.take(). Where the kernel lets them be set through a ring
//   (option_ring.h), a connection that arrives alone is handed on at once,
//   and a watch of the listening socket submitted with its options tells
//   whether another is waiting; if none is, the loop sleeps on that watch
//   instead of accepting once more to find none and then waiting. When
//   more are waiting they are accepted until an accept finds none, up to
//   OptionRing::kBatch at a time, get their options together and are
//   handed on in the order accepted.
//
// Allocates nothing per connection; allocates only to build failure and
// log texts.
Failure run_accept_loop(Listener& listener, ConnectionSink& sink);

}  // namespace serving
