#include "serving/net/accept/option_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serving/net/listener.h"
#include "tests/submission_ring.h"
#include "tests/unit/net/loopback_client.h"
#include "tests/unit/net/socket_option_checks.h"

namespace serving::net {

// Submits entries of the test's own through a ring, as if the ring's own
// code (or a stray write into its shared memory) had queued them.
struct OptionRingTestAccess {
  static int descriptor(const OptionRing& ring) { return ring.ring_fd_; }
  // The result of one entry, or INT_MIN when the ring itself failed.
  static int submit(OptionRing& ring, const io_uring_sqe& entry) {
    *static_cast<io_uring_sqe*>(ring.next_entry()) = entry;
    ++ring.queued_;
    if (!ring.submit_and_wait(1)) return INT_MIN;
    return ring.last_result_;
  }
};

namespace {

// Two full batches through one ring, each with a socket in the middle that
// refuses the TCP options: every connection gets all its options, and the
// refusals stay with the socket that caused them.
TEST(OptionRing, SetsEveryOptionOfEveryConnectionInABatch) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int listen_fd = listening.value().fd();
  OptionRing ring;
  SKIP_UNLESS_RING_OPENED(ring.open(listen_fd));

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
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int listen_fd = listening.value().fd();
  const int port = listening.value().address().port;
  OptionRing ring;
  SKIP_UNLESS_RING_OPENED(ring.open(listen_fd));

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
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const std::string address = "127.0.0.1:" + std::to_string(listening.value().address().port);
  OptionRing ring;
  SKIP_UNLESS_RING_OPENED(ring.open(listening.value().fd()));
  ring.watch_readable();
  ASSERT_TRUE(ring.apply());
  ASSERT_FALSE(ring.take_readable());

  listening.value().close();
  base::Result<Listener> again = listen_tcp(address);
  EXPECT_TRUE(again.ok()) << again.failure().text();
}

// The ring takes only what it is used for: socket commands linked by the
// two link flags, and the watch's poll. Anything else, were it ever queued,
// is refused by the kernel, and the ring can change nothing of its set-up;
// the ring goes on working afterwards.
TEST(OptionRing, RefusesEveryOperationItDoesNotUse) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  const int listen_fd = listening.value().fd();
  OptionRing ring;
  SKIP_UNLESS_RING_OPENED(ring.open(listen_fd));
  const int ring_fd = OptionRingTestAccess::descriptor(ring);

  // Registering: reading what the kernel offers, or a set of credentials
  // for entries to run with.
  for (const unsigned opcode : {IORING_REGISTER_PROBE, IORING_REGISTER_PERSONALITY}) {
    SCOPED_TRACE(opcode);
    alignas(8) unsigned char room[1024] = {};
    EXPECT_EQ(syscall(__NR_io_uring_register, ring_fd, opcode, room, 64), -1);
    EXPECT_EQ(errno, EACCES);
  }

  // Entries: an operation of another kind (closing a descriptor of the
  // process, doing nothing), and a socket command with a flag other than
  // the links.
  const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  io_uring_sqe close_spare = {};
  close_spare.opcode = IORING_OP_CLOSE;
  close_spare.fd = spare;
  io_uring_sqe nothing = {};
  nothing.opcode = IORING_OP_NOP;
  io_uring_sqe read_type_async = {};
  int type = 0;
  read_type_async.opcode = IORING_OP_URING_CMD;
  read_type_async.flags = IOSQE_ASYNC;
  read_type_async.fd = listen_fd;
  read_type_async.cmd_op = 2;  // the socket command that reads an option
  const std::uint32_t level_and_name[2] = {SOL_SOCKET, SO_TYPE};
  std::memcpy(&read_type_async.addr, level_and_name, sizeof level_and_name);
  read_type_async.file_index = sizeof type;
  read_type_async.addr3 = reinterpret_cast<std::uintptr_t>(&type);
  for (const io_uring_sqe& entry : {close_spare, nothing, read_type_async}) {
    SCOPED_TRACE(static_cast<int>(entry.opcode));
    EXPECT_EQ(OptionRingTestAccess::submit(ring, entry), -EACCES);
  }
  EXPECT_EQ(fcntl(spare, F_GETFD), FD_CLOEXEC) << "the ring closed a descriptor";
  EXPECT_EQ(type, 0) << "the ring ran a command with a flag it does not use";
  close(spare);

  const int client = connect_loopback(AF_INET, listening.value().address().port);
  ASSERT_GE(client, 0);
  const int fd = accept_waiting(listen_fd);
  ASSERT_GE(fd, 0);
  ring.add(fd);
  ASSERT_TRUE(ring.apply());
  expect_connection_options(fd);
  close(fd);
  close(client);
}

#ifndef NDEBUG
TEST(OptionRingDeathTest, OnlyTheThreadThatOpenedTheRingMayUseIt) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  OptionRing ring;
  SKIP_UNLESS_RING_OPENED(ring.open(listening.value().fd()));
  EXPECT_DEATH(std::thread([&] { ring.watch_readable(); }).join(),
               "assertion failed: only the thread that opened the ring may use it");
}
#endif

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
}  // namespace serving::net
