#pragma once
// IP address literals as a listening address's host may hold them.

#include <optional>
#include <string_view>

#include "serving/addr/ip_address.h"

namespace serving::addr {

// Parses text as an IP address literal, or gives nullopt when it is not one
// (the caller then treats the text as a host name).
// - IPv4: exactly four decimal parts 0..255 joined by '.', each without a
//   leading zero ("1.2.3.4"; "01.2.3.4" is not a literal: it is ambiguous).
// - IPv6: hexadecimal groups joined by ':', at most one "::" standing for at
//   least one zero group, and optionally a dotted IPv4 part for the last 32
//   bits; then optionally '%' and a non-empty zone, kept as written. The
//   brackets of the address syntax are not part of the literal.
// A zone on an IPv4 address makes the text no literal. Allocates only the
// zone text.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

}  // namespace serving::addr
