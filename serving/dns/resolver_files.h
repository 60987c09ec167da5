#pragma once
// What the resolver's configuration files (hosts file, resolver
// configuration) share beyond how they are read (serving/base/system_file.h):
// how far they are read, how their lines split into fields, and the host
// name that stands in for a missing search list.

#include <cstddef>
#include <string>
#include <string_view>

namespace serving::dns {

// How much of each file is read: larger than any sensible hosts file; a
// bigger one is read this far, less the line the bound cuts.
inline constexpr std::size_t kResolverFileLimit = 4 * 1024 * 1024;

// Splits off the next field of a line of these files, where spaces, tabs,
// CR, FF and VT separate fields; empty when none is left.
std::string_view next_resolver_field(std::string_view& line);

// This machine's host name, whose domain part is the default search list.
// Empty when it cannot be had.
std::string local_host_name();

}  // namespace serving::dns
