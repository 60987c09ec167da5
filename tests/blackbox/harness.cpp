/*
 * Starts the program under test as a child process with pipes on its output, and talks to it over
 * plain sockets. A command line is put together from environment variables, run by fork and exec,
 * and owned by a Process, whose destructor kills and reaps the child. Server adds a free port and
 * waits until a connection succeeds; SharedServer keeps one such server for a whole test suite.
 * Reads from pipes and sockets go through one poll-based helper that works against a deadline.
 * Surplus bytes of a reply are held per descriptor in a shared map, so consecutive replies on a
 * connection must be read through read_reply.
 */
#include "tests/blackbox/harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace blackbox {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read past the end of a reply, kept for the next read on the same
// connection (pipelined replies arrive together).
std::map<int, std::string>& leftovers() {
  // Keyed by descriptor number, which the kernel reuses after a close, so connect_to drops any old
  // entry for a new connection. No lock guards the map.
  static std::map<int, std::string> kept;
  return kept;
}

std::string take_leftover(int fd) {
  auto it = leftovers().find(fd);
  if (it == leftovers().end()) return {};
  std::string data = std::move(it->second);
  leftovers().erase(it);
  return data;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero because poll takes a negative timeout as "wait forever". With zero, poll still
  // reports data that is already there.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is available within the deadline; false at end of stream,
// error or timeout.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Text passed in as out is searched first, so a needle already held needs no read. The result may
// run past the needle, or lack it after a timeout or end of stream, so callers have to check.
std::string read_until(int fd, std::string_view needle, Clock::time_point deadline,
                       std::string out = {}) {
  while (out.find(needle) == std::string::npos && read_some(fd, out, deadline)) {
  }
  return out;
}

}  // namespace

namespace {

// The words of a variable's value, separated by spaces.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    // A space at position 0 means an empty word, which is dropped: "a  b" with two spaces gives
    // just "a" and "b".
    if (space != 0) words.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// The emulator (empty for the host): the build's own, or
// PELLOWHARN_BINARY_EMULATOR's when set, so that these tests can drive a
// binary built for another architecture.
std::vector<std::string> emulator_words() {
  const char* chosen = std::getenv("PELLOWHARN_BINARY_EMULATOR");
  // A variable that is set but empty still counts as chosen and yields no words, which turns off
  // the build's own emulator.
  return words_of(chosen != nullptr ? chosen : PELLOWHARN_EMULATOR);
}

}  // namespace

std::vector<std::string> program_launcher() {
  const char* launcher = std::getenv("PELLOWHARN_BINARY_LAUNCHER");
  return words_of(launcher != nullptr ? launcher : "");
}

bool program_emulated() { return !emulator_words().empty(); }

// The order matters, as each part runs the rest of the line: launcher "L x" and emulator "E" give
// L, x, E, binary. An empty PELLOWHARN_BINARY is treated like an unset one.
std::vector<std::string> program_command() {
  std::vector<std::string> words = program_launcher();
  for (std::string& word : emulator_words()) words.push_back(std::move(word));
  const char* binary = std::getenv("PELLOWHARN_BINARY");
  if (binary == nullptr || *binary == '\0')
    throw std::runtime_error("PELLOWHARN_BINARY is not set");
  words.emplace_back(binary);
  return words;
}

Process Process::start(const std::vector<std::string>& env, Stdout out,
                       const std::vector<std::string>& wrapper) {
  // The wrapper goes in front of the launcher, so it is the outermost program and its effects
  // cover everything after it.
  std::vector<std::string> argv_words = wrapper;
  for (std::string& word : program_command()) argv_words.push_back(std::move(word));
  return exec(argv_words, env, out);
}

Process Process::exec(const std::vector<std::string>& argv_words,
                      const std::vector<std::string>& env, Stdout out) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the program. The copies dup2 makes on 1 and
  // 2 do not carry the flag and survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv, envp;
  // The arrays only point into the callers' strings, which must stay unchanged until the exec.
  // They are built before the fork, so the child has no need to allocate for them.
  for (const std::string& w : argv_words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (out == Stdout::kReaderGone) {
    // No reader from the start: closed after the fork instead, the parent's
    // copy could still be open when the child writes its first line.
    close(out_pipe[0]);
    // With -1 the stdout readers return empty at once and the destructor skips the descriptor.
    out_pipe[0] = -1;
  }

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The test runner may ignore or block signals; the program must start
    // from the defaults a shell would give it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The global signal is named explicitly because Process::signal would hide it here. SIGKILL
    // and SIGSTOP refuse the change, which does no harm.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    dup2(err_pipe[1], 2);
    if (out == Stdout::kClosed) {
      // The pipe's write end still goes away at the exec, so a parent reading stdout sees end of
      // stream.
      close(1);
    } else {
      dup2(out_pipe[1], 1);
    }
    // Returns only on failure. The second attempt searches the PATH of the test process, not one
    // given in env.
    execve(argv[0], argv.data(), envp.data());
    // Search PATH for wrappers and emulators given by name.
    execvpe(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output copied from the test runner. The parent
    // sees exit code 127, as a shell gives for a command not found.
    _exit(127);
  }
  // While the parent held a write end, its reads would never reach end of stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Process p;
  p.pid_ = pid;
  p.stdout_fd_ = out_pipe[0];
  p.stderr_fd_ = err_pipe[0];
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      stdout_fd_(other.stdout_fd_),
      stderr_fd_(other.stderr_fd_),
      reaped_(other.reaped_) {
  // The source must give up its pid and descriptors, or its destructor would kill the child that
  // now belongs to this object.
  other.pid_ = -1;
  other.stdout_fd_ = other.stderr_fd_ = -1;
}

Process::~Process() {
  // After reaping, the kernel may give the pid to another process, so it must not be signalled
  // again. SIGKILL cannot be caught, so the blocking wait that follows is short.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

std::string Process::read_stdout(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  // Each read takes whatever is available, so the result can be longer than n.
  while (out.size() < n && stdout_fd_ >= 0 && read_some(stdout_fd_, out, deadline)) {
  }
  return out;
}

std::string Process::read_stdout_until(std::string_view needle, std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return {};
  // Bytes that arrived after the needle are part of the result and are not seen by later reads.
  return read_until(stdout_fd_, needle, Clock::now() + timeout);
}

std::string Process::read_stderr_all(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (read_some(stderr_fd_, out, deadline)) {
  }
  return out;
}

std::string Process::read_stderr_until(std::string_view needle, std::chrono::milliseconds timeout) {
  return read_until(stderr_fd_, needle, Clock::now() + timeout);
}

void Process::signal(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

// Returns the raw status, to be taken apart with WIFEXITED and the like. It is handed out once:
// later calls return nothing. The child is checked before the deadline, so a zero timeout still
// makes one check.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (reaped_) return std::nullopt;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Process::running() {
  if (reaped_) return false;
  int status = 0;
  // This reaps an ended child and drops its status, so a wait() after a false result returns
  // nothing.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

namespace {

// The kernel's range for ports it picks itself: every client connection of
// every test running beside this one takes its local port from there, so a
// port picked in it for a later listen can be taken by one before the
// server binds it.
std::pair<int, int> ephemeral_ports() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) {
      // A partial match may have overwritten low alone, so both go back to their defaults.
      low = 32768;
      high = 60999;
    }
    std::fclose(f);
  }
  return {low, high};
}

int kernel_picked_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, which asks the kernel to choose one; getsockname then reads the choice
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int free_port() {
  // Below the kernel's range when there is room (above it otherwise), at a
  // place that differs between test processes, and free on every address.
  const auto [low, high] = ephemeral_ports();
  int first = 1024, last = low - 1;
  // With the default range the candidates are 1024 to 32767. With a range of 1024 to 60999 nothing
  // is left below, so 61000 to 65535 is used; if that is too small as well, the kernel picks.
  if (last - first < 4096) {
    first = high + 1;
    last = 65535;
  }
  if (last - first < 4096) {
    return kernel_picked_port();
  }
  // Static, so later calls in this process carry on the sequence instead of repeating it; pid and
  // clock set the start apart between processes.
  static std::atomic<unsigned> next{
      static_cast<unsigned>(getpid()) * 2654435761u ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  const unsigned span = static_cast<unsigned>(last - first + 1);
  for (int tries = 0; tries < 64; ++tries) {
    unsigned x = next.fetch_add(0x9E3779B9u);
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    // The remainder is 0 to span - 1, so the port stays within first and last.
    const int port = first + static_cast<int>(x % span);
    if (!port_taken(port)) {
      return port;
    }
  }
  return kernel_picked_port();
}

bool port_taken(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  // Turning V6ONLY off makes the wildcard address cover IPv4 too, so one bind tests both families.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  int on = 1;
  // Lets the bind succeed over old connections in TIME_WAIT; a listening socket still blocks it. A
  // bind that fails for any reason counts as taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return taken;
}

int connect_to(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The host must be a numeric address, as no names are resolved; a colon, as in ::1, selects
  // IPv6.
  const bool v6 = host.find(':') != std::string::npos;
  for (;;) {
    // Each attempt uses a new socket, since the state of one after a failed connect is
    // unspecified. The caller owns the descriptor returned.
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
      struct sockaddr_in6 addr = {};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc == 0) {
      leftovers().erase(fd);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal SIGPIPE.
    // Such an error ends the send silently, and the next read shows what became of the connection.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_reply(int fd, bool head_only, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string data = read_until(fd, "\r\n\r\n", deadline, take_leftover(fd));
  const std::size_t head_end = data.find("\r\n\r\n");
  // An incomplete head is returned as it is; an empty result is how round_trip recognises a closed
  // connection.
  if (head_end == std::string::npos) return data;
  const std::string head = data.substr(0, head_end + 4);
  // Whatever follows this reply belongs to the next one.
  auto split = [&](std::size_t end) {
    if (data.size() > end) leftovers()[fd] = data.substr(end);
    // The min keeps a reply cut short by the timeout at its real length; a plain resize would pad
    // it with zero bytes.
    data.resize(std::min(end, data.size()));
    return data;
  };
  if (head_only) return split(head.size());
  static const std::regex length_re("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
  std::smatch m;
  if (std::regex_search(head, m, length_re)) {
    // The length counts from the end of the blank line: a 120-byte head announcing 52 bytes makes
    // 172.
    const std::size_t want = head.size() + std::stoul(m[1]);
    while (data.size() < want && read_some(fd, data, deadline)) {
    }
    return split(want);
  }
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    std::size_t end;
    // The search starts two bytes before the body so that the head's last CRLF can open the match
    // when the first chunk is already the final one. With a 100-byte head, end is then 98, and
    // adding the marker's 7 bytes gives 105. Chunk sizes stay in the returned text.
    while ((end = data.find("\r\n0\r\n\r\n", head.size() - 2)) == std::string::npos &&
           read_some(fd, data, deadline)) {
    }
    return end == std::string::npos ? data : split(end + 7);
  }
  // No framing: the body runs to the close (or the reply has none and
  // the connection stays open; then the timeout ends the wait).
  if (head.starts_with("HTTP/1.0") || head.find("\r\nConnection: close\r\n") != std::string::npos) {
    while (read_some(fd, data, deadline)) {
    }
  }
  return data;
}

std::string read_to_end(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (read_some(fd, out, deadline)) {
  }
  return out;
}

bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte for a later read. Zero is an orderly close and -1 an error such as a
  // reset; both count as closed.
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK);
  return n <= 0;
}

std::string mask_date(std::string reply) {
  static const std::regex date_re(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT\r\n");
  // The pattern takes in the CRLF on both sides, so a date with anything extra on its line stays
  // unmasked and fails the caller's comparison.
  return std::regex_replace(reply, date_re, "\r\nDate: <date>\r\n");
}

Server Server::start(std::vector<std::string> extra_env, const std::vector<std::string>& wrapper) {
  const int port = free_port();
  std::vector<std::string> env = {"ADDR=127.0.0.1:" + std::to_string(port)};
  for (std::string& e : extra_env) env.push_back(std::move(e));
  Process process = Process::start(env, Stdout::kPipe, wrapper);
  Server server{std::move(process), port, {}};
  // If the program ends without printing a line, the banner is just what it wrote.
  server.banner = server.process.read_stdout_until("\n");
  const int fd = connect_to("127.0.0.1", port);
  // On a throw, the Process inside server is destroyed, which ends the child.
  if (fd < 0) throw std::runtime_error("server did not start listening");
  close(fd);
  return server;
}

Exchange round_trip(const Server& server, std::string_view request, bool head_only) {
  const int fd = server.connect();
  send_all(fd, request);
  Exchange ex{mask_date(read_reply(fd, head_only)), false};
  // A second request tells a kept connection from a closed one at once.
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: probe\r\n\r\n");
  ex.closed = read_reply(fd, false, 5s).empty();
  close(fd);
  return ex;
}

Server* SharedServer::server_ = nullptr;
std::string SharedServer::start_error_;

void SharedServer::SetUpTestSuite() {
  try {
    server_ = new Server(Server::start());
  } catch (const std::exception& e) {
    // The message is kept so that SetUp can show it in each test of the suite.
    start_error_ = e.what();
  }
}

void SharedServer::TearDownTestSuite() {
  delete server_;
  // Suites derived from this class share the pointer, so a later suite whose start fails must find
  // it null.
  server_ = nullptr;
}

void SharedServer::SetUp() {
  // A fatal failure here keeps googletest from running the test body, where server() would
  // dereference the null pointer.
  ASSERT_NE(server_, nullptr) << "server failed to start: " << start_error_;
}

}  // namespace blackbox
