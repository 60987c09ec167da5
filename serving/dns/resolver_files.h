#pragma once
// Reading the resolver's configuration files (hosts file, resolver
// configuration) without trusting them: only regular files are read, never
// more than a bound, and a file cut at the bound loses its unfinished last
// line rather than having half a line taken for a whole one.

#include <cstddef>
#include <string>
#include <string_view>

namespace serving {

// Larger than any sensible hosts file; a bigger one is read this far.
inline constexpr std::size_t kResolverFileLimit = 4 * 1024 * 1024;

// The first `limit` bytes of the file at `path`, cut back to the last
// newline when the file goes on past them. A missing or unreadable file, or
// anything that is not a regular file (a FIFO, a device), reads as empty:
// each file is optional and its absence means the defaults. Opening never
// blocks. Allocates at most `limit` bytes.
std::string read_resolver_file(const char* path, std::size_t limit = kResolverFileLimit);

// Splits off the next field of a line of these files, where spaces, tabs,
// CR, FF and VT separate fields; empty when none is left.
std::string_view next_resolver_field(std::string_view& line);

// This machine's host name, whose domain part is the default search list.
// Empty when it cannot be had.
std::string local_host_name();

}  // namespace serving
