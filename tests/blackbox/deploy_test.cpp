// Replicas behind the shipped load balancer configuration
// (deploy/haproxy/haproxy.cfg): the configuration passes the proxy's own
// check, and with the build's binary as three replicas on loopback every
// request is answered while replicas are killed between requests. The
// proxy is the host's program, started in the foreground as a child of the
// test and ended by its id; the replicas are the build's binary (through
// the emulator on a cross build).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/harness.h"

namespace blackbox {
namespace {

const std::string kGreeting = R"({"message":"hello from morlandix","version":")";

std::string config_path() {
  return std::string(PELLOWHARN_SOURCE_DIR) + "/deploy/haproxy/haproxy.cfg";
}

// The proxy's executable: PATH first, then the system directories that a
// non-root PATH often lacks. Empty when it is not installed.
std::string find_proxy() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/haproxy";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The whole environment the configuration reads its addresses from.
std::vector<std::string> proxy_env(int front, const std::vector<int>& replicas) {
  std::vector<std::string> env = {"PELLOWHARN_FRONTEND=127.0.0.1:" + std::to_string(front)};
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    env.push_back("PELLOWHARN_REPLICA_" + std::to_string(i + 1) +
                  "=127.0.0.1:" + std::to_string(replicas[i]));
  }
  return env;
}

// The proxy in the foreground (-db), with the configuration named
// explicitly so that no file of the machine's own is read. It writes no
// pid file and opens no socket but its listener: the configuration names
// none.
struct Proxy {
  Process process;
  int port;
  bool listening;

  static Proxy start(const std::string& program, const std::vector<int>& replicas) {
    const int port = free_port();
    Proxy proxy{Process::exec({program, "-db", "-f", config_path()}, proxy_env(port, replicas)),
                port, false};
    const int fd = connect_to("127.0.0.1", port);
    proxy.listening = fd >= 0;
    if (fd >= 0) close(fd);
    return proxy;
  }
};

// One request for /hello?from=client on fd, kept alive; the reply's status
// line, marked when the body is not the greeting. The query keeps these
// requests apart from the proxy's health checks, which ask for /hello.
std::string ask(int fd, std::string_view method = "GET") {
  send_all(fd, std::string(method) +
                   " /hello?from=client HTTP/1.1\r\nHost: client\r\nContent-Length: 0\r\n\r\n");
  const std::string reply = read_reply(fd);
  const std::string status = reply.substr(0, reply.find("\r\n"));
  if (status != "HTTP/1.1 200 OK") return status.empty() ? "(no reply)" : status;
  return reply.find(kGreeting) == std::string::npos ? status + " without the greeting" : status;
}

std::string ask_fresh(int port, std::string_view method = "GET") {
  const int fd = connect_to("127.0.0.1", port);
  if (fd < 0) return "(no connection)";
  std::string status = ask(fd, method);
  close(fd);
  return status;
}

TEST(Deploy, ProxyConfigurationPassesItsCheckWithoutWarnings) {
  const std::string program = find_proxy();
  ASSERT_FALSE(program.empty()) << "haproxy is not installed; scripts/install-deps installs it";
  Process check =
      Process::exec({program, "-c", "-f", config_path()}, proxy_env(free_port(), {1, 2, 3}));
  const std::string out = check.read_stdout(1 << 16);
  const std::string err = check.read_stderr_all();
  const std::optional<int> status = check.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << err;
  EXPECT_NE(out.find("Configuration file is valid"), std::string::npos) << out;
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;
}

TEST(Deploy, EveryRequestIsAnsweredWhileReplicasAreKilled) {
  const std::string program = find_proxy();
  ASSERT_FALSE(program.empty()) << "haproxy is not installed; scripts/install-deps installs it";
  std::vector<Server> replicas;
  for (int i = 0; i < 3; ++i) replicas.push_back(Server::start());
  Proxy proxy = Proxy::start(program, {replicas[0].port, replicas[1].port, replicas[2].port});
  ASSERT_TRUE(proxy.listening) << proxy.process.read_stderr_all(1s);

  // One client keeps its connection across the kills; the others connect
  // anew for each request. Nine requests go around the three replicas
  // three times, so the dead ones are picked while the proxy still counts
  // them as up, and some go over pooled connections to them.
  const int kept = connect_to("127.0.0.1", proxy.port);
  ASSERT_GE(kept, 0);
  auto every_request_answered = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(ask(kept), "HTTP/1.1 200 OK") << "kept connection, request " << i;
      EXPECT_EQ(ask_fresh(proxy.port), "HTTP/1.1 200 OK") << "fresh connection, request " << i;
    }
  };
  every_request_answered("all three replicas up");

  for (int victim : {0, 1}) {
    replicas[victim].process.signal(SIGKILL);
    ASSERT_TRUE(replicas[victim].process.wait().has_value());
    every_request_answered(victim == 0 ? "replica 1 killed" : "replicas 1 and 2 killed");
  }
  close(kept);
  EXPECT_TRUE(proxy.process.running()) << proxy.process.read_stderr_until("\n", 1s);
}

// A replica that dies in the middle of every request it is sent: it reads
// the head and closes without a reply. It answers the proxy's health
// checks (plain /hello), so that the proxy keeps sending it requests.
class DyingReplica {
 public:
  DyingReplica() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 64);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DyingReplica() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // How many requests it has cut off so far.
  int cut() const { return cut_; }

 private:
  void serve() {
    while (!stop_) {
      struct pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string head = read_head(fd);
      if (head.starts_with("GET /hello HTTP/")) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      } else if (!head.empty()) {
        ++cut_;
      }
      close(fd);
    }
  }

  // Reads up to the end of a request head, for at most two seconds. The
  // harness's readers keep per-descriptor state for the test's thread and
  // are not used here.
  static std::string read_head(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd p = {fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cut_{0};
  std::thread thread_;
};

// A request cut off by a dying replica is sent again to another one only
// when sending it twice does no harm: a GET is answered, a POST gets the
// proxy's 502 and reached the dying replica once.
TEST(Deploy, OnlyIdempotentRequestsAreSentAgainAfterAReplicaCutThemOff) {
  const std::string program = find_proxy();
  ASSERT_FALSE(program.empty()) << "haproxy is not installed; scripts/install-deps installs it";
  DyingReplica dying;
  std::vector<Server> replicas;
  for (int i = 0; i < 2; ++i) replicas.push_back(Server::start());
  Proxy proxy = Proxy::start(program, {dying.port(), replicas[0].port, replicas[1].port});
  ASSERT_TRUE(proxy.listening) << proxy.process.read_stderr_all(1s);

  struct Case {
    const char* method;
    const char* when_cut;
  };
  for (const Case& c : {Case{"GET", "HTTP/1.1 200 OK"}, Case{"POST", "HTTP/1.1 502 Bad Gateway"}}) {
    SCOPED_TRACE(c.method);
    // Round robin reaches the dying replica within three requests.
    bool reached = false;
    for (int i = 0; i < 6 && !reached; ++i) {
      const int before = dying.cut();
      const std::string status = ask_fresh(proxy.port, c.method);
      reached = dying.cut() != before;
      EXPECT_EQ(status, reached ? c.when_cut : "HTTP/1.1 200 OK") << "request " << i;
      // Cut off once: not sent to the dying replica a second time.
      EXPECT_LE(dying.cut(), before + 1);
    }
    EXPECT_TRUE(reached) << "no request reached the dying replica";
  }
}

}  // namespace
}  // namespace blackbox
