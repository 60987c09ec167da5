#pragma once
// Writing the program's own lines (banner, failure line, accept-retry log)
// to standard output or standard error.
//
// A reader that has gone away must end the process the way a default
// SIGPIPE would, even though the process ignores SIGPIPE so that client
// connections cannot kill it. Every other write failure is dropped: there is
// nowhere left to report it.

#include <string_view>

namespace serving::base {

// Writes all of bytes to fd with no user-space buffering: one write(2) when
// the kernel takes it whole, further writes for the rest after a short
// write, a retry after EINTR, and a wait for writability after EAGAIN (a
// non-blocking descriptor inherited from the parent). EPIPE ends the process
// by SIGPIPE (see die_by_sigpipe); any other failure abandons the write
// silently. No allocation, no lock: callers that need whole lines among
// several threads serialise themselves.
void write_std_stream(int fd, std::string_view bytes);

// Ends the process by SIGPIPE with the default action: restores SIG_DFL,
// unblocks the signal for the calling thread and raises it. Does not return.
[[noreturn]] void die_by_sigpipe();

}  // namespace serving::base
