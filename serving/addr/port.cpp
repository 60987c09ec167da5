#include "serving/addr/port.h"

#include <cstdint>
#include <optional>
#include <string>

#include "serving/base/ascii.h"
#include "serving/base/failure_text.h"

namespace serving::addr {
namespace {

constexpr std::uint32_t kMaxPort = 65535;

base::Failure invalid_port(std::string_view port) {
  return base::address_failure(port, "invalid port");
}

// The value of a signed decimal, saturated just above the port range, or
// nullopt when the text is not a sign plus digits.
std::optional<std::uint32_t> numeric_port(std::string_view text, bool* negative) {
  *negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    *negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxPort) value = kMaxPort + 1;  // stays out of range, never wraps
  }
  return value;
}

template <class Lookup>
base::Result<int> resolve_with(std::string_view port, Lookup&& lookup) {
  if (port.empty()) return 0;

  bool negative = false;
  if (std::optional<std::uint32_t> number = numeric_port(port, &negative)) {
    if (*number > kMaxPort || (negative && *number != 0)) return invalid_port(port);
    return static_cast<int>(*number);
  }

  if (port.size() <= kMaxServiceNameLength) {
    char lowered[kMaxServiceNameLength];
    for (std::size_t i = 0; i < port.size(); ++i) lowered[i] = base::ascii_lower(port[i]);
    if (std::optional<int> found = lookup().find(std::string_view(lowered, port.size()))) {
      if (*found < 0 || *found > static_cast<int>(kMaxPort)) return invalid_port(port);
      return *found;
    }
  }

  std::string name = "tcp/";
  name.append(port);
  return base::lookup_failure(name, "unknown port");
}

}  // namespace

base::Result<int> resolve_port(std::string_view port, const ServiceTable& services) {
  return resolve_with(port, [&]() -> const ServiceTable& { return services; });
}

base::Result<int> resolve_port(std::string_view port) {
  // The table is only read when a name has to be looked up.
  return resolve_with(port, []() -> const ServiceTable& { return system_service_table(); });
}

}  // namespace serving::addr
