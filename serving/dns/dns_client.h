#pragma once
// Asking name servers for a host's addresses: the search list, the A and
// AAAA queries over UDP with a retry over TCP for a truncated reply, and
// the rounds through the servers with a time limit on each wait. The
// configuration is passed in, servers and ports included, so the exchange
// can be pointed at any server; nothing here reads a file.
//
// Blocking: the calling thread waits in poll() on one socket at a time, at
// most conf.timeout per server per attempt (per query for the TCP retry),
// for each name on the search list. No threads, no signals.

#include <string>
#include <string_view>
#include <vector>

#include "serving/addr/ip_address.h"
#include "serving/base/result.h"
#include "serving/dns/resolv_conf.h"

namespace serving::dns {

// The fully qualified names (ending in ".") tried for `name`, in order. A
// name ending in "." is absolute and tried alone. Otherwise a name with at
// least conf.ndots dots is tried as it stands before the search domains,
// and one with fewer after them. Candidates too long to ask for are left
// out; an invalid name gives none.
std::vector<std::string> dns_search_names(std::string_view name, const ResolvConf& conf);

// The addresses of `name` from the first candidate name that has any: its
// A addresses, then its AAAA addresses, each in answer order.
//
// Failures, NAME being `name` as given and SERVER a name_server_text():
//   "lookup NAME: no such host"              the name is invalid, no query sent
//   "lookup NAME on SERVER: no such host"    SERVER answered: no such name, or
//                                            no address of either type
//   "lookup NAME on SERVER: server misbehaving"
//                                            SERVER answered with a failure code,
//                                            or over TCP with a reply not to
//                                            our query
//   "lookup NAME: i/o timeout"               no usable reply in time
//   "lookup NAME: connection refused"        a server could not be reached:
//                                            the errno_text() of the call that
//                                            failed
// When a candidate gets no definite answer (a timeout or a failure) and no
// later candidate has addresses, that failure is reported rather than "no
// such host", since the name may well exist.
base::Result<std::vector<addr::IpAddress>> dns_lookup(std::string_view name,
                                                      const ResolvConf& conf);

}  // namespace serving::dns
