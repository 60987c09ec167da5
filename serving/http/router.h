#pragma once
// The path router: exact-path routes registered before serving starts, and
// the router's own replies for everything else (redirect to the cleaned
// path, not found, 400 for the target "*").
//
// Routes are only read once serving has started, so routing takes no lock.
// A path is matched segment by segment, each segment percent-decoded on its
// own; a segment that does not decode is compared as received.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serving/http/reply_stream.h"
#include "serving/http/request_head.h"

namespace serving {

using Handler = std::function<void(ReplyStream&, const RequestHead&)>;

class Router {
 public:
  // Registers handler for an exact path such as "/hello". Call only before
  // serving starts.
  void handle(std::string_view pattern, Handler handler);

  // Answers one request: the matching handler, or the router's own reply.
  void serve(ReplyStream& reply, const RequestHead& request) const;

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

// Where the router redirects a request whose path is not in its clean form
// (the cleaned path, with the query kept); empty when it does not.
std::optional<std::string> redirect_location(const RequestHead& request);

// The router's own replies, usable by any handler.
void reply_not_found(ReplyStream& reply);
void reply_redirect(ReplyStream& reply, const RequestHead& request, std::string_view location,
                    int code);

}  // namespace serving
