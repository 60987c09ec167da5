#pragma once
// The usual text form of an IP address, as failure texts show it.

#include <string>

#include "serving/ip_address.h"

namespace serving {

// Appends the address (without its zone) to out.
// IPv4: dotted decimal, "127.0.0.1".
// IPv6: lower-case hexadecimal groups without leading zeros; the longest run
// of two or more zero groups (the first such run on a tie) written as "::";
// an IPv4-mapped address as "::ffff:" and the dotted IPv4 address.
void append_ip_text(std::string& out, const IpAddress& ip);

// The same as a new string.
std::string ip_text(const IpAddress& ip);

}  // namespace serving
