// Faults under load: clients that drop their connections mid-head,
// mid-body and mid-reply, with a FIN or a reset, and a flood of pipelined
// requests on one connection. Afterwards the server still answers, and its
// descriptors and memory are back where they were.

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/blackbox/harness.h"

namespace blackbox {
namespace {

bool emulated() { return !program_command().front().ends_with("pellowharn"); }

// Descriptors open in the process (the emulator's own included: they do
// not change while it runs).
int open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_on_close(int fd) {
  struct linger hard = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool answers(const Server& server) {
  const Exchange ex = round_trip(server, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  return ex.reply.starts_with("HTTP/1.1 200 OK\r\n");
}

TEST(Faults, DroppedConnectionsCostNothingAfterwards) {
  Server server = Server::start();
  const pid_t pid = server.process.pid();
  ASSERT_TRUE(answers(server));
  const int fds_before = open_descriptors(pid);
  const long rss_before = resident_kib(pid);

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
  const int rounds = emulated() ? 100 : 1000;
  for (int i = 0; i < rounds; ++i) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    send_all(fd, kinds[i % 4].bytes);
    if (i % 2 == 1) reset_on_close(fd);
    close(fd);
  }

  // Lingering closes take half a second; give every drop time to land.
  int fds_after = -1;
  for (int wait = 0; wait < 100; ++wait) {
    fds_after = open_descriptors(pid);
    if (fds_after <= fds_before) break;
    std::this_thread::sleep_for(100ms);
  }
  // The baseline may still count the connection of the first check, which
  // the server closes a moment later; a leak shows as a count above it.
  EXPECT_LE(fds_after, fds_before);
  EXPECT_TRUE(answers(server));
  // Freed memory may stay with the allocator, but drops must not pile up.
  EXPECT_LT(resident_kib(pid) - rss_before, 4096) << "RSS before " << rss_before << " KiB";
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

}  // namespace
}  // namespace blackbox
