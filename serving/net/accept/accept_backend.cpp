/*
 * Chooses the accept backend by trying to open the ring; one that does not open is destroyed on
 * return.
 */
#include "serving/net/accept/accept_backend.h"

#include "serving/net/accept/plain_backend.h"
#include "serving/net/accept/ring_backend.h"

namespace serving::net {

std::unique_ptr<AcceptBackend> make_accept_backend(int listen_fd, ConnectionSink& sink) {
  auto ring = std::make_unique<RingBackend>(listen_fd, sink);
  if (ring->open()) return ring;
  return std::make_unique<PlainBackend>(listen_fd, sink);
}

}  // namespace serving::net
