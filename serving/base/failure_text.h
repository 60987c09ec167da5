#pragma once
// The wordings of the failure texts that several places compose, each in
// one function beside the Failure it makes (result.h), so that one kind of
// failure reads the same wherever it comes from. Each composer allocates
// its text and lets std::bad_alloc through: a caller that must go on when
// memory runs out catches it around the call, as result.h describes.

#include <string_view>

#include "serving/base/result.h"

namespace serving::base {

// The reason of a lookup that found no address for a name.
inline constexpr std::string_view kNoSuchHost = "no such host";

// "CALL: TEXT": the system call `call` failed with err, TEXT being
// errno_text(err): "epoll_create1: too many open files".
Failure call_failure(std::string_view call, int err);

// "OP tcp ADDRESS: CALL: TEXT": the system call `call` failed with err on
// the TCP socket for `address` (a local address's text) while doing `op`
// ("listen", "accept"): "listen tcp :8080: bind: address already in use".
Failure socket_failure(std::string_view op, std::string_view address, std::string_view call,
                       int err);

// "lookup NAME: REASON": looking `name` up failed, no server having given
// the answer: "lookup tcp/nosuch: unknown port", "lookup db: i/o timeout".
Failure lookup_failure(std::string_view name, std::string_view reason);

// "lookup NAME on SERVER: REASON", or the text above when `server` is
// empty: the name server SERVER gave the answer ("lookup db on
// 127.0.0.1:53: no such host").
Failure lookup_failure(std::string_view name, std::string_view server, std::string_view reason);

// "address ADDRESS: REASON": the address text (or only its port) is not
// usable: "address 8080: missing port in address", "address 70000: invalid
// port".
Failure address_failure(std::string_view address, std::string_view reason);

}  // namespace serving::base
