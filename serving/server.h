#pragma once
// Serving: listen on an address and answer HTTP/1.x on every connection
// with a router, until an accept failure that is not retried.
//
// The accept loop runs on the calling thread; connections are spread over
// one worker thread per CPU this process may run on.

#include <string_view>

#include "serving/base/result.h"
#include "serving/http/router.h"

namespace serving {

// Never returns except with the failure that ended serving. Seals `router`
// before the first connection: from then on it is only read.
base::Failure serve(std::string_view address, http::Router& router);

}  // namespace serving
