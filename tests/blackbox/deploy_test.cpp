// Replicas behind the shipped load balancer configuration
// (deploy/haproxy/haproxy.cfg): the configuration passes the proxy's own
// check; the proxy finds the replicas as the records of one name, asked of
// a DNS stub on loopback (never the machine's name servers), follows them
// as records are added, and with the build's binary as replicas every
// request is answered while replicas are killed between requests. The
// replicas listen on one port of 127.0.0.11, 127.0.0.12, ..., since records
// carry no port. The proxy is the host's program, started in the foreground
// as a child of the test and ended by its id; the replicas are the build's
// binary (through the emulator on a cross build).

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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/harness.h"
#include "tests/dns_stub.h"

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

// The name the replicas are found under, and the loopback address of the
// i-th replica (0-based): 127.0.0.11, 127.0.0.12, ...
const std::string kReplicasName = "replicas.deploy.test";
std::string replica_address(int i) { return "127.0.0." + std::to_string(11 + i); }

// The whole environment the configuration reads its addresses from.
std::vector<std::string> proxy_env(int front, int dns_port, int replica_port) {
  return {"PELLOWHARN_FRONTEND=127.0.0.1:" + std::to_string(front),
          "PELLOWHARN_REPLICAS=" + kReplicasName + ":" + std::to_string(replica_port),
          "PELLOWHARN_DNS=127.0.0.1:" + std::to_string(dns_port)};
}

// The proxy in the foreground (-db), with the configuration named
// explicitly so that no file of the machine's own is read. It writes no
// pid file and opens no socket but its listener and the one it asks the
// name server from: the configuration names none other.
struct Proxy {
  Process process;
  int port;
  bool listening;
  std::string log;

  static Proxy start(const std::string& program, const dns_stub::DnsStub& dns, int replica_port) {
    const int port = free_port();
    Proxy proxy{Process::exec({program, "-db", "-f", config_path()},
                              proxy_env(port, dns.port(), replica_port)),
                port,
                false,
                {}};
    const int fd = connect_to("127.0.0.1", port);
    proxy.listening = fd >= 0;
    if (fd >= 0) close(fd);
    return proxy;
  }

  // Waits until `n` replica slots have been filled from the name's
  // records (the proxy logs each one); whether they were within 10 s.
  bool wait_for_replicas(int n) {
    const std::string filled = "administratively READY thanks to valid DNS answer";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int count = 0;
      std::size_t at = 0;
      // Each slot's line, not the copy the proxy also prints while starting.
      while ((at = log.find("\nServer replicas/", at)) != std::string::npos) {
        const std::size_t end = log.find('\n', at + 1);
        if (end == std::string::npos) break;
        if (log.substr(at, end - at).find(filled) != std::string::npos) ++count;
        at = end;
      }
      if (count >= n) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      log += process.read_stderr_until(filled, left);
    }
  }
};

// A DNS stub on loopback whose one name has a record per replica, for the
// proxy to find them by.
std::unique_ptr<dns_stub::DnsStub> replicas_name(int count) {
  auto dns = std::make_unique<dns_stub::DnsStub>(0, std::chrono::seconds(60));
  for (int i = 0; i < count; ++i) dns->add_a(kReplicasName, replica_address(i));
  return dns;
}

// The build's binary listening on `address`:`port`, ready to take
// connections.
struct Replica {
  Process process;
  bool listening;

  static Replica start(const std::string& address, int port) {
    Replica replica{Process::start({"ADDR=" + address + ":" + std::to_string(port)}), false};
    const int fd = connect_to(address, port);
    replica.listening = fd >= 0;
    if (fd >= 0) close(fd);
    return replica;
  }
};

// Three replicas of the build's binary behind the proxy, which has found
// them through their name.
struct ThreeReplicas {
  std::vector<Replica> replicas;
  std::unique_ptr<dns_stub::DnsStub> dns;
  std::optional<Proxy> proxy;

  // Fails the test (fatally) when any of them does not come up.
  void start() {
    const std::string program = find_proxy();
    ASSERT_FALSE(program.empty()) << "haproxy is not installed; scripts/install-deps installs it";
    const int replica_port = free_port();
    for (int i = 0; i < 3; ++i) {
      replicas.push_back(Replica::start(replica_address(i), replica_port));
      ASSERT_TRUE(replicas.back().listening) << replica_address(i);
    }
    dns = replicas_name(3);
    ASSERT_TRUE(dns->ok());
    proxy.emplace(Proxy::start(program, *dns, replica_port));
    ASSERT_TRUE(proxy->listening) << proxy->process.read_stderr_all(1s);
    ASSERT_TRUE(proxy->wait_for_replicas(3)) << proxy->log;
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
  Process check = Process::exec({program, "-c", "-f", config_path()},
                                proxy_env(free_port(), free_port(), free_port()));
  const std::string out = check.read_stdout(1 << 16);
  const std::string err = check.read_stderr_all();
  const std::optional<int> status = check.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << err;
  EXPECT_NE(out.find("Configuration file is valid"), std::string::npos) << out;
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;
}

TEST(Deploy, EveryRequestIsAnsweredWhileReplicasAreKilled) {
  ThreeReplicas three;
  ASSERT_NO_FATAL_FAILURE(three.start());
  std::vector<Replica>& replicas = three.replicas;
  Proxy& proxy = *three.proxy;

  // One client keeps its connection across the kills; the others connect
  // anew for each request. Nine requests go around the three replicas
  // three times, so the dead ones are picked while the proxy still counts
  // them as up, and some go over pooled connections to them. Their
  // records stay, as a dead process's would until something removes it.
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

// A replica that is alive but stuck (stopped): its kernel still completes
// handshakes and takes requests, and nothing answers them. A GET that
// reaches it is sent again to another replica and answered; a POST is not
// sent again and gets the proxy's 504, well before the proxy's 10 s for a
// replica that waits on a client's body. That longer wait is what a client
// sending a body longer than the proxy buffers, in pieces further apart than
// a stuck replica is given, still needs to be answered.
TEST(Deploy, AStuckReplicaCostsARetryAndASlowBodyIsStillAnswered) {
  ThreeReplicas three;
  ASSERT_NO_FATAL_FAILURE(three.start());
  std::vector<Replica>& replicas = three.replicas;
  Proxy& proxy = *three.proxy;

  // A POST of 48 KiB in 6 pieces 300 ms apart, answered by a replica that
  // is not stuck.
  const int slow = connect_to("127.0.0.1", proxy.port);
  ASSERT_GE(slow, 0);
  const std::string piece(8192, 'x');
  send_all(slow, "POST /hello?from=client HTTP/1.1\r\nHost: client\r\nContent-Length: " +
                     std::to_string(6 * piece.size()) + "\r\n\r\n");
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    send_all(slow, piece);
  }
  const std::string reply = read_reply(slow);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK") << "a body in slow pieces";
  close(slow);

  // Stuck before the health checks can tell: round robin reaches it within
  // three requests of each method.
  replicas[0].process.signal(SIGSTOP);
  int post_errors = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask_fresh(proxy.port, "GET"), "HTTP/1.1 200 OK") << "GET " << i;
    const auto start = std::chrono::steady_clock::now();
    const std::string status = ask_fresh(proxy.port, "POST");
    const auto took = std::chrono::steady_clock::now() - start;
    if (status == "HTTP/1.1 504 Gateway Time-out") {
      ++post_errors;
      EXPECT_LT(took, 2s) << "the POST's 504 came as late as a slow body's";
    } else {
      EXPECT_EQ(status, "HTTP/1.1 200 OK") << "POST " << i;
    }
  }
  EXPECT_LE(post_errors, 1);
  EXPECT_TRUE(proxy.process.running()) << proxy.process.read_stderr_until("\n", 1s);
}

// A stand-in replica on `address`:`port` that tells the test what reached
// it. It answers the proxy's health checks (plain /hello) with 200, and
// the clients' requests (/hello?from=client) either with 200 too or, when
// dying, by closing without a reply after reading the head, as a replica
// killed in the middle of a request would.
class FakeReplica {
 public:
  enum class Mode { kAnswer, kDie };

  FakeReplica(const std::string& address, int port, Mode mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(listener_, 64) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeReplica() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  bool listening() const { return listening_; }
  // How many clients' requests reached it so far (answered or cut off).
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      struct pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string head = read_head(fd);
      const bool health_check = head.starts_with("GET /hello HTTP/");
      if (!health_check && !head.empty()) ++requests_;
      if (health_check || (!head.empty() && mode_ == Mode::kAnswer)) {
        send_all(fd, kReply);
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

  // The greeting's shape, so that the clients' checks hold for it too.
  inline static const std::string kBody = kGreeting + "fake\"}";
  inline static const std::string kReply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
      "\r\nConnection: close\r\n\r\n" + kBody;

  const Mode mode_;
  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// As many replicas as the name has records: each one gets its share of the
// requests, and one whose record is added later is found without a reload.
TEST(Deploy, ReplicasAreFoundAndFollowedThroughTheirName) {
  const std::string program = find_proxy();
  ASSERT_FALSE(program.empty()) << "haproxy is not installed; scripts/install-deps installs it";
  const int replica_port = free_port();
  constexpr int kReplicas = 5;
  std::vector<std::unique_ptr<FakeReplica>> replicas;
  for (int i = 0; i < kReplicas; ++i) {
    replicas.push_back(std::make_unique<FakeReplica>(replica_address(i), replica_port,
                                                     FakeReplica::Mode::kAnswer));
    ASSERT_TRUE(replicas.back()->listening()) << replica_address(i);
  }
  // The last replica's record comes later.
  const auto dns = replicas_name(kReplicas - 1);
  ASSERT_TRUE(dns->ok());
  Proxy proxy = Proxy::start(program, *dns, replica_port);
  ASSERT_TRUE(proxy.listening) << proxy.process.read_stderr_all(1s);
  ASSERT_TRUE(proxy.wait_for_replicas(kReplicas - 1)) << proxy.log;

  // Round robin: two rounds reach every replica that has a record.
  for (int i = 0; i < 2 * (kReplicas - 1); ++i) {
    ASSERT_EQ(ask_fresh(proxy.port), "HTTP/1.1 200 OK") << "request " << i;
  }
  for (int i = 0; i < kReplicas - 1; ++i) {
    EXPECT_GE(replicas[i]->requests(), 1) << replica_address(i);
  }
  EXPECT_EQ(replicas[kReplicas - 1]->requests(), 0) << "reached before it had a record";

  // The proxy asks the name again every second; the new replica gets
  // requests once it has.
  dns->add_a(kReplicasName, replica_address(kReplicas - 1));
  ASSERT_TRUE(proxy.wait_for_replicas(kReplicas)) << proxy.log;
  for (int i = 0; i < 2 * kReplicas; ++i) {
    ASSERT_EQ(ask_fresh(proxy.port), "HTTP/1.1 200 OK") << "request " << i;
  }
  EXPECT_GE(replicas[kReplicas - 1]->requests(), 1) << "the replica added later";
  EXPECT_GT(dns->count(kReplicasName, dns_stub::kTypeA), 1u) << "the name was asked once only";
}

// A request cut off by a dying replica is sent again to another one only
// when sending it twice does no harm: a GET is answered, a POST gets the
// proxy's 502 and reached the dying replica once.
TEST(Deploy, OnlyIdempotentRequestsAreSentAgainAfterAReplicaCutThemOff) {
  const std::string program = find_proxy();
  ASSERT_FALSE(program.empty()) << "haproxy is not installed; scripts/install-deps installs it";
  const int replica_port = free_port();
  FakeReplica dying(replica_address(0), replica_port, FakeReplica::Mode::kDie);
  ASSERT_TRUE(dying.listening());
  std::vector<Replica> replicas;
  for (int i = 1; i < 3; ++i) {
    replicas.push_back(Replica::start(replica_address(i), replica_port));
    ASSERT_TRUE(replicas.back().listening) << replica_address(i);
  }
  const auto dns = replicas_name(3);
  ASSERT_TRUE(dns->ok());
  Proxy proxy = Proxy::start(program, *dns, replica_port);
  ASSERT_TRUE(proxy.listening) << proxy.process.read_stderr_all(1s);
  ASSERT_TRUE(proxy.wait_for_replicas(3)) << proxy.log;

  struct Case {
    const char* method;
    const char* when_cut;
  };
  for (const Case& c : {Case{"GET", "HTTP/1.1 200 OK"}, Case{"POST", "HTTP/1.1 502 Bad Gateway"}}) {
    SCOPED_TRACE(c.method);
    // Round robin reaches the dying replica within three requests.
    bool reached = false;
    for (int i = 0; i < 6 && !reached; ++i) {
      const int before = dying.requests();
      const std::string status = ask_fresh(proxy.port, c.method);
      reached = dying.requests() != before;
      EXPECT_EQ(status, reached ? c.when_cut : "HTTP/1.1 200 OK") << "request " << i;
      // Cut off once: not sent to the dying replica a second time.
      EXPECT_LE(dying.requests(), before + 1);
    }
    EXPECT_TRUE(reached) << "no request reached the dying replica";
  }
}

}  // namespace
}  // namespace blackbox
