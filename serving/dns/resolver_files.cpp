/*
 * Supplies the machine's host name and the field splitter that consumes a line from its front.
 */
#include "serving/dns/resolver_files.h"

#include <sys/utsname.h>

namespace serving::dns {

std::string local_host_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

std::string_view next_resolver_field(std::string_view& line) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t start = 0;
  while (start < line.size() && is_space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_space(line[end])) ++end;
  const std::string_view field = line.substr(start, end - start);
  // The separator stays in line and is skipped by the next call: " a b" gives "a" and leaves " b".
  line.remove_prefix(end);
  return field;
}

}  // namespace serving::dns
