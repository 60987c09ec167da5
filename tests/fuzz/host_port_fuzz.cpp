// Listening addresses: splitting and port parsing never fail without a
// text, and a port that parses is in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serving/addr/host_port.h"
#include "serving/addr/port.h"
#include "serving/addr/service_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  static const serving::addr::ServiceTable table = serving::addr::ServiceTable::built_in();
  const auto split = serving::addr::split_host_port(address);
  if (!split.ok()) {
    if (split.failure().text().empty()) std::abort();
    return 0;
  }
  const auto port = serving::addr::resolve_port(split.value().port, table);
  if (port.ok() ? (port.value() < 0 || port.value() > 65535) : port.failure().text().empty()) {
    std::abort();
  }
  return 0;
}
