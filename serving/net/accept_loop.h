#pragma once
// Accepting connections on a listening socket and handing them on: the
// policy of which accept failures are waited out, retried or final. How a
// connection gets its options and reaches the sink, and how the thread
// waits for the next one, is the backend's (accept/accept_backend.h).

#include "serving/base/result.h"
#include "serving/net/accept/accept_backend.h"
#include "serving/net/accept/connection_sink.h"
#include "serving/net/listener.h"

namespace serving::net {

// Accepts on listener until an accept failure that is not retried, then
// closes the listening socket and returns that failure:
// "accept tcp " + listener.address_text() + ": accept4: " + error text.
//
// - Each accept uses accept4 with SOCK_NONBLOCK and SOCK_CLOEXEC; each
//   connection goes to backend.take(), which sets its options and hands it
//   to the sink.
// - EAGAIN (or a backend that saw that no other connection waits): the
//   backend hands on what it holds and waits until one may be waiting. A
//   failure of the wait itself ends the loop the same way, with call name
//   "poll".
// - EINTR and ECONNABORTED: accepts again at once. Neither is a failure.
// - EMFILE, ENFILE, ETIMEDOUT: logs "http: Accept error: <failure>;
//   retrying in <wait>" (logger.h) and sleeps, 5ms doubling to at most 1s
//   (accept_backoff.h); any accepted connection resets the wait.
// - Before every retry, back-off or end, what the backend holds is handed
//   on.
//
// backend must have been made for listener's socket. Allocates nothing
// per connection; allocates only to build failure and log texts.
base::Failure run_accept_loop(Listener& listener, AcceptBackend& backend);

// The same with the backend the kernel allows (make_accept_backend),
// handing connections to sink.
base::Failure run_accept_loop(Listener& listener, ConnectionSink& sink);

}  // namespace serving::net
