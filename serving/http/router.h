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
// it. For a long target the router therefore does not frame the reply
// whole: it hands back a writer that produces it piece by piece.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serving/http/redirect_writer.h"
#include "serving/http/reply_stream.h"
#include "serving/http/request_head.h"

namespace serving {

using Handler = std::function<void(ReplyStream&, const RequestHead&)>;

// Redirect targets from this length on are written piece by piece.
inline constexpr std::size_t kLongRedirect = 8192;

class Router {
 public:
  // Registers handler for an exact path such as "/hello". Call only before
  // serving starts.
  void handle(std::string_view pattern, Handler handler);

  // Answers one request: the matching handler, or the router's own reply.
  // The router's redirect to a target of `long_redirect` bytes or more is
  // not framed into `reply`: it is returned instead, to be written piece by
  // piece, and `reply` is to be dropped unfinished. Otherwise returns null,
  // and the caller finishes `reply`.
  std::unique_ptr<RedirectWriter> serve(ReplyStream& reply, const RequestHead& request,
                                        std::size_t long_redirect = SIZE_MAX) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // decoded
    Handler handler;
  };
  const Route* match(std::string_view path) const;

  std::vector<Route> routes_;
};

// The process-wide router that the program's endpoints register on.
Router& default_router();

// The router's own replies, usable by any handler.
void reply_not_found(ReplyStream& reply);
void reply_redirect(ReplyStream& reply, const RequestHead& request, std::string_view location,
                    int code);

}  // namespace serving
