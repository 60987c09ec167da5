// A worker whose allocations fail, one at a time, at every point of a run
// that two connections share: pipelined requests, a head that arrives in
// pieces, a long redirect written piece by piece, a body still on its way.
// Whatever fails, each client sees a prefix of exactly its own replies
// (never another's, never half a reply but for the piecewise redirect), and
// the worker goes on serving.
//
// This file is its own test program, linked with malloc and realloc wrapped
// (-Wl,--wrap) and operator new replaced, so that every allocation the
// worker thread makes, through either, can be made to fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "serving/worker.h"

// --- The allocation hook --------------------------------------------------

namespace {

pthread_t g_test_thread;
// Allocations of other threads (the worker's) still to go before one fails;
// negative when nothing is to fail.
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_failed{false};

bool should_fail() {
  if (pthread_equal(pthread_self(), g_test_thread)) return false;
  if (g_countdown.load(std::memory_order_relaxed) < 0) return false;
  if (g_countdown.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  g_failed.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __wrap_malloc(std::size_t size) { return should_fail() ? nullptr : __real_malloc(size); }
void* __wrap_realloc(void* p, std::size_t size) {
  return should_fail() ? nullptr : __real_realloc(p, size);
}
}

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// --- The clients -----------------------------------------------------------

namespace serving {
namespace {

using namespace std::chrono_literals;

// One piece of what a client sends, after a pause that lets the worker
// take the piece before alone.
struct Step {
  std::string bytes;
  std::chrono::milliseconds pause = 5ms;
};

// A client connection on a socket pair whose other end the worker serves.
struct Client {
  int fd = -1;
  std::vector<Step> steps;
  std::size_t next = 0;
  std::size_t written = 0;  // of steps[next]
  std::chrono::steady_clock::time_point due;
  std::string received;
  bool ended = false;
};

// Sends every client's steps in time and reads what comes back, until all
// have ended (the worker closed them) or the timeout passes.
void drive(std::vector<Client>& clients, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (Client& c : clients) c.due = start;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > timeout) return;
    bool all_ended = true;
    std::vector<pollfd> polls;
    for (Client& c : clients) {
      if (c.ended) continue;
      all_ended = false;
      short events = POLLIN;
      if (c.next < c.steps.size() && now >= c.due) events |= POLLOUT;
      polls.push_back({c.fd, events, 0});
    }
    if (all_ended) return;
    poll(polls.data(), polls.size(), 1);
    for (Client& c : clients) {
      if (c.ended) continue;
      char buf[65536];
      for (;;) {
        const ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
          c.received.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.ended = true;  // closed by the worker
        break;
      }
      while (!c.ended && c.next < c.steps.size() && std::chrono::steady_clock::now() >= c.due) {
        const std::string& bytes = c.steps[c.next].bytes;
        const ssize_t n =
            send(c.fd, bytes.data() + c.written, bytes.size() - c.written, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN) c.next = c.steps.size();  // the worker is gone
          break;
        }
        c.written += static_cast<std::size_t>(n);
        if (c.written == bytes.size()) {
          c.written = 0;
          if (++c.next < c.steps.size()) {
            c.due = std::chrono::steady_clock::now() + c.steps[c.next].pause;
          }
        }
      }
    }
  }
}

// What one connection sends: a pipelined batch, a head in pieces, a long
// redirect, a body that comes later, and a last request that closes. Every
// reply it gets names `who` or is its own greeting, in an order no other
// client's stream has.
std::vector<Step> traffic(const std::string& who, bool greet_first) {
  std::vector<Step> steps;
  std::string batch;
  for (int i = 0; i < 4; ++i) {
    batch += greet_first ? "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n" : "";
    batch +=
        "GET /" + who + std::to_string(i) + "/./ HTTP/1.1\r\nHost: h\r\n\r\n";  // a short redirect
    batch += "GET /nothing-" + who + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  steps.push_back({batch, 0ms});
  steps.push_back({"GET /hel"});
  steps.push_back({"lo HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(70000, 'h')});
  steps.push_back({"\r\n\r\nGET /" + who + "-after-long//x HTTP/1.1\r\nHost: h\r\n\r\n"});
  // A redirect long enough to be written piece by piece, and a byte of the
  // next request behind it.
  steps.push_back({"GET //" + who + std::string(20000, 'r') + " HTTP/1.1\r\nHost: h\r\n\r\nG"});
  steps.push_back({"ET /hello HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234"});
  steps.push_back(
      {"56789GET /" + who + "-last/. HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"});
  return steps;
}

std::string without_dates(const std::string& stream) {
  static const std::regex date("Date: [A-Za-z0-9 ,:]+ GMT\r\n");
  return std::regex_replace(stream, date, "Date: <date>\r\n");
}

class WorkerAllocation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_test_thread = pthread_self();
    router_ = new http::Router;
    router_->handle("/hello", [](http::ReplyStream& reply, const http::RequestHead&) {
      reply.write(R"({"message":"hello"})");
    });
    worker_ = new Worker(*router_);
    ASSERT_FALSE(worker_->start().has_value());
  }

  // Runs both clients' traffic on the one worker; the streams they got.
  static std::vector<std::string> run(std::chrono::milliseconds timeout = 5s) {
    std::vector<Client> clients(2);
    clients[0].steps = traffic("a", true);
    clients[1].steps = traffic("b", false);
    for (Client& c : clients) {
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
      c.fd = pair[0];
      worker_->adopt(pair[1]);
    }
    drive(clients, timeout);
    std::vector<std::string> streams;
    for (Client& c : clients) {
      close(c.fd);
      streams.push_back(without_dates(c.received));
    }
    return streams;
  }

  static http::Router* router_;
  static Worker* worker_;  // lives as long as the test program, as in the server
};

http::Router* WorkerAllocation::router_ = nullptr;
Worker* WorkerAllocation::worker_ = nullptr;

// Whether `got` is `whole` cut where a reply starts (or at its end), or
// anywhere inside the reply that is written piece by piece.
bool cut_between_replies(const std::string& whole, std::size_t got) {
  if (got == whole.size() || whole.compare(got, 9, "HTTP/1.1 ") == 0) return true;
  const std::size_t reply = whole.rfind("HTTP/1.1 ", got);
  return reply != std::string::npos && whole.compare(reply, 13, "HTTP/1.1 307 ") == 0 &&
         whole.find("rrrrrrrrrr", reply) < whole.find("HTTP/1.1 ", reply + 1);
}

TEST_F(WorkerAllocation, AFailedAllocationCostsOnlyItsConnection) {
  const std::vector<std::string> expected = run();
  ASSERT_EQ(expected.size(), 2u);
  for (const std::string& stream : expected) {
    ASSERT_NE(stream.find("Connection: close"), std::string::npos) << "the run did not finish";
  }
  ASSERT_NE(expected[0], expected[1]);

  int failures = 0;
  for (long n = 0;; ++n) {
    g_failed.store(false);
    g_countdown.store(n);
    const std::vector<std::string> got = run();
    g_countdown.store(-1);
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " failed; client " + std::to_string(i));
      ASSERT_EQ(expected[i].compare(0, got[i].size(), got[i]), 0)
          << "bytes that are not this client's own: "
          << got[i].substr(0, std::min<std::size_t>(got[i].size(), 300));
      EXPECT_TRUE(cut_between_replies(expected[i], got[i].size()))
          << "half a reply, cut at " << got[i].size();
    }
    if (!g_failed.load()) break;  // the run made fewer allocations than n
    ++failures;
  }
  EXPECT_GT(failures, 10);
  std::printf("%d allocations of the run failed in turn\n", failures);

  // And the worker still serves as before.
  EXPECT_EQ(run(), expected);
}

}  // namespace
}  // namespace serving
