// Two workers sharing a budget that is full: a connection on one that needs
// memory has the largest holder closed, even when it is the other worker's,
// and the smaller holders wait on. Run under the thread sanitizer, this is
// the test of how a worker takes over another's connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "serving/http/router.h"
#include "serving/memory/budget.h"
#include "serving/memory/holders.h"
#include "serving/memory/large_blocks.h"
#include "serving/worker.h"

namespace serving {
namespace {

using namespace std::chrono_literals;

// A client on a socket pair whose other end a worker serves.
class Client {
 public:
  explicit Client(Worker& worker) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd_ = pair[0];
    worker.adopt(pair[1]);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
  // What arrives until the worker closes the connection or `wait` passes;
  // `closed` tells which.
  std::string receive(std::chrono::milliseconds wait, bool& closed) {
    std::string got;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      closed = n == 0;
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Waits until the listing holds `count` connections.
bool listed(std::size_t count) {
  for (int i = 0; i < 500 && memory::memory_holders().listed() != count; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return memory::memory_holders().listed() == count;
}

// Waits until what the budget holds has stopped changing: the workers have
// read what was sent.
void wait_until_held_settles() {
  std::uint64_t last = memory::client_memory().held();
  for (int steady = 0, i = 0; steady < 5 && i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = memory::client_memory().held();
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
}

std::string head_of(std::size_t bytes) {
  const std::string start = "GET /hello HTTP/1.1\r\nHost: h\r\nX-Long: ";
  return start + std::string(bytes - start.size(), 'x');
}

TEST(WorkerEviction, TheLargestHolderIsClosedForAConnectionOfAnotherWorker) {
  // Workers are never stopped: theirs is the process's life, as in the
  // server, so they and their router are never destroyed.
  auto& router = *new http::Router;
  router.handle("/hello", [](http::ReplyStream& reply, const http::RequestHead&) {
    reply.write(R"({"message":"hello"})");
  });
  auto& first = *new Worker(router);
  auto& second = *new Worker(router);
  ASSERT_FALSE(first.start().has_value());
  ASSERT_FALSE(second.start().has_value());
  memory::MemoryBudget& budget = memory::client_memory();
  const std::uint64_t limit_before = budget.limit();
  budget.set_reclaimer(&memory::reclaim_client_memory);

  // Buffers of 1 MiB and 256 KiB on the first worker, 512 KiB on the
  // second; then 256 KiB of room.
  Client largest(first), smallest(first), middle(second);
  largest.send(head_of(1000000));
  smallest.send(head_of(200000));
  middle.send(head_of(400000));
  ASSERT_TRUE(listed(3));
  wait_until_held_settles();
  // The buffers they outgrew are kept for reuse, and would serve the
  // newcomer without the budget.
  memory::large_blocks::drop(SIZE_MAX);
  budget.set_limit(budget.held() + 256 * 1024);

  // A head on the second worker that outgrows the room.
  const std::uint64_t evictions_before = memory::evictions();
  Client newcomer(second);
  newcomer.send(head_of(300000));
  newcomer.send("\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string reply = newcomer.receive(5s, closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);

  EXPECT_EQ(largest.receive(2s, closed), "");
  EXPECT_TRUE(closed) << "the largest holder was not closed";
  EXPECT_EQ(memory::evictions(), evictions_before + 1);
  for (Client* waiting : {&middle, &smallest}) {
    EXPECT_EQ(waiting->receive(100ms, closed), "");
    EXPECT_FALSE(closed);
  }
  budget.set_limit(limit_before);
  budget.set_reclaimer(nullptr);
}

}  // namespace
}  // namespace serving
