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
// - EAGAIN: waits (poll) until the socket is readable; EINTR and
//   ECONNABORTED: accepts again at once. None of these is a failure. A
//   failure of the wait itself other than EINTR ends the loop the same way,
//   with call name "poll".
// - EMFILE, ENFILE, ETIMEDOUT: logs "http: Accept error: <failure>;
//   retrying in <wait>" (logger.h) and sleeps, 5ms doubling to at most 1s;
//   any accepted connection resets the wait.
// - Each connection gets TCP_NODELAY 1 (a failure is ignored), then
//   SO_KEEPALIVE 1, TCP_KEEPIDLE 15 s, TCP_KEEPINTVL 15 s and TCP_KEEPCNT 9
//   (a failure skips the rest), and then goes to sink.take().
//
// Allocates nothing per connection; allocates only to build failure and
// log texts.
Failure run_accept_loop(Listener& listener, ConnectionSink& sink);

// Applies the per-connection options above to fd. Exposed for tests.
void set_connection_options(int fd);

}  // namespace serving
