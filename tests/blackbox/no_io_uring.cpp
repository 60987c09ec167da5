// no_io_uring COMMAND [ARG...]: runs COMMAND with the kernel's submission
// ring (io_uring) refused, as a sandbox that filters it would: its three
// system calls fail with EPERM, for COMMAND and everything it starts. The
// black-box tests start the server through it to run the plain accept
// backend on a kernel that would give the ring.
//
// Exits with status 126, saying why, when the filter cannot be installed or
// does not hold, so that a test run through it fails rather than passes on
// the ring; 127 when COMMAND cannot be run.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The architecture the filter admits: this program's own. A system call
// made in another one (the 32-bit calls of a 64-bit kernel, the x32 calls
// of x86-64) has other numbers, which this filter does not know, so it
// ends the process instead of slipping through.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kX32Bit = 0x40000000;
#elif defined(__i386__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_ARM;
#else
#error "no_io_uring does not know this architecture"
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return {code, if_true, if_false, k};
}

bool install_filter() {
  constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  const sock_filter program[] = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __x86_64__
      jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
      statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
      jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_RET | BPF_K, kRefuse),
  };
  const sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
                             const_cast<sock_filter*>(program)};
  // Without this, only a privileged process may install a filter; with it,
  // nothing COMMAND runs can gain privileges the filter would not bind.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

int give_up(const char* what) {
  std::fprintf(stderr, "no_io_uring: %s: %s\n", what, std::strerror(errno));
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_io_uring COMMAND [ARG...]\n");
    return 2;
  }
  if (!install_filter()) return give_up("cannot install the filter");
  // The filter must hold before anything runs under it.
  if (syscall(__NR_io_uring_setup, 1, nullptr) != -1 || errno != EPERM) {
    return give_up("io_uring_setup is not refused with EPERM");
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "no_io_uring: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
