#include "serving/net/accept_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serving/net/net_probes.h"
#include "tests/unit/net/accept/backends.h"
#include "tests/unit/net/descriptor_limit.h"
#include "tests/unit/net/loopback_client.h"
#include "tests/unit/net/socket_option_checks.h"

namespace serving::net {
namespace {

bool kernel_takes(int level, int name, int value) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = setsockopt(fd, level, name, &value, sizeof value) == 0;
  close(fd);
  return ok;
}

// The loop's policy against each backend.
class AcceptLoopTest : public testing::TestWithParam<Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, AcceptLoopTest, testing::Values(Backend::kPlain, Backend::kRing),
                         backend_name);

TEST_P(AcceptLoopTest, AcceptedConnectionsGetTheirOptions) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  Listener& listener = listening.value();
  const int port = listener.address().port;
  const std::string address = listener.address_text();

  // Connected before the loop starts: the handshake completes in the
  // backlog, so the loop finds it at once.
  const int client = connect_loopback(AF_INET, port);
  ASSERT_GE(client, 0);
  RecordingSink sink(listener.fd(), 1);
  const std::unique_ptr<AcceptBackend> backend = make_backend(GetParam(), listener.fd(), sink);
  SKIP_UNLESS_RING_OPENED(backend != nullptr);
  base::Failure ended = run_accept_loop(listener, *backend);
  close(client);

  EXPECT_EQ(ended.text().rfind("accept tcp " + address + ": accept4: ", 0), 0u) << ended.text();
  EXPECT_FALSE(listener.is_open());
  ASSERT_EQ(sink.fds().size(), 1u);
  const int fd = sink.fds().front();

  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // A kernel that refuses an option skips it and the ones after it; only
  // check what this kernel supports at all.
  if (!kernel_takes(IPPROTO_TCP, TCP_KEEPIDLE, 15)) GTEST_SKIP() << "no TCP_KEEPIDLE here";
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  if (!kernel_takes(IPPROTO_TCP, TCP_KEEPINTVL, 15)) GTEST_SKIP() << "no TCP_KEEPINTVL here";
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  if (!kernel_takes(IPPROTO_TCP, TCP_KEEPCNT, 9)) GTEST_SKIP() << "no TCP_KEEPCNT here";
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

TEST_P(AcceptLoopTest, DualStackDefaultAcceptsBothFamilies) {
  base::Result<Listener> listening = listen_tcp(":0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  Listener& listener = listening.value();
  if (!dual_stack_available()) GTEST_SKIP() << "no dual-stack IPv6 on this machine";
  const int port = listener.address().port;

  std::vector<int> clients;
  clients.push_back(connect_loopback(AF_INET, port));
  ASSERT_GE(clients.back(), 0);
  const int v6_client = connect_loopback(AF_INET6, port);
  if (v6_client >= 0) clients.push_back(v6_client);

  // The loop runs on a thread of its own, as it would in the server, while
  // this thread connects; the backend is made on that thread, the only one
  // that may use a ring.
  RecordingSink sink(listener.fd(), clients.size() + 1);
  std::string ended;
  bool opened = true;
  std::thread loop([&] {
    const std::unique_ptr<AcceptBackend> backend = make_backend(GetParam(), listener.fd(), sink);
    opened = backend != nullptr;
    if (opened) ended = run_accept_loop(listener, *backend).text();
  });
  // One more, made while the loop waits for readability.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clients.push_back(connect_loopback(AF_INET, port));
  loop.join();
  for (int fd : clients) close(fd);
  SKIP_UNLESS_RING_OPENED(opened);

  EXPECT_EQ(ended.rfind("accept tcp [::]:" + std::to_string(port) + ": accept4: ", 0), 0u) << ended;
  ASSERT_EQ(sink.fds().size(), clients.size());
  if (v6_client < 0) GTEST_SKIP() << "no IPv6 loopback: only IPv4 clients were tried";
}

// With the backend chosen by probing: a descriptor that is no socket has
// no ring either.
TEST(AcceptLoop, OtherFailuresEndTheLoopAndCloseTheSocket) {
  const int not_a_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_socket, 0);
  addr::LocalAddress any;
  any.ip = addr::IpAddress{};
  any.ip->v6 = true;
  any.port = 8080;
  Listener listener(base::UniqueFd(not_a_socket), any);
  RecordingSink sink;
  base::Failure ended = run_accept_loop(listener, sink);
  EXPECT_EQ(ended.text(), "accept tcp [::]:8080: accept4: socket operation on non-socket");
  EXPECT_FALSE(listener.is_open());
  EXPECT_EQ(fcntl(not_a_socket, F_GETFD), -1);
  EXPECT_TRUE(sink.fds().empty());
}

// The child of the death test below: with every descriptor in use, the
// loop logs and waits, 5ms, 10ms, ...; each time a descriptor comes free
// it accepts, and the wait starts over at 5ms.
class ExitingSink final : public ConnectionSink {
 public:
  void take(int fd) override {
    if (fd < 0) {  // the warm-up call below, which also touches a member
      taken_ = 0;
      return;
    }
    static constexpr char kMark[] = "[taken]\n";
    ssize_t ignored = write(2, kMark, sizeof kMark - 1);
    (void)ignored;
    if (++taken_ == 2) _exit(0);
  }

 private:
  int taken_ = 0;
};

std::atomic<int> g_first_filler{-1};
std::atomic<int> g_second_filler{-1};
std::atomic<bool> g_freer_started{false};

// A plain thread function: std::thread's virtual calls would need the
// sanitizer run-time to find a free descriptor when the thread ends.
void* free_fillers_later(void*) {
  g_freer_started.store(true);
  // Long enough for at least two waits even on a slow emulator.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(g_first_filler.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  close(g_second_filler.load());
  return nullptr;
}

void accept_while_out_of_descriptors(Backend kind) {
  lower_descriptor_limit();
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  if (!listening.ok()) _exit(3);
  const int port = listening.value().address().port;
  if (connect_loopback(AF_INET, port) < 0 || connect_loopback(AF_INET, port) < 0) _exit(4);

  // Whatever needs a descriptor is done before descriptors run out: making
  // the backend (a ring holds descriptors of its own), and, for the
  // sanitizer run-times, starting the thread that frees them and checking
  // the dynamic types of the sink and the backend (cached after the first
  // virtual call).
  ExitingSink sink;
  static_cast<ConnectionSink&>(sink).take(-1);
  const std::unique_ptr<AcceptBackend> backend = make_backend(kind, listening.value().fd(), sink);
  if (backend == nullptr) _exit(8);
  backend->hand_on();
  pthread_t freer;
  if (pthread_create(&freer, nullptr, free_fillers_later, nullptr) != 0) _exit(7);
  pthread_detach(freer);
  while (!g_freer_started.load()) std::this_thread::yield();
  int last = -1;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    if (g_first_filler.load() < 0) {
      g_first_filler.store(fd);
    } else if (g_second_filler.load() < 0) {
      g_second_filler.store(fd);
    }
    last = fd;
  }
  if (g_second_filler.load() < 0 || last < 0) _exit(5);

  run_accept_loop(listening.value(), *backend);
  _exit(6);
}

class AcceptLoopDeathTest : public testing::TestWithParam<Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, AcceptLoopDeathTest,
                         testing::Values(Backend::kPlain, Backend::kRing), backend_name);

TEST_P(AcceptLoopDeathTest, OutOfDescriptorsIsLoggedAndRetried) {
  if (GetParam() == Backend::kRing) {
    if (const auto why = submission_ring::why_no_socket_ring()) GTEST_SKIP() << *why;
  }
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string line =
      stamp +
      "http: Accept error: accept tcp 127\\.0\\.0\\.1:[0-9]+: accept4: too many open "
      "files; retrying in ";
  EXPECT_EXIT(accept_while_out_of_descriptors(GetParam()), testing::ExitedWithCode(0),
              "^" + line + "5ms\n" + line + "10ms\n(" + line + "[0-9]+ms\n)*\\[taken\\]\n" + line +
                  "5ms\n" + line + "10ms\n(" + line + "[0-9]+ms\n)*\\[taken\\]\n$");
}

}  // namespace
}  // namespace serving::net
