#pragma once
// The server's log: one line per message on standard error, prefixed with
// the local date and time.

#include <ctime>
#include <string>
#include <string_view>

namespace serving {

// Writes "YYYY/MM/DD HH:MM:SS " + message + "\n" to descriptor 2 as one
// write, under a process-wide lock so lines from different threads never
// interleave. The time is local: TZ when set, else the system's zone. A
// broken pipe ends the process by SIGPIPE; other write failures are
// ignored (see std_stream.h). Allocates the line.
void log_line(std::string_view message);

// The 20-byte prefix "YYYY/MM/DD HH:MM:SS " for a broken-down time. A year
// outside 0..9999 is written with as many digits as it needs (and a sign).
std::string log_time_prefix(const std::tm& local);

}  // namespace serving
