#pragma once
// Where accepted connections go. The accepting side knows nothing of what
// is spoken on a connection: it sets the connection's TCP options and gives
// the descriptor to a sink.

namespace serving::net {

// Receives each accepted connection. take() becomes the owner of fd (which
// is non-blocking and close-on-exec, with its options set) and must return
// promptly: nothing is accepted again until it does.
class ConnectionSink {
 public:
  virtual void take(int fd) = 0;

 protected:
  ~ConnectionSink() = default;
};

}  // namespace serving::net
