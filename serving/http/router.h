#pragma once
// The path router: exact-path routes registered before serving starts, and
// the router's own replies for everything else (redirect to the cleaned
// path, not found, 400 for the target "*").
//
// Routes are only read once serving has started, so routing takes no lock.
// A path is matched segment by segment, each segment percent-decoded on its
// own; a segment that does not decode is compared as received.
//
// A redirect repeats its target, escaped, in Location and in the body, so
// its reply can be several times the size of the request that asked for
// it. For a long target the router therefore leaves both to body sources
// (serving/http/redirect_source.h), which the connection writes piece by
// piece as the client reads.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "serving/base/assert.h"
#include "serving/http/reply_stream.h"
#include "serving/http/request_head.h"

namespace serving::http {

// A route's handler. It runs on whichever worker thread serves the
// request, concurrently with itself on the others, so what it shares it
// only reads (or guards itself); and it runs inside that worker's turn, so
// it must not block: every other connection of the worker waits for it.
// It sets its status and headers before it writes (header names as
// literals: the stream keeps views of them); the debug builds stop a
// handler that does otherwise (reply_stream.h).
using Handler = std::function<void(ReplyStream&, const RequestHead&)>;

// Redirect targets from this length on are written piece by piece, unless
// the router is told otherwise.
inline constexpr std::size_t kLongRedirect = 8192;

class Router {
 public:
  // Registers handler for an exact path such as "/hello". Call only before
  // serving starts (checked: see seal()).
  void handle(std::string_view pattern, Handler handler);
  // Redirect targets from `bytes` on are written piece by piece (the bytes
  // on the wire are the same either way). Call only before serving starts.
  void set_long_redirect(std::size_t bytes) {
    SERVING_ASSERT(!sealed_, "routes are set only before serving starts");
    long_redirect_ = bytes;
  }
  // Marks the start of serving: from here on the routes are only read, by
  // any thread, without a lock, so handle() and set_long_redirect() must
  // not be called again. The server calls it before its first connection.
  void seal() { sealed_ = true; }

  // Answers one request into `reply`: the matching handler, or the router's
  // own reply. The caller finishes `reply`.
  void serve(ReplyStream& reply, const RequestHead& request) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // decoded
    Handler handler;
  };
  const Route* match(std::string_view path) const;

  std::vector<Route> routes_;
  std::size_t long_redirect_ = kLongRedirect;
  // Written once, before the threads that read the routes exist.
  bool sealed_ = false;
};

// The process-wide router that the program's endpoints register on.
Router& default_router();

// The router's own replies, usable by any handler. A redirect to a target
// of `piecewise_from` bytes or more is written piece by piece.
void reply_not_found(ReplyStream& reply);
void reply_redirect(ReplyStream& reply, const RequestHead& request, std::string location, int code,
                    std::size_t piecewise_from = kLongRedirect);

}  // namespace serving::http
