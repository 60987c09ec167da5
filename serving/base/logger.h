#pragma once
// The server's log: one line per message on standard error, prefixed with
// the local date and time.

#include <ctime>
#include <string>
#include <string_view>

namespace serving::base {

// Reads the process's time zone once and for all: TZ when set (a rule
// string, a zone name with or without a leading ':', or a zone file's
// path), else the system's zone ("/etc/localtime"). A TZ that is set but
// empty, or a zone that cannot be read, means UTC. Call it before serving:
// the log's lines are written exactly when no descriptor is free, so a zone
// file could not be opened then. A zone file changed later is not read
// again.
void load_time_zone();

// Writes "YYYY/MM/DD HH:MM:SS " + message + "\n" to descriptor 2 as one
// write, under a process-wide lock so lines from different threads never
// interleave. The time is local, in the zone that load_time_zone() read (or
// that the first line reads, if it was never called). A broken pipe ends
// the process by SIGPIPE; other write failures are ignored (see
// std_stream.h). Allocates the line.
void log_line(std::string_view message);

// The prefix for one reading of the clock in the loaded zone: `clock_result`
// is what clock_gettime returned and `now` what it filled in. A failed
// reading gives the epoch (1970/01/01 00:00:00 UTC, in local time), an
// obviously wrong time rather than whatever `now` holds.
std::string log_stamp(int clock_result, const timespec& now);

// The 20-byte prefix "YYYY/MM/DD HH:MM:SS " for a broken-down time. A year
// outside 0..9999 is written with as many digits as it needs (and a sign).
std::string log_time_prefix(const std::tm& local);

}  // namespace serving::base
