#include "serving/dns/resolver.h"

#include <string>

#include "serving/base/failure_text.h"
#include "serving/base/system_file.h"
#include "serving/dns/dns_client.h"
#include "serving/dns/dns_message.h"
#include "serving/dns/hosts_file.h"
#include "serving/dns/resolver_files.h"

namespace serving {

Result<std::vector<IpAddress>> resolve_host_with(std::string_view name, std::string_view hosts_text,
                                                 const ResolvConf& conf) {
  if (!dns_name_valid(name)) return lookup_failure(name, kNoSuchHost);
  std::vector<IpAddress> listed = hosts_lookup(hosts_text, name);
  if (!listed.empty()) return listed;
  return dns_lookup(name, conf);
}

Result<std::vector<IpAddress>> resolve_host(std::string_view name) {
  // An invalid name is refused before any file is opened.
  if (!dns_name_valid(name)) return lookup_failure(name, kNoSuchHost);
  return resolve_host_with(
      name, read_system_file("/etc/hosts", kResolverFileLimit),
      parse_resolv_conf(read_system_file("/etc/resolv.conf", kResolverFileLimit),
                        local_host_name()));
}

}  // namespace serving
