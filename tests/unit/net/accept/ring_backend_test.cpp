#include "serving/net/accept/ring_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "serving/net/listener.h"
#include "tests/submission_ring.h"
#include "tests/unit/net/accept/backends.h"
#include "tests/unit/net/loopback_client.h"
#include "tests/unit/net/socket_option_checks.h"

namespace serving::net {
namespace {

// A listening socket with clients connected to it, some of them accepted.
class Clients {
 public:
  explicit Clients(const Listener& listener) : listener_(listener) {}
  ~Clients() {
    for (int fd : clients_) close(fd);
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  void connect(int count) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(connect_loopback(AF_INET, listener_.address().port));
      ASSERT_GE(clients_.back(), 0);
    }
  }
  // The next waiting connection, accepted.
  int accept() { return accept_waiting(listener_.fd()); }

 private:
  const Listener& listener_;
  std::vector<int> clients_;
};

// A burst is taken until an accept finds none, and handed on sixteen at a
// time at most; the connection that starts it is handed on at once.
TEST(RingBackend, ABurstIsHandedOnAFullBatchAtATime) {
  base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(listening.ok()) << listening.failure().text();
  RecordingSink sink;
  RingBackend backend(listening.value().fd(), sink);
  SKIP_UNLESS_RING_OPENED(backend.open());
  Clients clients(listening.value());
  ASSERT_NO_FATAL_FAILURE(clients.connect(OptionRing::kBatch + 5));

  std::vector<int> taken;
  const auto take_next = [&] {
    taken.push_back(clients.accept());
    ASSERT_GE(taken.back(), 0);
    EXPECT_TRUE(backend.take(taken.back())) << "others were still waiting";
  };
  ASSERT_NO_FATAL_FAILURE(take_next());
  EXPECT_EQ(sink.fds().size(), 1u) << "the first of a burst is handed on at once";
  for (std::size_t i = 1; i < OptionRing::kBatch; ++i) ASSERT_NO_FATAL_FAILURE(take_next());
  EXPECT_EQ(sink.fds().size(), 1u) << "a burst is held until its batch is full";
  ASSERT_NO_FATAL_FAILURE(take_next());
  EXPECT_EQ(sink.fds().size(), OptionRing::kBatch + 1);
  ASSERT_NO_FATAL_FAILURE(take_next());
  backend.hand_on();
  EXPECT_EQ(sink.fds(), taken);
  for (int fd : taken) expect_connection_options(fd);
}

// Makes the ring fail at its next system call: its descriptor becomes one
// that is no ring. The ring's memory stays mapped, so nothing else breaks.
void break_the_ring() {
  const std::vector<int> rings = submission_ring::ring_descriptors();
  ASSERT_EQ(rings.size(), 1u);
  const int not_a_ring = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_ring, 0);
  ASSERT_EQ(dup2(not_a_ring, rings.front()), rings.front());
  close(not_a_ring);
}

// When the ring fails, the connections in hand still get their options
// and are handed on, wherever it fails; the plain calls take over for good,
// for options and waits alike.
TEST(RingBackend, AFailedRingStillServesTheConnectionsInHandThenGivesWayToPlainCalls) {
  enum class FailsWhile { kHandingOnABurst, kWaiting };
  for (const FailsWhile when : {FailsWhile::kHandingOnABurst, FailsWhile::kWaiting}) {
    SCOPED_TRACE(when == FailsWhile::kWaiting ? "while waiting" : "while handing on a burst");
    base::Result<Listener> listening = listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(listening.ok()) << listening.failure().text();
    RecordingSink sink;
    RingBackend backend(listening.value().fd(), sink);
    SKIP_UNLESS_RING_OPENED(backend.open());
    Clients clients(listening.value());
    std::vector<int> taken;

    if (when == FailsWhile::kHandingOnABurst) {
      ASSERT_NO_FATAL_FAILURE(clients.connect(3));
      taken = {clients.accept(), clients.accept()};
      EXPECT_TRUE(backend.take(taken[0]));
      EXPECT_TRUE(backend.take(taken[1]));
      ASSERT_EQ(sink.fds().size(), 1u) << "the second is held for the burst";
      ASSERT_NO_FATAL_FAILURE(break_the_ring());
      backend.hand_on();
    } else {
      ASSERT_NO_FATAL_FAILURE(clients.connect(1));
      taken = {clients.accept()};
      EXPECT_FALSE(backend.take(taken[0])) << "none was waiting";
      ASSERT_NO_FATAL_FAILURE(break_the_ring());
      std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        clients.connect(1);
      });
      EXPECT_EQ(backend.wait(), 0);
      later.join();
    }
    EXPECT_FALSE(backend.uses_ring());
    EXPECT_TRUE(submission_ring::ring_descriptors().empty()) << "the failed ring was kept";
    EXPECT_EQ(sink.fds(), taken);

    // Later connections: plain calls, each handed on at once; without a
    // watch, only an accept can tell whether another waits.
    taken.push_back(clients.accept());
    ASSERT_GE(taken.back(), 0);
    EXPECT_TRUE(backend.take(taken.back()));
    EXPECT_EQ(sink.fds(), taken);
    for (int fd : taken) expect_connection_options(fd);
  }
}

}  // namespace
}  // namespace serving::net
