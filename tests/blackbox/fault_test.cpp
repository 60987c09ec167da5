// Faults under load: clients that drop their connections mid-head,
// mid-body and mid-reply, with a FIN or a reset; a flood of pipelined
// requests on one connection; clients that never read; a burst of
// connections past the descriptor limit; and what each kind of stuck
// connection costs in memory. Afterwards the server still answers, and its
// descriptors and memory are back where they were.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/blackbox/descriptor_starvation.h"
#include "tests/blackbox/harness.h"

namespace blackbox {
namespace {

using Clock = std::chrono::steady_clock;

bool emulated() { return program_emulated(); }

// Whether the binary under test carries a sanitizer's runtime (address or
// thread): its shadow memory, and the quarantine or history it keeps of
// freed blocks, make the resident size say little about what the server
// itself keeps.
bool sanitized() {
  static const bool carries_runtime = [] {
    std::ifstream binary(program_command().back(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(binary),
                            std::istreambuf_iterator<char>()};
    return bytes.find("__asan_init") != std::string::npos ||
           bytes.find("__tsan_init") != std::string::npos;
  }();
  return carries_runtime;
}

// Descriptors open in the process (the emulator's own included: they do
// not change while it runs).
int descriptor_count(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// A size line ("VmRSS:", "VmHWM:") of /proc/PID/status, in KiB; -1 when
// the process is gone.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// The most the process has had resident so far.
long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// The resident size once it stops changing: the server has taken in what
// it will of the clients' bytes and made what it will of them.
long settled_resident_kib(pid_t pid) {
  const auto step = emulated() ? 200ms : 50ms;
  long last = resident_kib(pid);
  for (int steady = 0, i = 0; steady < 4 && i < 100; ++i) {
    std::this_thread::sleep_for(step);
    const long now = resident_kib(pid);
    steady = now - last <= 8 && last - now <= 8 ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// The resident size once the connections hold only what they keep: the
// smaller buffers a long head outgrew are kept a second for reuse, and go
// back to the system after it.
long held_resident_kib(pid_t pid) {
  settled_resident_kib(pid);
  std::this_thread::sleep_for(1200ms);
  return settled_resident_kib(pid);
}

void reset_on_close(int fd) {
  struct linger hard = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool answers(const Server& server) {
  const Exchange ex = round_trip(server, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  return ex.reply.starts_with("HTTP/1.1 200 OK\r\n");
}

// The descriptor count once dropped connections are closed: lingering
// closes take half a second, so it is polled until at most `before`.
int settled_descriptors(pid_t pid, int before) {
  int now = -1;
  for (int wait = 0; wait < 100; ++wait) {
    now = descriptor_count(pid);
    if (now <= before) break;
    std::this_thread::sleep_for(100ms);
  }
  return now;
}

// Where a server's descriptors and memory stood before a fault.
struct Baseline {
  explicit Baseline(const Server& server)
      : fds(descriptor_count(server.process.pid())),
        rss_kib(settled_resident_kib(server.process.pid())) {}
  int fds;
  long rss_kib;
};

// Afterwards: the server answers, holds no more descriptors than before,
// and its resident size grew by less than `slack_kib` (freed memory may
// stay with the allocator, but it must not pile up).
void expect_recovered(const Server& server, const Baseline& before, long slack_kib = 4096) {
  const pid_t pid = server.process.pid();
  // The baseline may still count the connection of the first check, which
  // the server closes a moment later; a leak shows as a count above it.
  EXPECT_LE(settled_descriptors(pid, before.fds), before.fds);
  EXPECT_TRUE(answers(server));
  // Large buffers are kept a second after their last use, for reuse, before
  // they go back to the system.
  long rss_after = settled_resident_kib(pid);
  for (const auto deadline = Clock::now() + 3s;
       rss_after - before.rss_kib >= slack_kib && Clock::now() < deadline;) {
    std::this_thread::sleep_for(250ms);
    rss_after = settled_resident_kib(pid);
  }
  if (sanitized()) return;
  EXPECT_LT(rss_after - before.rss_kib, slack_kib)
      << "RSS before " << before.rss_kib << " KiB, after " << rss_after << " KiB";
}

// Opens `count` connections and sends `bytes` on each; fewer when
// connecting fails.
std::vector<int> connect_clients(const Server& server, int count, std::string_view bytes = {}) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = server.connect();
    if (fd < 0) break;
    if (!bytes.empty()) send_all(fd, bytes);
    fds.push_back(fd);
  }
  return fds;
}

// Closes every connection, every other one with a reset.
void drop(const std::vector<int>& fds) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i % 2 == 1) reset_on_close(fds[i]);
    close(fds[i]);
  }
}

std::string repeated(std::string_view request, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += request;
  return s;
}

// Sends `batch` over and over on every connection, reading nothing, until
// no connection takes more for `quiet`: both sides' buffers are full and
// the server has stopped reading. `sent` counts the bytes each one took so
// far, which are the batch repeated and cut anywhere; sending carries on
// from there. Returns the bytes taken now. A connection that fails takes no
// more.
std::size_t fill_until_stalled(const std::vector<int>& fds, std::string_view batch,
                               std::chrono::milliseconds quiet, std::vector<std::size_t>& sent) {
  sent.resize(fds.size(), 0);
  std::vector<bool> open(fds.size(), true);
  std::size_t total = 0;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    bool took = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      while (open[i]) {
        const std::size_t at = sent[i] % batch.size();
        const ssize_t n =
            send(fds[i], batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent[i] += static_cast<std::size_t>(n);
          total += static_cast<std::size_t>(n);
          took = true;
        } else {
          if (n < 0 && errno != EAGAIN && errno != EINTR) open[i] = false;
          break;
        }
      }
    }
    if (took) continue;
    std::vector<pollfd> waits;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (open[i]) waits.push_back({fds[i], POLLOUT, 0});
    }
    if (waits.empty() || poll(waits.data(), waits.size(), static_cast<int>(quiet.count())) <= 0) {
      break;
    }
  }
  return total;
}

// Fills the connections as above until the server's resident size has
// settled and not one more byte goes in; returns that size.
long stalled_resident_kib(pid_t pid, const std::vector<int>& fds, std::string_view batch,
                          std::vector<std::size_t>& sent) {
  const auto quiet = emulated() ? 500ms : 100ms;
  sent.assign(fds.size(), 0);
  long rss = -1;
  for (int round = 0; round < 5; ++round) {
    const std::size_t more = fill_until_stalled(fds, batch, quiet, sent);
    rss = settled_resident_kib(pid);
    if (more == 0 && round > 0) break;
  }
  return rss;
}

// The replies a client read after the fact, and how their stream ended.
struct Replies {
  std::size_t count = 0;  // those with the expected status line
  std::string ending;     // "closed", "reset", "timeout"
  std::string last;       // the final bytes read, for a failure's message
};

// Finishes the request cut at `sent` bytes into the stream of `request`,
// closes the sending side and reads every reply up to the server's close,
// counting those that start with `status`. Gives up at the timeout.
Replies complete_and_count(int fd, std::string_view request, std::size_t sent,
                           std::string_view status, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string_view tail =
      sent % request.size() == 0 ? std::string_view() : request.substr(sent % request.size());
  bool shut = false;
  Replies replies;
  std::string carry;  // the end of the last read, where a status line may be cut
  char buf[65536];
  for (;;) {
    if (tail.empty() && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p = {fd, static_cast<short>(POLLIN | (tail.empty() ? 0 : POLLOUT)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      replies.ending = "timeout";
      break;
    }
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = send(fd, tail.data(), tail.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) tail.remove_prefix(static_cast<std::size_t>(n));
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      replies.ending = n == 0 ? "closed" : "reset";
      break;
    }
    carry.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; (at = carry.find(status, at)) != std::string::npos; ++at) {
      ++replies.count;
    }
    replies.last = carry.substr(carry.size() - std::min<std::size_t>(carry.size(), 300));
    carry.erase(0, carry.size() - std::min(carry.size(), status.size() - 1));
  }
  return replies;
}

TEST(Faults, DroppedConnectionsCostNothingAfterwards) {
  Server server = Server::start();
  ASSERT_TRUE(answers(server));
  const Baseline before(server);

  const std::string pipelined = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    return s;
  }();
  const struct {
    std::string bytes;
  } kinds[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: "},                            // mid-head
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"},  // mid-body
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {pipelined},  // mid-reply: replies the client never reads
  };
  const int rounds = emulated() ? 400 : 4000;
  for (int i = 0; i < rounds; ++i) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    send_all(fd, kinds[i % 4].bytes);
    if (i % 2 == 1) reset_on_close(fd);
    close(fd);
  }

  expect_recovered(server, before);
}

TEST(Faults, APipelinedFloodIsAnsweredInFullAndInOrder) {
  Server server = Server::start();
  const int fd = server.connect();
  const int requests = emulated() ? 5000 : 50000;
  std::string batch;
  for (int i = 0; i < 100; ++i) {
    batch += i % 2 == 0 ? "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                        : "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  std::thread writer([&] {
    for (int sent = 0; sent < requests; sent += 100) send_all(fd, batch);
  });
  int in_order = 0;
  for (int i = 0; i < requests; ++i) {
    const std::string reply = read_reply(fd);
    const bool expected = i % 2 == 0 ? reply.starts_with("HTTP/1.1 200 OK\r\n")
                                     : reply.starts_with("HTTP/1.1 404 Not Found\r\n");
    if (!expected) break;
    ++in_order;
  }
  writer.join();
  EXPECT_EQ(in_order, requests);
  close(fd);
  EXPECT_TRUE(answers(server));
}

// Requests one after another on one fresh connection: how long they
// took, or nothing if one was not answered.
std::optional<Clock::duration> sequential_round_trips(const Server& server, int count) {
  const int fd = server.connect();
  if (fd < 0) return std::nullopt;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!read_reply(fd).starts_with("HTTP/1.1 200 OK\r\n")) {
      close(fd);
      return std::nullopt;
    }
  }
  const Clock::duration took = Clock::now() - start;
  close(fd);
  return took;
}

long long as_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(Faults, ClientsThatNeverReadSlowNoOtherClient) {
  Server server = Server::start();
  const pid_t pid = server.process.pid();
  ASSERT_TRUE(answers(server));
  const int trips = emulated() ? 200 : 2000;
  const std::optional<Clock::duration> alone = sequential_round_trips(server, trips);
  ASSERT_TRUE(alone.has_value());
  const Baseline before(server);

  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<int> greedy = connect_clients(server, 8);
  ASSERT_EQ(greedy.size(), 8u);
  std::vector<std::size_t> sent;
  stalled_resident_kib(pid, greedy, repeated(request, 64), sent);
  for (std::size_t bytes : sent) EXPECT_GT(bytes, 64 * request.size());

  // Timings on a shared machine are noisy, so the best of a few runs
  // counts; a server held up by the greedy clients is slow every time.
  const Clock::duration allowed = *alone * 4 + 200ms;
  Clock::duration beside = Clock::duration::max();
  for (int attempt = 0; attempt < 3 && beside > allowed; ++attempt) {
    const std::optional<Clock::duration> took = sequential_round_trips(server, trips);
    ASSERT_TRUE(took.has_value());
    beside = std::min(beside, *took);
  }
  EXPECT_LE(beside, allowed) << trips << " round trips took " << as_ms(*alone) << " ms alone and "
                             << as_ms(beside) << " ms beside " << greedy.size()
                             << " clients that never read";

  // Half of them finish the request they cut, close their sending side and
  // read at last: every request they sent is answered, then the server
  // closes. The other half reset.
  for (std::size_t i = 0; i < greedy.size(); ++i) {
    if (i % 2 == 0) {
      const std::size_t requests = (sent[i] + request.size() - 1) / request.size();
      const Replies replies =
          complete_and_count(greedy[i], request, sent[i], "HTTP/1.1 200 OK\r\n", 30s);
      EXPECT_EQ(replies.count, requests) << "stream " << replies.ending << " after\n"
                                         << replies.last;
      EXPECT_EQ(replies.ending, "closed");
    } else {
      reset_on_close(greedy[i]);
    }
    close(greedy[i]);
  }
  expect_recovered(server, before);
}

TEST(Faults, ABurstPastTheDescriptorLimitIsServedOnceDescriptorsAreFree) {
  Server server = Server::start();
  const pid_t pid = server.process.pid();
  ASSERT_TRUE(answers(server));
  const Baseline before(server);
  const std::optional<rlim_t> limit = DescriptorStarvation::lower_limit(pid);
  if (!limit) GTEST_SKIP() << "cannot lower the server's descriptor limit";

  std::vector<int> queued;
  {
    DescriptorStarvation burst(pid, *limit, server.port);
    // Accepting has run out of descriptors and waits (one line per wait).
    const std::string said = server.process.read_stderr_until("too many open files", 5s);
    EXPECT_NE(said.find("too many open files"), std::string::npos) << said;
    // More clients arrive meanwhile and ask at once; they wait in the
    // listening socket's queue.
    for (int i = 0; i < (emulated() ? 8 : 32); ++i) {
      const int fd = server.connect();
      ASSERT_GE(fd, 0);
      send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      queued.push_back(fd);
    }
  }
  // The burst is gone: within its longest wait the server accepts again
  // and answers those that waited.
  int answered = 0;
  for (int fd : queued) {
    answered += read_reply(fd).starts_with("HTTP/1.1 200 OK\r\n") ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(answered, static_cast<int>(queued.size()));
  EXPECT_TRUE(server.process.running());
  expect_recovered(server, before);
}

// The server's limit on one request head, line ends included.
constexpr long kHeadLimit = 1048576 + 4096;

// Reports what the server's resident size `rss_kib` grew by over the
// baseline, per connection, and checks it against `bound_kib` (not under
// a sanitizer).
void expect_cost_per_connection(const Baseline& before, long rss_kib, std::size_t connections,
                                const std::string& what, long bound_kib) {
  const long per_connection = (rss_kib - before.rss_kib) / static_cast<long>(connections);
  std::printf("[ measured ] %s: %ld KiB resident per connection%s\n", what.c_str(), per_connection,
              sanitized() ? " (sanitizer build: not checked)" : "");
  if (!sanitized()) {
    EXPECT_LE(per_connection, bound_kib) << what;
  }
}

TEST(Faults, AnIncompleteHeadCostsAtMostTheHeadLimit) {
  Server server = Server::start();
  const pid_t pid = server.process.pid();
  ASSERT_TRUE(answers(server));
  const Baseline before(server);

  // Just under the limit, and no empty line to end it.
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1000000, 'a');
  const int clients = emulated() ? 4 : 16;
  const std::vector<int> fds = connect_clients(server, clients, head);
  ASSERT_EQ(fds.size(), static_cast<std::size_t>(clients));
  expect_cost_per_connection(before, held_resident_kib(pid), fds.size(),
                             "incomplete head of 1000000 bytes", kHeadLimit / 1024 + 256);
  // Nothing was answered: the heads are still being read.
  for (int fd : fds) EXPECT_FALSE(closed_by_peer(fd, 0ms));

  drop(fds);
  expect_recovered(server, before);
}

TEST(Faults, ARedirectToALongTargetCostsAboutTheTarget) {
  // Each '&' comes back six times: in Location, and as "&amp;" in the body.
  const std::string redirect =
      "GET //" + std::string(1000000, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Kind {
    std::string what;
    std::string request;
  };
  const Kind kinds[] = {
      {"redirect to a 1000001-byte target, never read", redirect},
      // The start of a next request behind it, in the same read: it waits
      // in a buffer of its own size, not in the one that held the target.
      {"the same followed by 30000 bytes of a next head",
       redirect + "GET /hello HTTP/1.1\r\nX-Next: " + std::string(30000, 'n')},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    Server server = Server::start();
    const pid_t pid = server.process.pid();
    ASSERT_TRUE(answers(server));
    // Once read in full before the baseline, so that it holds the code and
    // the worker's buffers such a reply brings in (under an emulator, its
    // translated code), not only what the stuck clients hold.
    EXPECT_TRUE(round_trip(server, redirect).reply.ends_with("</a>.\n\n\r\n0\r\n\r\n"));
    const Baseline before(server);

    const int clients = emulated() ? 4 : 16;
    const std::vector<int> fds = connect_clients(server, clients, kind.request);
    ASSERT_EQ(fds.size(), static_cast<std::size_t>(clients));
    expect_cost_per_connection(before, held_resident_kib(pid), fds.size(), kind.what,
                               kHeadLimit / 1024 + 256);

    // One reads at last and gets the whole redirect; the others go.
    const std::string reply = read_reply(fds[0], false, 30s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("\">Temporary Redirect</a>.\n\n\r\n0\r\n\r\n"));
    EXPECT_GT(reply.size(), 6000000u);
    drop(fds);
    expect_recovered(server, before);
  }
}

TEST(Faults, AClientThatNeverReadsCostsABoundedAmount) {
  // Small requests with large replies, in bare line ends: the most reply
  // bytes per request byte a client can make the server hold for it.
  struct Kind {
    std::string what;
    std::string request;
    std::string status;
  };
  const Kind kinds[] = {
      {"not found", "X / HTTP/1.1\nHost:\n\n", "HTTP/1.1 404 Not Found\r\n"},
      {"redirect", "GET //./ HTTP/1.1\nHost:\n\n", "HTTP/1.1 307 Temporary Redirect\r\n"},
      // Each '&' is one byte in and six out (in the location and escaped in
      // the body), so single replies are large.
      {"escaped redirect", "GET //" + std::string(1000, '&') + " HTTP/1.1\nHost:\n\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"},
  };
  const int clients = emulated() ? 4 : 16;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    Server server = Server::start();
    const pid_t pid = server.process.pid();
    ASSERT_TRUE(answers(server));
    // Once answered before the baseline, so that the baseline holds the
    // code and the buffers the kind's first reply brings in (under an
    // emulator, its translated code), not only what the stuck clients hold.
    ASSERT_TRUE(round_trip(server, kind.request).reply.starts_with(kind.status));
    const Baseline before(server);

    const std::vector<int> fds = connect_clients(server, clients);
    ASSERT_EQ(fds.size(), static_cast<std::size_t>(clients));
    const std::string batch =
        repeated(kind.request, std::max(1, static_cast<int>(8192 / kind.request.size())));
    std::vector<std::size_t> sent;
    expect_cost_per_connection(before, stalled_resident_kib(pid, fds, batch, sent), fds.size(),
                               "never read, " + kind.what, 256);

    // One reads at last and gets every reply; the others go, by FIN or reset.
    const std::size_t requests = (sent[0] + kind.request.size() - 1) / kind.request.size();
    const Replies replies = complete_and_count(fds[0], kind.request, sent[0], kind.status, 30s);
    EXPECT_EQ(replies.count, requests) << "stream " << replies.ending << " after\n" << replies.last;
    EXPECT_EQ(replies.ending, "closed");
    drop(fds);
    expect_recovered(server, before);
  }
}

}  // namespace
}  // namespace blackbox

namespace blackbox {
namespace {

// Sends `bytes` on each of `count` new connections, whatever becomes of
// them (the server may close those it has no room for); returns them.
std::vector<int> press(const Server& server, int count, const std::string& bytes) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = server.connect();
    if (fd < 0) break;
    send_all(fd, bytes);
    fds.push_back(fd);
  }
  return fds;
}

// What fills memory fastest: heads just under the limit that never end,
// redirects to long targets that are never read, and long heads whose body
// never comes. Returns the connections, still open on the client's side.
std::vector<int> memory_attack(const Server& server, int heads, int others) {
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1000000, 'a');
  const std::string redirect =
      "GET //" + std::string(1000000, '&') + " HTTP/1.1\r\nHost: x\r\n\r\nG";
  const std::string body_due =
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nX-Long: " +
      std::string(1000000, 'b') + "\r\n\r\n";
  std::vector<int> fds = press(server, heads, head);
  for (const std::string* bytes : {&redirect, &body_due}) {
    std::vector<int> more = press(server, others, *bytes);
    fds.insert(fds.end(), more.begin(), more.end());
  }
  return fds;
}

bool greets_in_one_write(const Server& server) {
  const int fd = server.connect();
  if (fd < 0) return false;
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string reply = read_reply(fd, false, 20s);
  close(fd);
  return reply.starts_with("HTTP/1.1 200 OK\r\n");
}

TEST(Faults, TheMemoryBudgetKeepsTheServerAnsweringUnderAMemoryAttack) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's runtime needs an unlimited address space";
  if (!emulated()) {
    // An address space of 384 MiB: the budget is a half of what is left of
    // it at start. More incomplete heads than fit are sent; those that do
    // not fit are closed, and the process holds no more than its budget.
    constexpr long kAddressSpace = 384L << 20;
    Server server = Server::start({}, {"prlimit", "--as=" + std::to_string(kAddressSpace), "--"});
    const pid_t pid = server.process.pid();
    ASSERT_TRUE(answers(server));
    const long start_kib = settled_resident_kib(pid);
    const std::vector<int> fds = memory_attack(server, 300, 40);
    EXPECT_TRUE(greets_in_one_write(server));
    const long held_kib = settled_resident_kib(pid);
    // The budget, the size at start, and per worker a read buffer and a
    // batch of replies (with room for one more).
    const long bound_kib = kAddressSpace / 2 / 1024 + start_kib + 2 * (32 + 2 * 64);
    EXPECT_LT(held_kib, bound_kib) << "resident " << held_kib << " KiB at start " << start_kib;
    EXPECT_GT(held_kib - start_kib, 64L * 1024) << "the attack did not reach the server";
    drop(fds);
    EXPECT_TRUE(greets_in_one_write(server));
    EXPECT_TRUE(server.process.running());
    return;
  }
  // Under the emulator the guest's address space is shrunk to 256 MiB
  // instead, which the budget (derived from the 3 GiB a 32-bit process
  // normally has) does not know: allocations fail, and each failure costs
  // only its connection.
  Server server = Server::start({"QEMU_RESERVED_VA=" + std::to_string(256L << 20)});
  ASSERT_TRUE(answers(server));
  const std::vector<int> fds = memory_attack(server, 300, 20);
  // The server reads behind the clients; wait until memory has run out for
  // some of them, which it shows by closing them.
  std::size_t refused = 0;
  for (const auto deadline = Clock::now() + 60s; refused == 0 && Clock::now() < deadline;) {
    refused = static_cast<std::size_t>(
        std::count_if(fds.begin(), fds.end(), [](int fd) { return closed_by_peer(fd, 0ms); }));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(refused, 0u) << "no allocation failed: the guest's address space was not shrunk";
  EXPECT_TRUE(greets_in_one_write(server));
  drop(fds);
  EXPECT_TRUE(greets_in_one_write(server));
  EXPECT_TRUE(server.process.running());
}

// Requests that need memory of their own while the budget is full: a head
// in two writes, a body that comes after its head, and replies read late.
// Each comes 0.2 or 0.5 s apart, so that the server must keep what it has.
struct BudgetProbe {
  const char* name;
  std::vector<std::string> writes;  // with a pause before each but the first
  std::chrono::milliseconds pause;
  int replies;  // answered "200 OK", then closed (the last request says so)
};

int count_of(std::string_view text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// A memory cgroup (v1) of the test's own, below the one it runs in, with a
// limit; removed when it goes, once the processes in it have ended.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(long limit) {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {  // "N:controllers:/path"
      const std::size_t a = line.find(':');
      const std::size_t b = line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      if (controllers.find(",memory,") == std::string::npos) continue;
      std::string dir = "/sys/fs/cgroup/memory" + line.substr(b + 1);
      if (dir.back() != '/') dir += '/';
      dir += "pellowharn-test-" + std::to_string(getpid());
      if (mkdir(dir.c_str(), 0755) != 0) return;
      path_ = dir;
      std::ofstream(path_ + "/memory.limit_in_bytes") << limit;
      return;
    }
  }
  ~MemoryCgroup() {
    for (int i = 0; !path_.empty() && rmdir(path_.c_str()) != 0 && i < 50; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  bool made() const { return !path_.empty(); }
  // Words that run the rest of a command line in the cgroup.
  std::vector<std::string> wrapper() const {
    return {"sh", "-c", "echo $$ >" + path_ + "/cgroup.procs && exec \"$@\"", "sh"};
  }

 private:
  std::string path_;
};

TEST(Faults, AFullBudgetClosesTheLargestHoldersNotTheNextRequests) {
  if (sanitized()) {
    GTEST_SKIP() << "a sanitizer's runtime keeps freed memory in quarantine and shadows all of "
                    "it: the process's memory is not what the budget governs";
  }
  // The budget is made small: on a native build with an address space of
  // 384 MiB (the budget is about half of it, less what is mapped at
  // start); under the emulator, whose own address space that would bound,
  // in a memory cgroup of 192 MiB (the budget is half of it).
  constexpr long kAddressSpace = 384L << 20;
  constexpr long kCgroupLimit = 192L << 20;
  std::optional<MemoryCgroup> cgroup;
  std::vector<std::string> wrapper = {"prlimit", "--as=" + std::to_string(kAddressSpace), "--"};
  long budget_kib = kAddressSpace / 2 / 1024;
  // Per worker a read buffer and a batch of replies (with room for one
  // more); under the emulator, also what it grows by itself as it
  // translates more of the program.
  long slack_kib = 2 * (32 + 2 * 64);
  if (emulated()) {
    cgroup.emplace(kCgroupLimit);
    if (!cgroup->made()) GTEST_SKIP() << "no memory cgroup (v1) of the test's own can be made here";
    wrapper = cgroup->wrapper();
    budget_kib = kCgroupLimit / 2 / 1024;
    slack_kib += 32 * 1024;
  }
  // The holders: heads that never end, of 1 MB (each in a 1 MiB buffer),
  // more of them than the budget holds; once they are in, heads of 300 kB
  // (512 KiB), and smaller and smaller ones down to a few bytes, to fill
  // every byte left. Heads still arriving hold less than they will: the
  // larger ones are let in first, so that the smaller never hold the most.
  Server server = Server::start({}, wrapper);
  const pid_t pid = server.process.pid();
  ASSERT_TRUE(answers(server));
  const long start_kib = settled_resident_kib(pid);
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: ";
  const std::vector<int> larger = press(server, 220, head + std::string(1000000, 'l'));
  settled_resident_kib(pid);
  const std::vector<int> smaller = press(server, 60, head + std::string(300000, 's'));
  settled_resident_kib(pid);
  std::vector<int> topping;
  const std::string filler = head + std::string(100000, 't');
  for (std::size_t size : {100000, 10000, 1000, 100, 10}) {
    const std::vector<int> more = press(server, 30, filler.substr(0, size));
    topping.insert(topping.end(), more.begin(), more.end());
    settled_resident_kib(pid);
  }
  ASSERT_EQ(smaller.size() + larger.size() + topping.size(), 430u);

  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last_get = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const BudgetProbe probes[] = {
      {"a head in two writes",
       {"GET /hello HTTP/1.1\r\nHo", "st: x\r\nConnection: close\r\n\r\n"},
       200ms,
       1},
      {"a body after its head",
       {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "abcde" + last_get},
       200ms,
       2},
      {"3000 pipelined requests read late", {repeated(get, 2999) + last_get, ""}, 500ms, 3000},
      {"a request in one write", {last_get}, 0ms, 1},
  };
  for (const BudgetProbe& probe : probes) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < probe.writes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(probe.pause);
      send_all(fd, probe.writes[i]);
    }
    const std::string replies = read_to_end(fd, 20s);
    close(fd);
    EXPECT_EQ(count_of(replies, "HTTP/1.1 200 OK\r\n"), probe.replies) << probe.name;
  }

  // Only holders of the largest size were closed; the smaller ones wait on.
  const auto closed = [](const std::vector<int>& fds) {
    return std::count_if(fds.begin(), fds.end(), [](int fd) { return closed_by_peer(fd, 0ms); });
  };
  EXPECT_GT(closed(larger), 0) << "the budget was never full";
  EXPECT_EQ(closed(smaller), 0);
  EXPECT_EQ(closed(topping), 0);
  // The peak, not only the end: memory was freed before it was taken again.
  const long peak_kib = peak_resident_kib(pid);
  EXPECT_LT(peak_kib, budget_kib + start_kib + slack_kib)
      << "peak resident " << peak_kib << " KiB, at start " << start_kib;
  drop(smaller);
  drop(larger);
  drop(topping);
  EXPECT_TRUE(greets_in_one_write(server));
  EXPECT_TRUE(server.process.running());
}

// Wrapper words that run the program in a private mount namespace whose
// /sys/fs/cgroup shows a memory limit of `bytes` for its cgroup (v1 and
// v2 alike), and nothing else: the budget is derived from a limit that
// nothing enforces. A real cgroup that small would end the emulator.
std::vector<std::string> faked_memory_limit(long bytes) {
  const std::string limit = std::to_string(bytes);
  const std::string script =
      "set -e; mount -t tmpfs cgroup /sys/fs/cgroup; "
      "while IFS=: read -r n c p; do case \",$c,\" in "
      "*,memory,*) d=/sys/fs/cgroup/memory$p; f=memory.limit_in_bytes ;; "
      ",,) d=/sys/fs/cgroup$p; f=memory.max ;; *) continue ;; esac; "
      "mkdir -p \"$d\"; echo " +
      limit + " >\"$d/$f\"; done </proc/self/cgroup; exec \"$0\" \"$@\"";
  return {"unshare", "--mount", "sh", "-c", script};
}

std::optional<std::string> no_private_mounts() {
  if (geteuid() != 0) return "a private mount namespace needs root";
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) return "unshare --mount fails";
  return std::nullopt;
}

// A connection to 127.0.0.1:port from the loopback address `source`; -1
// when it cannot be made.
int connect_from(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A well-behaved client that holds memory while it waits: its writes, each
// after `pause` but the first, sent while it reads from `read_after` on.
struct PatientClient {
  const char* name;
  const char* source;
  std::vector<std::string> writes;
  std::chrono::milliseconds pause;
  std::chrono::milliseconds read_after;
};

// What the client read until the server closed, its dates masked.
std::string run_client(int port, const PatientClient& client) {
  const int fd = connect_from(client.source, port);
  if (fd < 0) return "(no connection)";
  std::thread sender([&] {
    for (std::size_t i = 0; i < client.writes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(client.pause);
      send_all(fd, client.writes[i]);
    }
  });
  std::this_thread::sleep_for(client.read_after);
  std::string got = read_to_end(fd, 60s);
  sender.join();
  close(fd);
  return mask_date(std::move(got));
}

// Every client at once; what each read.
std::vector<std::string> run_clients(int port, const std::vector<PatientClient>& clients) {
  std::vector<std::string> got(clients.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = run_client(port, clients[i]); });
  }
  for (std::thread& t : threads) t.join();
  return got;
}

// One client fills the budget with incomplete heads, each smaller than
// what each of the others holds while it waits, and goes on opening more
// while they wait: they are answered in full all the same, as without it,
// on an IPv4 listener and on the dual-stack one (where IPv4 clients come
// as mapped IPv6 addresses).
TEST(Faults, AClientWithManySmallHeadsCannotHaveOtherClientsEvicted) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's runtime does not keep to the budget";
  if (const auto why = no_private_mounts()) GTEST_SKIP() << *why;
  // A limit of 8 MiB: a budget of 4 MiB, which about 1,300 heads fill.
  constexpr long kLimit = 8L << 20;
  constexpr int kFill = 1400;
  std::string attack_head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: ";
  attack_head.resize(3000, 'a');

  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last_get = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string pieced = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(19900, 'p');
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < pieced.size(); at += 2000)
    pieces.push_back(pieced.substr(at, 2000));
  pieces.push_back("\r\nConnection: close\r\n\r\n");
  const std::vector<PatientClient> clients = {
      {"40,000 pipelined requests read late",
       "127.0.0.3",
       {repeated(get, 39999) + last_get},
       0ms,
       1500ms},
      {"an upload whose body comes later",
       "127.0.0.4",
       {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\nCookie: " +
            std::string(3900, 'c') + "\r\n\r\n",
        "abcde"},
       1000ms,
       0ms},
      {"a 6,000-byte head whose end comes later",
       "127.0.0.5",
       {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Long: " + std::string(5900, 'e'),
        "\r\n\r\n"},
       1000ms,
       0ms},
      {"a 20,000-byte head in 2,000-byte pieces", "127.0.0.6", pieces, 100ms, 0ms},
  };

  for (const std::string& listen : {std::string("127.0.0.1:"), std::string(":")}) {
    SCOPED_TRACE("listening on " + listen + "PORT");
    // Free on every address: the last round's clients may still hold a
    // port on 127.0.0.2, which a dual-stack listener would need too.
    int port = free_port();
    for (int i = 0; i < 20 && port_taken(port); ++i) port = free_port();
    Server server{Process::start({"ADDR=" + listen + std::to_string(port)}, Stdout::kPipe,
                                 faked_memory_limit(kLimit)),
                  port,
                  {}};
    server.banner = server.process.read_stdout_until("\n");
    ASSERT_TRUE(answers(server));
    const std::vector<std::string> alone = run_clients(port, clients);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(alone[i].starts_with("HTTP/1.1 200 OK\r\n"))
          << clients[i].name << ": " << alone[i].substr(0, 200);
    }

    std::vector<int> attack;
    for (int i = 0; i < kFill; ++i) {
      const int fd = connect_from("127.0.0.2", port);
      if (fd < 0) break;
      send_all(fd, attack_head);
      attack.push_back(fd);
    }
    // Full once the server closes some of them for others of theirs.
    bool full = false;
    for (const auto deadline = Clock::now() + 120s; !full && Clock::now() < deadline;) {
      full =
          std::any_of(attack.begin(), attack.end(), [](int fd) { return closed_by_peer(fd, 0ms); });
      if (!full) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(full) << "the budget was never full";

    // More heads while the others wait; each needs room that only closing
    // someone can make.
    std::atomic<bool> done{false};
    std::thread more([&] {
      for (int i = 0; i < 1000 && !done.load(); ++i) {
        const int fd = connect_from("127.0.0.2", port);
        if (fd < 0) break;
        send_all(fd, attack_head);
        attack.push_back(fd);
        std::this_thread::sleep_for(2ms);
      }
    });
    const std::vector<std::string> attacked = run_clients(port, clients);
    done = true;
    more.join();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(attacked[i].size(), alone[i].size()) << clients[i].name;
      EXPECT_TRUE(attacked[i] == alone[i]) << clients[i].name << ": " << attacked[i].substr(0, 200);
    }
    drop(attack);
    EXPECT_TRUE(greets_in_one_write(server));
    EXPECT_TRUE(server.process.running());
  }
}

// How a stream ended, and how much came before.
struct StreamEnd {
  std::size_t bytes = 0;
  bool reset = false;  // ECONNRESET; else a FIN, or the wait ran out
  bool fin = false;
};

StreamEnd read_until_closed(int fd, std::chrono::milliseconds timeout) {
  StreamEnd end;
  char buffer[65536];
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      end.bytes += static_cast<std::size_t>(n);
    } else if (n == 0) {
      end.fin = true;
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      end.reset = errno == ECONNRESET;
      break;
    }
  }
  return end;
}

// Runs `body` in a child process with a network of its own (loopback
// only, up) whose sockets get at most 16 KiB of send buffer. Its failed
// expectations print as they happen; its exit status tells the parent
// whether there were any.
void with_small_send_buffers(const std::function<void()>& body) {
  constexpr int kNoNetwork = 77;
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = kNoNetwork;
    if (unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
      std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 16384";
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    }
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  for (const auto deadline = Clock::now() + 120s; waitpid(pid, &status, WNOHANG) == 0;) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the run in a network of its own did not end";
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  ASSERT_NE(WEXITSTATUS(status), kNoNetwork) << "cannot make a network of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above";
}

// A reply that ends at the close (HTTP/1.0, a redirect to a long target)
// and cannot fit the kernel's buffers, its client reading late; a full
// budget evicts it, its client's own being the largest connection of the
// client that holds the most. What came of it is cut, and the stream says
// so: it ends with a reset, where the whole reply ends with a FIN.
TEST(Faults, AnEvictedConnectionEndsWithAResetSoACutReplyCannotLookWhole) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's runtime does not keep to the budget";
  if (const auto why = no_private_mounts()) GTEST_SKIP() << *why;
  if (std::system("command -v ip >/dev/null 2>&1 && unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --net or ip is not available";
  }
  with_small_send_buffers([] {
    Server server = Server::start({}, faked_memory_limit(8L << 20));
    const std::string redirect = "GET //" + std::string(120000, '&') + " HTTP/1.0\r\n\r\n";
    const auto late_reader = [&] {
      const int fd = server.connect();
      send_all(fd, redirect);
      std::this_thread::sleep_for(emulated() ? 2s : 500ms);
      return fd;
    };
    const int alone = late_reader();
    const StreamEnd whole = read_until_closed(alone, 60s);
    close(alone);
    EXPECT_TRUE(whole.fin);
    EXPECT_GT(whole.bytes, 500000u);

    const int fd = late_reader();
    std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: ";
    head.resize(3000, 'a');
    const std::vector<int> heads = press(server, 1500, head);
    const StreamEnd cut = read_until_closed(fd, 60s);
    close(fd);
    EXPECT_LT(cut.bytes, whole.bytes) << "eviction did not cut the reply";
    EXPECT_TRUE(cut.reset) << (cut.fin ? "a FIN ended the cut reply" : "it did not end");
    drop(heads);
    EXPECT_TRUE(greets_in_one_write(server));
  });
}

// A budget of one largest head and a little (a memory limit just under
// two largest heads and a little): a head at the size limit is answered,
// and one a byte longer gets its 431; the buffer grows to its largest size
// without holding the size below beside it.
TEST(Faults, ABudgetOfOneLargestHeadAndALittleServesAHeadAtTheLimit) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's runtime does not keep to the budget";
  if (const auto why = no_private_mounts()) GTEST_SKIP() << *why;
  Server server = Server::start({}, faked_memory_limit(4325374));
  const auto head_of = [](std::size_t bytes) {
    std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX: ";
    head.resize(bytes - 4, 'a');
    return head + "\r\n\r\n";
  };
  for (int i = 0; i < 2; ++i) {  // the second time, with the first's blocks kept
    const int at_limit = server.connect();
    send_all(at_limit, head_of(kHeadLimit));
    EXPECT_TRUE(read_to_end(at_limit, 30s).starts_with("HTTP/1.1 200 OK\r\n"));
    close(at_limit);
    const int over = server.connect();
    send_all(over, head_of(kHeadLimit + 1));
    EXPECT_TRUE(read_to_end(over, 30s).starts_with("HTTP/1.1 431 "));
    close(over);
  }
}

}  // namespace
}  // namespace blackbox
