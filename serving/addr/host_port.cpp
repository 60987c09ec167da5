#include "serving/addr/host_port.h"

#include "serving/base/failure_text.h"

namespace serving::addr {
base::Result<HostPort> split_host_port(std::string_view address) {
  constexpr auto npos = std::string_view::npos;
  const std::size_t last_colon = address.rfind(':');
  if (last_colon == npos) return base::address_failure(address, "missing port in address");

  HostPort out;
  // Where to start looking for stray brackets: after the opening one, and
  // after the closing one.
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == npos) return base::address_failure(address, "missing ']' in address");
    if (end + 1 == address.size()) return base::address_failure(address, "missing port in address");
    if (end + 1 != last_colon) {
      // Either more colons follow the bracket, or something else does.
      if (address[end + 1] == ':')
        return base::address_failure(address, "too many colons in address");
      return base::address_failure(address, "missing port in address");
    }
    out.host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    out.host = address.substr(0, last_colon);
    if (out.host.find(':') != npos)
      return base::address_failure(address, "too many colons in address");
  }
  if (address.find('[', open_from) != npos) {
    return base::address_failure(address, "unexpected '[' in address");
  }
  if (address.find(']', close_from) != npos) {
    return base::address_failure(address, "unexpected ']' in address");
  }
  out.port = address.substr(last_colon + 1);
  return out;
}

}  // namespace serving::addr
