#pragma once
// Host-name resolution inside the program: the hosts file first, then DNS
// as the resolver configuration says. No shared library is needed at run
// time, so the static binary resolves names on any machine.

#include <string_view>
#include <vector>

#include "serving/addr/ip_address.h"
#include "serving/base/result.h"
#include "serving/dns/resolv_conf.h"

namespace serving::dns {

// Resolves a host name to its addresses, in the order found. On failure the
// text is the lookup failure, e.g. "lookup NAME: no such host", or
// "lookup NAME on 127.0.0.1:53: no such host" when a DNS server answered.
// Reads "/etc/hosts" and "/etc/resolv.conf" (bounded) on every call.
base::Result<std::vector<addr::IpAddress>> resolve_host(std::string_view name);

// The same with the files' contents given: an invalid name fails at once
// ("lookup NAME: no such host"); a name the hosts text lists gives those
// addresses in file order and asks no server; any other name goes to
// dns_lookup with `conf`.
base::Result<std::vector<addr::IpAddress>> resolve_host_with(std::string_view name,
                                                             std::string_view hosts_text,
                                                             const ResolvConf& conf);

}  // namespace serving::dns
