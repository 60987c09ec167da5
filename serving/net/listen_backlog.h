#pragma once
// The backlog passed to listen(2): the system's own limit on pending
// connections, read from "/proc/sys/net/core/somaxconn", so that the kernel
// never silently cuts what we ask for and never receives more than it takes.

#include <optional>
#include <string_view>

namespace serving::net {

// Used when the system's value cannot be had.
inline constexpr int kDefaultListenBacklog = 128;

// Computes the backlog from the start of the somaxconn file (nullopt when
// it is absent: missing, unreadable or not a regular file, see
// serving/base/system_file.h) and the kernel version:
// - the first whitespace-separated field (spaces, tabs, CR) of the first
//   line, read as decimal digits up to the first non-digit;
// - no line, no digits, 0, or a value reaching 16777215: 128;
// - above 65535 on a kernel older than 4.1 (whose backlog is 16 bits):
//   65535; otherwise the value unchanged.
// Pure function.
int backlog_from_somaxconn(std::optional<std::string_view> content, int kernel_major,
                           int kernel_minor);

// The major and minor numbers at the start of a kernel release text
// ("6.1.0-18-amd64" gives 6 and 1). A part that is missing reads as 0.
void parse_kernel_release(std::string_view release, int* major, int* minor);

// The process's backlog: read from the file (its first line only) and
// uname(2) on the first call (thread-safe), then kept.
int listen_backlog();

}  // namespace serving::net
