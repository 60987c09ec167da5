#include "serving/dns/hosts_file.h"

#include <algorithm>

#include "serving/addr/ip_literal.h"
#include "serving/addr/ip_text.h"
#include "serving/base/ascii.h"
#include "serving/base/system_file.h"
#include "serving/dns/resolver_files.h"

namespace serving::dns {
namespace {

std::string_view strip_final_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool same_name(std::string_view a, std::string_view b) {
  return base::equal_fold(strip_final_dot(a), strip_final_dot(b));
}

// Longer than any IP literal with a zone worth reading, or any host name.
constexpr std::size_t kMaxFieldLength = 255;

}  // namespace

std::vector<addr::IpAddress> hosts_lookup(std::string_view text, std::string_view name) {
  std::vector<addr::IpAddress> found;
  if (strip_final_dot(name).empty()) return found;
  while (!text.empty() && found.size() < kHostsMaxAddresses) {
    std::string_view line = base::next_line(text);
    line = line.substr(0, line.find('#'));

    std::string_view address_field = next_resolver_field(line);
    if (address_field.empty() || address_field.size() > kMaxFieldLength) continue;
    bool matched = false;
    for (std::string_view field = next_resolver_field(line); !field.empty();
         field = next_resolver_field(line)) {
      if (field.size() <= kMaxFieldLength && same_name(field, name)) {
        matched = true;
        break;
      }
    }
    if (!matched) continue;
    // The address is parsed only for lines that name the host, so a file of
    // garbage costs a scan and nothing more.
    std::optional<addr::IpAddress> address = addr::parse_ip_literal(address_field);
    if (!address) continue;
    if (std::find(found.begin(), found.end(), *address) == found.end()) {
      found.push_back(std::move(*address));
    }
  }
  return found;
}

}  // namespace serving::dns
