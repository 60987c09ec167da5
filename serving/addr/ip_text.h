#pragma once
// The usual text form of an IP address, as failure texts show it.

#include <cstdint>
#include <string>

#include "serving/addr/ip_address.h"

namespace serving::addr {

// Appends the address (without its zone) to out.
// IPv4: dotted decimal, "127.0.0.1".
// IPv6: lower-case hexadecimal groups without leading zeros; the longest run
// of two or more zero groups (the first such run on a tie) written as "::";
// an IPv4-mapped address as "::ffff:" and the dotted IPv4 address.
void append_ip_text(std::string& out, const IpAddress& ip);

// The same as a new string.
std::string ip_text(const IpAddress& ip);

// The address with "%" and the zone after a scoped IPv6 address.
std::string ip_zone_text(const IpAddress& ip);

// "IP:port", with the address (and zone) in brackets when it holds a ":":
// "127.0.0.1:53", "[::1]:53", "[fe80::1%eth0]:80".
std::string endpoint_text(const IpAddress& ip, int port);

}  // namespace serving::addr
