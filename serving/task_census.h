#pragma once
// The running tasks, as the diagnostic dump on SIGQUIT or SIGABRT shows
// them: the accept loop and each worker with its open connections, then the
// connections evicted to make room in the client memory budget.
// Registration happens while serving starts; the dump may run in a signal
// handler at any moment, so it reads lock-free atomics and writes with
// write(2) only.

namespace serving {

class Worker;

void census_add_worker(const Worker* worker);
void census_set_accepting(bool accepting);

// Writes the dump to fd, headed by the signal's name. Async-signal-safe.
void census_dump(int fd, const char* signal_name);

}  // namespace serving
