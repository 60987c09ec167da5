#pragma once
// The program's sockets as the system reports them, and single connection
// attempts that tell "listening" from "refused" at once. Used where the
// program itself says nothing: which family and address it listens on, and
// which port the system picked for ":0".

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/harness.h"
#include "version.h"

namespace blackbox {

// One listening TCP socket of a process.
struct ListeningSocket {
  bool v6 = false;
  std::string ip;  // usual text form: "127.0.0.1", "::", "::1"
  int port = 0;
};

// The socket inodes a process holds, from its descriptor table.
inline std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (const dirent* entry = readdir(d)) {
    char target[128] = {};
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(d);
  return inodes;
}

// The descriptor numbers a process has open.
inline std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (const dirent* entry = readdir(d)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') fds.push_back(std::atoi(entry->d_name));
  }
  closedir(d);
  return fds;
}

// Listening sockets of `pid`, found by matching its socket inodes against
// the TCP tables of its network namespace. The tables print each 32-bit word of an address
// in host order, so the words are copied back as they are.
inline std::vector<ListeningSocket> listening_sockets(pid_t pid) {
  const std::set<unsigned long> inodes = socket_inodes(pid);
  std::vector<ListeningSocket> found;
  for (const bool v6 : {false, true}) {
    std::ifstream table("/proc/" + std::to_string(pid) + (v6 ? "/net/tcp6" : "/net/tcp"));
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (!fields || state != "0A" || inodes.count(inode) == 0) continue;
      const std::size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      unsigned char bytes[16] = {};
      const std::size_t words = v6 ? 4 : 1;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint32_t word =
            static_cast<std::uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
        std::memcpy(bytes + 4 * w, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
      found.push_back(ListeningSocket{
          v6, text, static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16))});
    }
  }
  return found;
}

// Waits until the process listens (or ends, or the timeout passes) and
// returns its listening sockets; empty when it never listened.
inline std::vector<ListeningSocket> wait_listening(Process& process,
                                                   std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<ListeningSocket> found = listening_sockets(process.pid());
    if (!found.empty() || !process.running() || std::chrono::steady_clock::now() >= deadline) {
      return found;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// One connection attempt, no retries: the descriptor, or -1 when refused
// (or nothing answered within two seconds).
inline int connect_once(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage = {};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    pollfd p = {fd, POLLOUT, 0};
    int err = errno;
    if (err == EINPROGRESS && poll(&p, 1, 2000) == 1) {
      socklen_t err_length = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_length);
    }
    if (err != 0) {
      close(fd);
      return -1;
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Whether host:port takes a connection at once and answers "/hello" with
// the greeting.
inline bool greets(const std::string& host, int port) {
  const int fd = connect_once(host, port);
  if (fd < 0) return false;
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string reply = read_reply(fd, false, 5s);
  close(fd);
  const std::string body =
      R"({"message":"hello from morlandix","version":")" + std::string(Version) + R"("})";
  return reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("\r\n\r\n" + body);
}

// Whether an IPv6 socket can be bound to ::1 here.
inline bool ipv6_loopback_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Whether one IPv6 socket can take IPv4 clients here: it binds an
// IPv4-mapped address with IPV6_V6ONLY off.
inline bool dual_stack_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The banner the program prints for an address.
inline std::string banner_line(const std::string& address) {
  return "morlandix " + std::string(Version) + " listening on " + address + "\n";
}

// How a run that is expected to fail ended.
struct Ending {
  std::string banner;
  std::string error;
  std::optional<int> status;
};

// Starts the program, collects its banner and standard error to the end,
// and its wait status. A program that keeps running is killed when the
// timeout passes (status then empty).
inline Ending run_to_exit(const std::vector<std::string>& env,
                          const std::vector<std::string>& wrapper = {},
                          std::chrono::milliseconds timeout = 10s) {
  Process p = Process::start(env, Stdout::kPipe, wrapper);
  Ending ending;
  ending.banner = p.read_stdout_until("\n", timeout);
  ending.error = p.read_stderr_all(timeout);
  ending.status = p.wait(1s);
  return ending;
}

// A short, printable name for an address or output in a trace (values may
// be 100 KB of arbitrary bytes).
inline std::string row_label(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 60)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > 60) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Expects the program to print its banner, then exactly `line` and a
// newline on standard error, and to exit with status 1.
inline void expect_failure(const std::string& address, const std::string& line,
                           const std::vector<std::string>& wrapper = {}) {
  SCOPED_TRACE(row_label(address));
  const Ending ending = run_to_exit({"ADDR=" + address}, wrapper);
  EXPECT_TRUE(ending.banner == banner_line(address)) << row_label(ending.banner);
  EXPECT_TRUE(ending.error == line + "\n")
      << "standard error: " << row_label(ending.error) << "\nexpected: " << row_label(line);
  ASSERT_TRUE(ending.status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*ending.status)) << "wait status " << *ending.status;
  EXPECT_EQ(WEXITSTATUS(*ending.status), 1);
}

// The lowest port an unprivileged process may bind.
inline int unprivileged_port_start() {
  std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int value = 1024;
  file >> value;
  return value;
}

}  // namespace blackbox
