/*
 * Answers a name from the hosts text if it is listed there, and otherwise hands it to DNS.
 * resolve_host gathers the system's files and host name, then leaves the decision to
 * resolve_host_with.
 */
#include "serving/dns/resolver.h"

#include <string>

#include "serving/base/failure_text.h"
#include "serving/base/system_file.h"
#include "serving/dns/dns_client.h"
#include "serving/dns/dns_message.h"
#include "serving/dns/hosts_file.h"
#include "serving/dns/resolver_files.h"

namespace serving::dns {

base::Result<std::vector<addr::IpAddress>> resolve_host_with(std::string_view name,
                                                             std::string_view hosts_text,
                                                             const ResolvConf& conf) {
  // Checked here as well because this function can be called directly with a name nobody has
  // tested.
  if (!dns_name_valid(name)) return base::lookup_failure(name, base::kNoSuchHost);
  std::vector<addr::IpAddress> listed = hosts_lookup(hosts_text, name);
  if (!listed.empty()) return listed;
  return dns_lookup(name, conf);
}

base::Result<std::vector<addr::IpAddress>> resolve_host(std::string_view name) {
  // An invalid name is refused before any file is opened.
  if (!dns_name_valid(name)) return base::lookup_failure(name, base::kNoSuchHost);
  // The temporaries made in this expression live until the call returns, so views of them hold
  // throughout the lookup.
  return resolve_host_with(
      name, base::read_system_file("/etc/hosts", kResolverFileLimit),
      parse_resolv_conf(base::read_system_file("/etc/resolv.conf", kResolverFileLimit),
                        local_host_name()));
}

}  // namespace serving::dns
