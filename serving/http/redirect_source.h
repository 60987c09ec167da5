#pragma once
// The parts of the router's redirect that repeat its target, as body
// sources (serving/http/body_source.h), for a target long enough that its
// expansions are not to be held whole.
//
// A redirect repeats its target twice, escaped (in Location and in the
// body's link), so its reply can be six times the size of the request that
// asked for it. Held whole for a client that reads slowly, or not at all,
// that would let one request head cost several times the head limit. The
// sources keep the target, once, and expand a slice of it per piece; their
// bytes are exactly those the router writes whole (serving/http/router.h).

#include <memory>
#include <string>

#include "serving/http/body_source.h"

namespace serving::http {

struct RedirectSources {
  std::unique_ptr<BodySource> location;  // the Location value
  std::unique_ptr<BodySource> body;      // the HTML body linking to the target, when asked for
};

// `target` as the router gives it (not yet escaped); `code` the redirect's
// status, whose reason phrase is the link's text. What the sources keep is
// counted in the client memory budget; throws std::bad_alloc when the
// budget refuses it.
RedirectSources redirect_sources(std::string target, int code, bool with_body);

}  // namespace serving::http
