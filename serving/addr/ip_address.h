#pragma once
// An IP address as the listener works with it: IPv4 or IPv6, with the zone
// text of a scoped IPv6 address kept as written.

#include <array>
#include <cstdint>
#include <string>

namespace serving::addr {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes, in network order.
  std::array<std::uint8_t, 16> bytes{};
  std::string zone;  // IPv6 only; empty when unscoped

  bool operator==(const IpAddress&) const = default;
};

}  // namespace serving::addr
