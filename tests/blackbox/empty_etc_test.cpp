// A root with nothing in /etc, as in an image that holds only the program:
// no services file, no hosts file, no resolver configuration, no zone file.
// The program must start and serve there, and a host name must fail at once
// rather than wait for a name server that is not there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/blackbox/harness.h"
#include "tests/blackbox/private_files.h"
#include "tests/blackbox/system_sockets.h"

namespace blackbox {
namespace {

constexpr int kNoNamespace = 77;

// Gives the calling process a network of its own with only loopback, up
// (so nothing listens on port 53), and an empty tmpfs over /etc in a
// private mount namespace.
bool enter_empty_root() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request = {};
  std::strcpy(request.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// Runs `body` in a child process inside an empty root. The child's failed
// expectations print as they happen; its exit status tells the parent
// whether there were any. The wait is bounded only so that a stuck child
// cannot hang the run.
void in_empty_root(const std::function<void()>& body) {
  if (std::optional<std::string> why = PrivateFiles::unavailable()) GTEST_SKIP() << *why;
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = kNoNamespace;
    if (enter_empty_root()) {
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    }
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the run in an empty root did not end";
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  ASSERT_NE(WEXITSTATUS(status), kNoNamespace)
      << "cannot make a network and an empty /etc of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above";
}

TEST(EmptyEtc, ServesWithTheBuiltInServiceNames) {
  in_empty_root([] {
    // "http" is a name only the built-in table can give here.
    const std::string address = "127.0.0.1:http";
    Process p = Process::start({"ADDR=" + address});
    EXPECT_TRUE(p.read_stdout_until("\n") == banner_line(address));
    const int waited = connect_to("127.0.0.1", 80);
    ASSERT_GE(waited, 0) << row_label(p.read_stderr_all(100ms));
    close(waited);
    EXPECT_TRUE(greets("127.0.0.1", 80));
  });
}

TEST(EmptyEtc, AHostNameFailsWithoutWaitingForANameServer) {
  in_empty_root([] {
    const auto started = std::chrono::steady_clock::now();
    // No name server answered, so the line names none.
    expect_failure("nowhere.test:8080", "listen tcp: lookup nowhere.test: connection refused");
    // With no resolver configuration, a query waits up to five seconds for
    // its reply; a refused one must not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  });
}

}  // namespace
}  // namespace blackbox
