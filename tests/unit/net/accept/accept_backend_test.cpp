#include "serving/net/accept/accept_backend.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "serving/net/listener.h"
#include "tests/submission_ring.h"
#include "tests/unit/net/accept/backends.h"
#include "tests/unit/net/loopback_client.h"
#include "tests/unit/net/socket_option_checks.h"

namespace serving::net {
namespace {

// What every backend promises, run against each.
class AcceptBackendTest : public testing::TestWithParam<Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, AcceptBackendTest,
                         testing::Values(Backend::kPlain, Backend::kRing), backend_name);

// Two batches and more of connections, with sockets among them that refuse
// some options (a datagram socket: the TCP ones) or all (a local socket,
// through the ring), and a connection its client reset before it was taken:
// every connection reaches the sink, in order, and each keeps all its
// options; a refused TCP_NODELAY does not stop the keep-alive setting.
TEST_P(AcceptBackendTest, RefusedOptionsStayWithTheirSocket) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int listen_fd = listening.value().fd();
  const int port = listening.value().address().port;
  RecordingSink sink;
  const std::unique_ptr<AcceptBackend> backend = make_backend(GetParam(), listen_fd, sink);
  SKIP_UNLESS_RING_OPENED(backend != nullptr);

  constexpr int kConnections = 2 * OptionRing::kBatch + 4;
  std::vector<int> clients;
  std::vector<int> connections;
  // One client more than is accepted: the ring sees it waiting when it
  // hands on the first connection, and takes the rest as a burst.
  for (int i = 0; i <= kConnections; ++i) {
    clients.push_back(connect_loopback(AF_INET, port));
    ASSERT_GE(clients.back(), 0);
  }
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(accept_waiting(listen_fd));
    ASSERT_GE(connections.back(), 0);
  }
  const linger reset = {1, 0};
  ASSERT_EQ(setsockopt(clients[3], SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(clients[3]);
  clients[3] = -1;
  const int datagram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int local[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  close(local[1]);

  std::vector<int> given;
  for (int i = 0; i < kConnections; ++i) {
    if (i == 5) given.push_back(datagram);
    if (i == OptionRing::kBatch + 3) given.push_back(local[0]);
    given.push_back(connections[i]);
  }
  for (int fd : given) EXPECT_TRUE(backend->take(fd)) << "a client was still waiting";
  backend->hand_on();

  EXPECT_EQ(sink.fds(), given);
  for (int fd : connections) {
    if (fd == connections[3]) continue;  // reset by its client: whatever it kept
    SCOPED_TRACE(fd);
    expect_connection_options(fd);
  }
  EXPECT_EQ(int_option(datagram, SOL_SOCKET, SO_KEEPALIVE), 1);
  for (int fd : clients) {
    if (fd >= 0) close(fd);
  }
}

// A connection that arrives alone is handed on at once; wait() returns at
// once while a connection waits, and otherwise sleeps until one comes.
TEST_P(AcceptBackendTest, ALoneConnectionIsHandedOnAtOnceAndWaitEndsWithTheNext) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int listen_fd = listening.value().fd();
  const int port = listening.value().address().port;
  RecordingSink sink;
  const std::unique_ptr<AcceptBackend> backend = make_backend(GetParam(), listen_fd, sink);
  SKIP_UNLESS_RING_OPENED(backend != nullptr);
  // Only the ring learns, with the hand-over, that no other connection
  // waits; plain calls leave that to the next accept.
  const bool knows_none_waits = GetParam() == Backend::kRing;

  std::vector<int> clients = {connect_loopback(AF_INET, port)};
  ASSERT_GE(clients.back(), 0);
  const int first = accept_waiting(listen_fd);
  ASSERT_GE(first, 0);
  EXPECT_EQ(backend->take(first), !knows_none_waits);
  ASSERT_EQ(sink.fds(), std::vector<int>{first});
  expect_connection_options(first);

  clients.push_back(connect_loopback(AF_INET, port));
  ASSERT_GE(clients.back(), 0);
  EXPECT_EQ(backend->wait(), 0);
  const int second = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(second, 0) << "wait() returned with no connection waiting";
  EXPECT_EQ(backend->take(second), !knows_none_waits);
  ASSERT_EQ(sink.fds().size(), 2u);

  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clients.push_back(connect_loopback(AF_INET, port));
  });
  EXPECT_EQ(backend->wait(), 0);
  later.join();
  const int third = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(third, 0) << "wait() returned with no connection waiting";
  backend->take(third);
  backend->hand_on();
  EXPECT_EQ(sink.fds(), (std::vector<int>{first, second, third}));
  expect_connection_options(third);
  for (int fd : clients) close(fd);
}

// The backend is chosen by what the kernel offers, never by a setting.
TEST(AcceptBackend, TheRingIsChosenWhereTheKernelOffersIt) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  RecordingSink sink;
  const std::unique_ptr<AcceptBackend> backend = make_accept_backend(listening.value().fd(), sink);
  const auto* ring = dynamic_cast<const RingBackend*>(backend.get());
  if (const auto why = submission_ring::why_no_socket_ring()) {
    EXPECT_NE(dynamic_cast<const PlainBackend*>(backend.get()), nullptr) << *why;
    EXPECT_TRUE(submission_ring::ring_descriptors().empty()) << "a ring was left open";
  } else {
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->uses_ring());
  }
}

}  // namespace
}  // namespace serving::net
