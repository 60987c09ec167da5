#include "serving/http/router.h"

#include <optional>
#include <utility>

#include "serving/base/ascii.h"
#include "serving/http/http_chars.h"
#include "serving/http/path_clean.h"
#include "serving/http/redirect_source.h"
#include "serving/http/redirect_text.h"
#include "serving/http/status_text.h"

namespace serving::http {
namespace {

// Compares a received segment, decoded (or as received when it does not
// decode), with a decoded route segment, without building the decoded text.
bool segment_equals(std::string_view received, std::string_view decoded) {
  if (!valid_escapes(received)) return received == decoded;
  std::size_t j = 0;
  for (std::size_t i = 0; i < received.size(); ++i, ++j) {
    char c = received[i];
    if (c == '%') {
      c = static_cast<char>(base::hex_value(received[i + 1]) * 16 +
                            base::hex_value(received[i + 2]));
      i += 2;
    }
    if (j >= decoded.size() || decoded[j] != c) return false;
  }
  return j == decoded.size();
}

// Where the router redirects a request whose path is not in its clean form
// (the cleaned path, with the query kept); empty when it does not.
std::optional<std::string> redirect_location(const RequestHead& request) {
  // CONNECT names a tunnel, not a document: its path is matched as given.
  if (request.target == "*" || request.method == "CONNECT" || is_clean_path(request.path)) {
    return std::nullopt;
  }
  std::string location = clean_path(request.path);
  if (!request.query.empty()) {
    location.push_back('?');
    location.append(request.query);
  }
  return location;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  SERVING_ASSERT(!sealed_, "routes are set only before serving starts");
  Route route;
  route.handler = std::move(handler);
  // Stored decoded, so matching compares decoded with decoded.
  std::string_view rest = pattern.substr(pattern.empty() ? 0 : 1);
  while (true) {
    const std::size_t slash = rest.find('/');
    route.segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  routes_.push_back(std::move(route));
}

const Router::Route* Router::match(std::string_view path) const {
  if (path.empty() || path[0] != '/') return nullptr;
  for (const Route& route : routes_) {
    std::string_view rest = path.substr(1);
    bool ok = true;
    for (std::size_t i = 0; ok && i < route.segments.size(); ++i) {
      const std::size_t slash = rest.find('/');
      const bool last = i + 1 == route.segments.size();
      if (last != (slash == std::string_view::npos)) {
        ok = false;
        break;
      }
      ok = segment_equals(rest.substr(0, slash), route.segments[i]);
      if (!last) rest.remove_prefix(slash + 1);
    }
    if (ok) return &route;
  }
  return nullptr;
}

void Router::serve(ReplyStream& reply, const RequestHead& request) const {
  if (request.target == "*") {
    // Nothing is addressed by "*" here; an HTTP/1.1 peer must not reuse
    // a connection that carried it.
    if (request.at_least_1_1()) {
      reply.set_header("Connection", "close");
    }
    reply.set_status(400);
    return;
  }
  if (std::optional<std::string> location = redirect_location(request)) {
    reply_redirect(reply, request, std::move(*location), 307, long_redirect_);
    return;
  }
  if (const Route* route = match(request.path)) {
    route->handler(reply, request);
    return;
  }
  reply_not_found(reply);
}

void reply_not_found(ReplyStream& reply) {
  reply.set_header("Content-Type", "text/plain; charset=utf-8");
  reply.set_header("X-Content-Type-Options", "nosniff");
  reply.set_status(404);
  reply.write("404 page not found\n");
}

void reply_redirect(ReplyStream& reply, const RequestHead& request, std::string location, int code,
                    std::size_t piecewise_from) {
  const bool had_type = reply.has_header("Content-Type");
  const bool get = request.method == "GET";
  const bool with_body = !had_type && get;
  if (!had_type && (get || request.method == "HEAD")) {
    reply.set_header("Content-Type", "text/html; charset=utf-8");
  }
  if (location.size() >= piecewise_from) {
    RedirectSources sources = redirect_sources(std::move(location), code, with_body);
    reply.set_header_later("Location", std::move(sources.location));
    reply.set_status(code);
    if (with_body) reply.write_later(std::move(sources.body));
    return;
  }
  std::string target;
  target.reserve(location.size());
  append_location(target, location);
  reply.set_header("Location", target);
  reply.set_status(code);
  if (with_body) {
    std::string body;
    append_redirect_body(body, location, code);
    reply.write(body);
  }
}

Router& default_router() {
  static Router router;
  return router;
}

}  // namespace serving::http
