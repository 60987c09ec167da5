#pragma once
// Looking a host name up in the text of a hosts file: lines of an IP
// address followed by the canonical name and its aliases, "#" to the end of
// a line being a comment. The text is scanned as it stands, so a huge or
// hostile file costs one linear pass and no index; the caller bounds how
// much of the file it reads.

#include <cstddef>
#include <string_view>
#include <vector>

#include "serving/addr/ip_address.h"

namespace serving::dns {

// At most this many addresses are returned for one name; a caller takes the
// first IPv4 address or else the first address, so more would only cost
// memory in a file built to exhaust it.
inline constexpr std::size_t kHostsMaxAddresses = 64;

// The addresses that `text` gives for `name`, in file order, each once.
// Names are compared without regard to ASCII case, and a trailing dot on
// either side is ignored ("localhost." finds "localhost"). Lines whose first
// field is not an IP literal are skipped, as are fields longer than any host
// name. Never fails: garbage simply finds nothing.
std::vector<addr::IpAddress> hosts_lookup(std::string_view text, std::string_view name);

}  // namespace serving::dns
