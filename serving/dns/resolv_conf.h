#pragma once
// The resolver configuration: which name servers to ask, which domains to
// try a short name in, and how long and how often to wait. Parsed from the
// text of the system's configuration file with the usual defaults for
// whatever it leaves out; values out of range are clamped, lines that make
// no sense are skipped, so any text yields a usable configuration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serving/addr/ip_address.h"

namespace serving::dns {

struct NameServer {
  addr::IpAddress address;
  std::uint16_t port = 53;

  bool operator==(const NameServer&) const = default;
};

// The text naming a server in lookup failures: "127.0.0.1:53", "[::1]:53".
std::string name_server_text(const NameServer& server);

// The server asked when the configuration names none.
NameServer default_name_server();

inline constexpr std::size_t kResolvMaxServers = 3;
inline constexpr std::size_t kResolvMaxSearch = 16;
inline constexpr int kResolvMaxNdots = 15;
inline constexpr int kResolvMaxTimeoutSeconds = 30;
inline constexpr int kResolvMaxAttempts = 5;

struct ResolvConf {
  // In the order given; parse_resolv_conf never leaves this empty.
  std::vector<NameServer> servers;
  // Domains tried after (or before, see ndots) the name itself, without
  // leading or trailing dots.
  std::vector<std::string> search;
  // A name with at least this many dots is tried as it stands first.
  int ndots = 1;
  // How long to wait for each server on each attempt.
  std::chrono::milliseconds timeout{5000};
  // How many rounds through the server list.
  int attempts = 2;
};

// Reads the configuration text:
//   nameserver IP       up to kResolvMaxServers, port 53 (IPv6 may carry a zone)
//   domain NAME         the search list becomes just NAME
//   search NAME...      the search list becomes these (up to kResolvMaxSearch)
//   options ndots:N timeout:N attempts:N   (N clamped to 0..15, 1..30 s, 1..5)
// A line starting with "#" or ";" is a comment, and so is the rest of a
// line from a field that starts with one. The last "domain" or "search"
// line wins. With no servers the default server is used; with no domain or
// search line the search list is the domain part of `host_name` (what
// follows its first dot), if it has one. Unknown keywords and options,
// invalid addresses and invalid domain names are ignored.
ResolvConf parse_resolv_conf(std::string_view text, std::string_view host_name = {});

}  // namespace serving::dns
