#pragma once
// The accept backend of plain system calls: one setsockopt per option of
// each connection, which is handed on at once, and a poll of the listening
// socket to wait. It works wherever sockets do (any kernel, any sandbox
// that lets the server serve, an emulator), and it takes over for good
// when the ring backend's ring fails.

#include "serving/net/accept/accept_backend.h"

namespace serving::net {

class PlainBackend final : public AcceptBackend {
 public:
  PlainBackend(int listen_fd, ConnectionSink& sink) : listen_fd_(listen_fd), sink_(sink) {}

  // Sets fd's options and hands it on; always true: without a watch, only
  // an accept tells whether another connection waits.
  bool take(int fd) override;
  // Nothing is ever kept back.
  void hand_on() override {}
  int wait() override;

 private:
  int listen_fd_;
  ConnectionSink& sink_;
};

}  // namespace serving::net
