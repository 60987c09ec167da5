#include "serving/net/option_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serving/net/listener.h"
#include "tests/unit/net/loopback_client.h"
#include "tests/unit/net/socket_option_checks.h"

namespace serving {
namespace {

// Two full batches through one ring, each with a socket in the middle that
// refuses the TCP options: every connection gets all its options, and the
// refusals stay with the socket that caused them.
TEST(OptionRing, SetsEveryOptionOfEveryConnectionInABatch) {
  Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int listen_fd = listening.value().fd();
  OptionRing ring;
  if (!ring.open(listen_fd)) GTEST_SKIP() << "this kernel's ring does not set socket options";

  std::vector<int> clients;
  std::vector<int> accepted;
  for (int round = 0; round < 2; ++round) {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    std::vector<int> batch;
    for (std::size_t i = 0; i + 1 < OptionRing::kBatch; ++i) {
      if (i == OptionRing::kBatch / 2) {
        ring.add(udp);
      }
      clients.push_back(connect_loopback(AF_INET, listening.value().address().port));
      ASSERT_GE(clients.back(), 0);
      const int fd = accept_waiting(listen_fd);
      ASSERT_GE(fd, 0);
      accepted.push_back(fd);
      batch.push_back(fd);
      ring.add(fd);
    }
    ASSERT_EQ(ring.queued(), OptionRing::kBatch);
    ASSERT_TRUE(ring.apply());
    EXPECT_EQ(ring.queued(), 0u);

    for (int fd : batch) {
      expect_connection_options(fd);
    }
    // Its refused TCP_NODELAY did not stop the keep-alive chain after it.
    EXPECT_EQ(int_option(udp, SOL_SOCKET, SO_KEEPALIVE), 1);
    close(udp);
  }
  EXPECT_TRUE(ring.apply()) << "nothing queued";
  for (int fd : accepted) close(fd);
  for (int fd : clients) close(fd);
}

// The watch tells whether a connection waits on the listening socket, and
// waits for one when none does.
TEST(OptionRing, WatchSeesWaitingConnections) {
  Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int listen_fd = listening.value().fd();
  const int port = listening.value().address().port;
  OptionRing ring;
  if (!ring.open(listen_fd)) GTEST_SKIP() << "this kernel's ring does not set socket options";

  ring.watch_readable();
  ASSERT_TRUE(ring.apply());
  EXPECT_FALSE(ring.take_readable()) << "nothing is waiting yet";

  // The watch armed above is still in flight; a connection fires it.
  std::thread client_thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int client = connect_loopback(AF_INET, port);
    if (client >= 0) close(client);
  });
  EXPECT_TRUE(ring.wait_readable());
  client_thread.join();

  // Still waiting to be accepted: a new watch fires at once, with the
  // options it is submitted with.
  const int client = connect_loopback(AF_INET, port);
  ASSERT_GE(client, 0);
  const int fd = accept_waiting(listen_fd);
  ASSERT_GE(fd, 0);
  ring.add(fd);
  ring.watch_readable();
  ASSERT_TRUE(ring.apply());
  EXPECT_TRUE(ring.take_readable()) << "the second client is still unaccepted";
  EXPECT_FALSE(ring.take_readable()) << "a fired watch is used up";
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  close(fd);
  close(client);
}

// The watch must not keep the listening socket alive: once the socket is
// closed, its address is free at once, although the ring lives on, so a
// server that ends can be started again on the same address straight away.
TEST(OptionRing, WatchDoesNotHoldTheListeningSocket) {
  Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const std::string address = "127.0.0.1:" + std::to_string(listening.value().address().port);
  OptionRing ring;
  if (!ring.open(listening.value().fd())) {
    GTEST_SKIP() << "this kernel's ring does not set socket options";
  }
  ring.watch_readable();
  ASSERT_TRUE(ring.apply());
  ASSERT_FALSE(ring.take_readable());

  listening.value().close();
  Result<Listener> again = listen_tcp(address);
  EXPECT_TRUE(again.ok()) << again.failure().text();
}

// A ring that cannot reach socket options through the probe is not used.
TEST(OptionRing, OpenFailsWhenTheProbeIsNoSocket) {
  const int not_a_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_socket, 0);
  OptionRing ring;
  EXPECT_FALSE(ring.open(not_a_socket));
  EXPECT_FALSE(ring.is_open());
  close(not_a_socket);
}

}  // namespace
}  // namespace serving
