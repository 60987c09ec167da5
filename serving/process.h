#pragma once
// Process-wide set-up that comes before anything else: standard
// descriptors that exist, room for as many descriptors as the system
// allows, and the signal dispositions the program promises.

#include <string_view>

#include "serving/base/result.h"

namespace serving {

// Reopens each of descriptors 0, 1 and 2 that is closed on "/dev/null", so
// that output meant for a closed stream is dropped instead of landing in a
// socket or file opened later under the same number. Exits with status 2
// and a diagnostic when that is impossible.
void ensure_standard_descriptors();

// Raises the soft limit on open descriptors to the hard limit. An idle
// connection holds little more than its socket, so with the usual soft
// limit of 1,024 descriptors run out long before memory does. A limit that
// cannot be raised is kept: the process serves with what it has, and the
// accept loop waits out running out as it always does. Call before
// listening.
void raise_descriptor_limit();

// Signal dispositions: SIGHUP, SIGINT and SIGTERM end the process with the
// default action (SIGHUP and SIGINT stay ignored if they were at start);
// as process 1 of its PID namespace, where the kernel would ignore them,
// they end it at once with exit status 128 plus the signal's number;
// SIGQUIT and SIGABRT dump the running tasks and exit with status 2;
// SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGURG, SIGWINCH, SIGCHLD, SIGIO,
// SIGPWR, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF and the real-time signals
// the C library leaves to programs are ignored; job control keeps its
// default. Call before any thread starts, so every thread inherits it.
void install_signal_dispositions();

// Writes the failure's text and a newline as one write to standard error
// and ends the process at once with status 1: nothing is drained.
[[noreturn]] void exit_with_failure(const base::Failure& failure);

}  // namespace serving
