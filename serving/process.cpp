#include "serving/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>
#include <string>

#include "serving/base/std_stream.h"
#include "serving/task_census.h"

namespace serving {
namespace {

void set_disposition(int signo, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
}

bool ignored_at_start(int signo) {
  struct sigaction old = {};
  return sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// The kernel does not apply a default action that would end process 1 of a
// PID namespace (a container's first process), and a signal re-raised from
// a handler is ignored there too; so there the ending signals get this
// handler, which ends the process at once with the status a shell reports
// for a death by that signal.
void end_as_if_killed(int signo) { _exit(128 + signo); }

void dump_and_exit(int signo) {
  census_dump(STDERR_FILENO, signo == SIGQUIT ? "SIGQUIT" : "SIGABRT");
  _exit(2);
}

}  // namespace

void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Lower numbers are open by now, so open() returns exactly fd.
    const int opened = open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    static constexpr char kMessage[] =
        "pellowharn: cannot reopen a standard descriptor on /dev/null\n";
    if (opened >= 0) close(opened);
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(2);
  }
}

void raise_descriptor_limit() {
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void install_signal_dispositions() {
  sigset_t unblock;
  sigemptyset(&unblock);
  const bool first_process = getpid() == 1;
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    if ((signo == SIGHUP || signo == SIGINT) && ignored_at_start(signo)) continue;
    set_disposition(signo, first_process ? end_as_if_killed : SIG_DFL);
    sigaddset(&unblock, signo);
  }
  for (int signo : {SIGQUIT, SIGABRT}) {
    set_disposition(signo, dump_and_exit);
    sigaddset(&unblock, signo);
  }
  for (int signo : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGURG, SIGWINCH, SIGCHLD, SIGIO, SIGPWR,
                    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF}) {
    set_disposition(signo, SIG_IGN);
  }
  // SIGRTMIN is above the signals the C library keeps for its own threads.
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) set_disposition(signo, SIG_IGN);
  for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
    set_disposition(signo, SIG_DFL);
    sigaddset(&unblock, signo);
  }
  // A signal blocked by whoever started us would otherwise never arrive.
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void exit_with_failure(const base::Failure& failure) {
  try {
    std::string line = failure.text();
    line.push_back('\n');
    base::write_std_stream(STDERR_FILENO, line);
  } catch (const std::bad_alloc&) {
    // The line in two writes rather than none.
    base::write_std_stream(STDERR_FILENO, failure.text());
    base::write_std_stream(STDERR_FILENO, "\n");
  }
  _exit(1);
}

}  // namespace serving
