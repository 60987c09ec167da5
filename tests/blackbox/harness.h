#pragma once
// Black-box harness: starts the real pellowharn binary (through an emulator
// when the build is for another architecture) and talks to it over loopback
// with raw bytes. Every wait is bounded; every process started is ended by
// its id when its handle goes away.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blackbox {

using namespace std::chrono_literals;

// What the child's standard output is.
enum class Stdout {
  kPipe,        // a pipe the test reads
  kClosed,      // descriptor 1 closed at start
  kReaderGone,  // a pipe whose read end is already closed
};

class Process {
 public:
  // env is the whole environment ("NAME=value"); wrapper words (such as an
  // unshare command line) run before the program.
  static Process start(const std::vector<std::string>& env, Stdout out = Stdout::kPipe,
                       const std::vector<std::string>& wrapper = {});
  // Runs another program: argv[0] is a path, or a name looked up in PATH.
  static Process exec(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      Stdout out = Stdout::kPipe);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Reads standard output until n bytes or end of stream or the timeout.
  std::string read_stdout(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // Reads standard output until `needle` appears, it ends, or the timeout passes.
  std::string read_stdout_until(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  // Reads standard error until it ends or the timeout passes.
  std::string read_stderr_all(std::chrono::milliseconds timeout = 10s);
  // Reads standard error until `needle` appears or the timeout passes.
  std::string read_stderr_until(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  void signal(int signo) const;
  // The wait status once the process ended, or nothing after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  bool running();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
};

// The command that runs the program: the launcher PELLOWHARN_BINARY_LAUNCHER
// names, if any (a program that sets something up and then runs the rest of
// its command line, such as no_io_uring); the emulator, if any (the
// build's, or the one PELLOWHARN_BINARY_EMULATOR names); and the binary
// named by PELLOWHARN_BINARY. Words of a variable are separated by spaces.
std::vector<std::string> program_command();
// The launcher's words, empty when there is none.
std::vector<std::string> program_launcher();
// Whether the program runs under an emulator.
bool program_emulated();

// A TCP port that was free on every address a moment ago, outside the range
// the kernel gives client connections, so that the many connections of
// tests running beside this one cannot take it before it is listened on.
int free_port();
// Whether something already listens on (or holds) the port.
bool port_taken(int port);

// Connects to host:port, retrying while nothing listens yet; -1 on timeout.
int connect_to(const std::string& host, int port, std::chrono::milliseconds timeout = 10s);

void send_all(int fd, std::string_view bytes);
// Reads one reply: its head and, unless `head_only`, the body its framing
// announces (Content-Length, chunked, or up to the close).
std::string read_reply(int fd, bool head_only = false, std::chrono::milliseconds timeout = 10s);
// Reads until the peer closes (or the timeout passes).
std::string read_to_end(int fd, std::chrono::milliseconds timeout = 10s);
// Whether the peer closed the connection within the timeout (no data seen).
bool closed_by_peer(int fd, std::chrono::milliseconds timeout = 10s);

// Replaces the value of each Date header with "<date>" after checking it has
// the 29-byte IMF-fixdate form; a malformed date is left as it is.
std::string mask_date(std::string reply);

// A running server on 127.0.0.1 with a fresh port, ready to take connections.
struct Server {
  Process process;
  int port;
  std::string banner;
  // `wrapper` words (such as a prlimit command line) run before the program.
  static Server start(std::vector<std::string> extra_env = {},
                      const std::vector<std::string>& wrapper = {});
  int connect() const { return connect_to("127.0.0.1", port); }
};

// One request on a new connection; returns the masked reply bytes and
// whether the server then closed the connection.
struct Exchange {
  std::string reply;
  bool closed;
};
Exchange round_trip(const Server& server, std::string_view request, bool head_only = false);

// A fixture whose tests share one server, started once per suite. A server
// that fails to start fails every test (rather than passing unnoticed).
class SharedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static const Server& server() { return *server_; }

 private:
  static Server* server_;
  static std::string start_error_;
};

}  // namespace blackbox
