// What a connection keeps from one request to the next lives in its slot
// (worker.h), not in its record, which is freed whenever the connection is
// between requests. The value kept there today is whether the socket's
// events include room to write: added the first time a reply blocks, it
// must not be added again for a later request that blocks too, however
// long the connection stayed idle between them.
//
// This file is its own test program, linked with epoll_ctl wrapped
// (-Wl,--wrap), so that the worker's changes to its epoll set are counted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "serving/http/router.h"
#include "serving/worker.h"

namespace {

std::atomic<int> g_output_watches{0};

}  // namespace

extern "C" {
int __real_epoll_ctl(int epfd, int op, int fd, struct epoll_event* event);
int __wrap_epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  if (op == EPOLL_CTL_MOD && (event->events & EPOLLOUT) != 0) g_output_watches.fetch_add(1);
  return __real_epoll_ctl(epfd, op, fd, event);
}
}

namespace serving {
namespace {

using namespace std::chrono_literals;

constexpr char kRequest[] = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr char kReply[] = R"({"message":"hello"})";

// Sends `count` requests in one write while reading nothing, so that the
// replies fill the worker's small send buffer and its output blocks; then
// reads every reply.
void pipeline_past_the_send_buffer(int fd, int count) {
  std::string requests;
  for (int i = 0; i < count; ++i) requests += kRequest;
  for (std::size_t at = 0; at < requests.size();) {
    const ssize_t n = send(fd, requests.data() + at, requests.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  // The worker fills its send buffer within moments; until then nothing is
  // read, so that its output blocks.
  std::this_thread::sleep_for(100ms);
  std::string got;
  int replies = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (replies < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0) << "the worker closed the connection";
    got.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = got.find(kReply)) != std::string::npos; ++replies) {
      got.erase(0, at + sizeof kReply - 1);
    }
  }
  ASSERT_EQ(replies, count);
}

TEST(WorkerState, WhatOutlivesARequestSurvivesAnIdleConnection) {
  // Workers are never stopped: theirs is the process's life, as in the
  // server, so they and their router are never destroyed.
  auto& router = *new http::Router;
  router.handle("/hello",
                [](http::ReplyStream& reply, const http::RequestHead&) { reply.write(kReply); });
  auto& worker = *new Worker(router);
  ASSERT_FALSE(worker.start().has_value());

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The worker's end as accepted connections are: non-blocking.
  ASSERT_EQ(fcntl(pair[1], F_SETFL, O_NONBLOCK), 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  worker.adopt(pair[1]);

  // Each burst's replies are many times the send buffer; between the two,
  // every reply has been read and the connection is idle, its record freed.
  pipeline_past_the_send_buffer(pair[0], 2000);
  EXPECT_EQ(g_output_watches.load(), 1) << "the first reply that blocked watches for room";
  std::this_thread::sleep_for(50ms);
  pipeline_past_the_send_buffer(pair[0], 2000);
  EXPECT_EQ(g_output_watches.load(), 1) << "the connection's registration was forgotten";
  close(pair[0]);
}

}  // namespace
}  // namespace serving
