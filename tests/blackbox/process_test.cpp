// Start-up and process behaviour: the banner, ADDR, standard streams,
// exit statuses and signals.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "tests/blackbox/harness.h"
#include "version.h"

namespace blackbox {
namespace {

std::string banner_for(std::string_view address) {
  return "morlandix " + std::string(Version) + " listening on " + std::string(address) + "\n";
}

bool answers_hello(const std::string& host, int port) {
  const int fd = connect_to(host, port);
  if (fd < 0) return false;
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string reply = read_reply(fd);
  close(fd);
  return reply.starts_with("HTTP/1.1 200 OK\r\n");
}

TEST(Process, BannerIsTheAddressAsGivenThenServing) {
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Process p = Process::start({"ADDR=" + address});
  EXPECT_EQ(p.read_stdout_until("\n"), banner_for(address));
  EXPECT_TRUE(answers_hello("127.0.0.1", port));
}

TEST(Process, DefaultAddressWhenAddrIsUnsetOrEmpty) {
  if (port_taken(8080)) GTEST_SKIP() << "port 8080 is in use on this machine";
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"ADDR="}}) {
    SCOPED_TRACE(env.empty() ? "unset" : "empty");
    Process p = Process::start(env);
    EXPECT_EQ(p.read_stdout_until("\n"), banner_for(":8080"));
    EXPECT_TRUE(answers_hello("127.0.0.1", 8080));
    EXPECT_TRUE(answers_hello("::1", 8080));
    p.signal(SIGKILL);
    p.wait();
  }
}

// Nothing the process leaves behind (in the kernel included) keeps its
// address taken once it has ended, so a supervisor can start it again on
// the same address at once, whether it was stopped or killed.
TEST(Process, AddressIsFreeAgainOnceTheProcessHasEnded) {
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (const int signo : {SIGKILL, SIGTERM}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(strsignal(signo)) + ", round " + std::to_string(round));
      Process p = Process::start({"ADDR=" + address});
      ASSERT_EQ(p.read_stdout_until("\n"), banner_for(address));
      ASSERT_TRUE(answers_hello("127.0.0.1", port));
      p.signal(signo);
      ASSERT_TRUE(p.wait().has_value());
      EXPECT_EQ(p.read_stderr_all(), "");
    }
  }
}

TEST(Process, FirstAddrEntryCounts) {
  if (program_emulated()) {
    // A user-mode emulator rebuilds the environment and keeps one entry per
    // name, so a duplicate cannot reach the program through it.
    GTEST_SKIP() << "duplicate environment entries do not survive the emulator";
  }
  const int first = free_port();
  const int second = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(first);
  Process p =
      Process::start({"ADDR=" + address, "ADDR=127.0.0.1:" + std::to_string(second), "OTHER=x"});
  EXPECT_EQ(p.read_stdout_until("\n"), banner_for(address));
  EXPECT_TRUE(answers_hello("127.0.0.1", first));
}

TEST(Process, ListenFailuresPrintOneLineAndExitWithStatusOne) {
  // Hold a port so that binding it fails.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Row {
    std::string address;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"8080", "listen tcp: address 8080: missing port in address\n"},
      {busy, "listen tcp " + busy + ": bind: address already in use\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Process p = Process::start({"ADDR=" + row.address});
    EXPECT_EQ(p.read_stdout_until("\n"), banner_for(row.address));
    EXPECT_EQ(p.read_stderr_all(), row.line);
    const std::optional<int> status = p.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
  }
  close(holder);
}

// The soft and hard descriptor limits of a running process, as its
// /proc/<pid>/limits shows them; empty when it cannot be read.
std::optional<std::pair<std::string, std::string>> descriptor_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  constexpr std::string_view kName = "Max open files";
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(kName)) continue;
    std::istringstream fields(line.substr(kName.size()));
    std::pair<std::string, std::string> soft_hard;
    if (fields >> soft_hard.first >> soft_hard.second) return soft_hard;
  }
  return std::nullopt;
}

// Started under a soft limit below the hard one, the server raises it to
// the hard limit before it announces itself; with nothing to raise, it
// keeps what it was given. Under an emulator the limits read are the
// emulator's, which is the process that holds the descriptors.
TEST(Process, RaisesTheSoftDescriptorLimitToTheHardLimit) {
  rlimit own = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 8192) GTEST_SKIP() << "the hard descriptor limit here is below 8192";
  const struct {
    std::string limits;
    std::pair<std::string, std::string> expected;
  } cases[] = {
      {"1024:8192", {"8192", "8192"}},
      {"512:512", {"512", "512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    const int port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Process p =
        Process::start({"ADDR=" + address}, Stdout::kPipe, {"prlimit", "--nofile=" + c.limits});
    ASSERT_EQ(p.read_stdout_until("\n"), banner_for(address));
    EXPECT_EQ(descriptor_limits(p.pid()), c.expected);
    EXPECT_TRUE(answers_hello("127.0.0.1", port));
  }
}

TEST(Process, ServesWithStandardOutputClosed) {
  const int port = free_port();
  Process p = Process::start({"ADDR=127.0.0.1:" + std::to_string(port)}, Stdout::kClosed);
  EXPECT_TRUE(answers_hello("127.0.0.1", port));
  EXPECT_TRUE(p.running());
}

TEST(Process, BrokenStandardOutputKillsBySigpipeBeforeListening) {
  const int port = free_port();
  Process p = Process::start({"ADDR=127.0.0.1:" + std::to_string(port)}, Stdout::kReaderGone);
  const std::optional<int> status = p.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
  EXPECT_EQ(p.read_stderr_all(1s), "");
  // Nothing ever listened there (a bind probe would race with other tests'
  // client ports; a refused connection does not).
  EXPECT_LT(connect_to("127.0.0.1", port, 0ms), 0);
}

TEST(Process, SignalsEndTheProcessAsPromised) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    Server server = Server::start();
    server.process.signal(signo);
    const std::optional<int> status = server.process.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), signo);
    EXPECT_EQ(server.process.read_stderr_all(1s), "");
  }
}

// The id, as seen from here, of the only child of `parent`; -1 when there
// is none (yet).
pid_t only_child(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

// As the first process of a PID namespace (a container's), where the
// kernel ignores a default action that would end it, the same signals end
// it with the status a shell gives a death by them.
TEST(Process, AsTheFirstProcessSignalsEndItWithTheirStatus) {
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --pid does not work here";
  }
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    const int port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // unshare passes on its child's exit status as its own.
    Process p = Process::start({"ADDR=" + address}, Stdout::kPipe,
                               {"unshare", "--pid", "--fork", "--mount-proc"});
    ASSERT_EQ(p.read_stdout_until("\n"), banner_for(address));
    ASSERT_TRUE(answers_hello("127.0.0.1", port));
    const pid_t first = only_child(p.pid());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, signo), 0);
    // Bounded only so that a fault cannot hang the run.
    const std::optional<int> status = p.wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after the signal";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 128 + signo);
  }
}

TEST(Process, IgnoredSignalsChangeNothing) {
  Server server = Server::start();
  for (int signo : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGCHLD, SIGWINCH}) {
    server.process.signal(signo);
  }
  EXPECT_TRUE(answers_hello("127.0.0.1", server.port));
  EXPECT_TRUE(server.process.running());
}

// From outside, SIGABRT is the operator's as SIGQUIT is (a failed
// assertion inside ends by the signal instead: base/assert_test.cpp).
TEST(Process, QuitAndAbortDumpTheTasksAndExitWithStatusTwo) {
  for (const auto& [signo, name] : {std::pair{SIGQUIT, "SIGQUIT"}, std::pair{SIGABRT, "SIGABRT"}}) {
    Server server = Server::start();
    const int idle = server.connect();
    server.process.signal(signo);
    const std::optional<int> status = server.process.wait();
    ASSERT_TRUE(status.has_value()) << name;
    EXPECT_TRUE(WIFEXITED(*status)) << name;
    EXPECT_EQ(WEXITSTATUS(*status), 2) << name;
    const std::string dump = server.process.read_stderr_all(2s);
    EXPECT_TRUE(dump.starts_with(std::string(name) + ": running tasks\n")) << dump;
    EXPECT_NE(dump.find("accept loop"), std::string::npos) << dump;
    EXPECT_NE(dump.find("client memory: 0 connections evicted since start\n"), std::string::npos)
        << dump;
    close(idle);
  }
}

}  // namespace
}  // namespace blackbox
