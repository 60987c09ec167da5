#pragma once
// The port part of a listening address: empty, a number, or a service name.

#include <string_view>

#include "serving/addr/service_table.h"
#include "serving/base/result.h"

namespace serving::addr {

// Resolves port text to a port number 0..65535.
// - Empty: 0, so that the system picks a free port.
// - An optional single '+' or '-' followed by ASCII digits only (a sign
//   with no digits reads as 0): that number, which must lie in 0..65535 ("-0"
//   is 0). Otherwise the failure "address " + port + ": invalid port". Any
//   number of digits is accepted without overflow.
// - Anything else is a service name: lowered (A-Z only) and looked up in
//   services; a name longer than kMaxServiceNameLength bytes never matches.
//   No match: "lookup tcp/" + port as written + ": unknown port". A table
//   entry above 65535 gives the invalid-port failure.
// Allocates only for the failure text and the table lookup.
base::Result<int> resolve_port(std::string_view port, const ServiceTable& services);

// The same with the process-wide table (built-in plus "/etc/services"),
// which is read on the first call that needs it.
base::Result<int> resolve_port(std::string_view port);

}  // namespace serving::addr
