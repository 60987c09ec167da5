#pragma once
// IP literals as the resolver's own files write them (the hosts file, the
// name-server lines of the resolver configuration), and the text form of a
// name server used in lookup failures. Kept apart from the listener's
// address syntax: these files have their own, stricter conventions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serving/ip_address.h"

namespace serving {

// Parses a dotted-quad IPv4 literal (four decimal parts 0 to 255, no
// leading zeros, nothing else) or an IPv6 literal in the usual colon form,
// optionally ending in a dotted quad, optionally followed by "%" and a
// non-empty zone. Returns nothing for anything else. Allocates only for the
// zone text.
std::optional<IpAddress> parse_resolver_ip(std::string_view text);

// The usual text form: dotted quad, or lower-case IPv6 with the longest run
// of zero groups shortened to "::" and IPv4-mapped addresses ending in a
// dotted quad; the zone, if any, after "%".
std::string resolver_ip_text(const IpAddress& address);

// "IP:port" for IPv4, "[IP]:port" for IPv6 (zone inside the brackets).
std::string resolver_endpoint_text(const IpAddress& address, std::uint16_t port);

}  // namespace serving
