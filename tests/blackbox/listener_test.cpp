// The listener seen from outside: which addresses are refused and with
// which line, where the program listens and who can reach it, how accepting
// backs off when descriptors run out, the options of accepted sockets as
// the system reports them, and which way they were set.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/blackbox/descriptor_starvation.h"
#include "tests/blackbox/harness.h"
#include "tests/blackbox/private_files.h"
#include "tests/blackbox/system_sockets.h"
#include "tests/submission_ring.h"

namespace blackbox {
namespace {

// A socket that holds a port for every local address, the way the
// program's own default socket would.
class PortHolder {
 public:
  PortHolder() {
    const bool v6 = dual_stack_available();
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage = {};
    socklen_t length;
    if (v6) {
      int off = 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      length = sizeof *a;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd_, 1) != 0) {
      return;
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~PortHolder() { close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Listener, UnusableAddressesEndWithTheirLineAndStatusOne) {
  PortHolder holder;
  ASSERT_NE(holder.port(), 0);
  const std::string busy = std::to_string(holder.port());

  struct Row {
    std::string address;
    std::string line;
  };
  const std::string missing_port = ": missing port in address";
  const std::string colons = ": too many colons in address";
  const std::string no_bracket = ": missing ']' in address";
  const std::string open_bracket = ": unexpected '[' in address";
  const std::string close_bracket = ": unexpected ']' in address";
  auto address = [](const std::string& a, const std::string& reason) {
    return Row{a, "listen tcp: address " + a + reason};
  };
  auto invalid_port = [](const std::string& port) {
    return Row{":" + port, "listen tcp: address " + port + ": invalid port"};
  };
  auto unknown_port = [](const std::string& name) {
    return Row{":" + name, "listen tcp: lookup tcp/" + name + ": unknown port"};
  };
  // Host names that no resolver would send anywhere: too long as a whole
  // or in one label.
  auto bad_name = [](const std::string& name) {
    return Row{name + ":80", "listen tcp: lookup " + name + ": no such host"};
  };
  std::string labels;
  for (int i = 0; i < 5; ++i) labels += std::string(63, static_cast<char>('a' + i)) + ".";

  std::vector<Row> rows = {
      // Splitting host and port.
      address("8080", missing_port),
      address("::1:8080", colons),
      address("[::1]:80:90", colons),
      address("[::1:8080", no_bracket),
      address("[::1]", missing_port),
      address("[::1]8080", missing_port),
      address("[a[b]:80", open_bracket),
      address("a[b:80", open_bracket),
      address("[a]:80]", close_bracket),
      address("a]b:80", close_bracket),
      address("x]:8[0", open_bracket),
      address("[[]]:[]:]][[", missing_port),
      address("]]]:[[[", open_bracket),
      address("[]:[]:", colons),
      address("\x1b[2J:80", open_bracket),
      address("\xff\xfe\x80", missing_port),
      // Ports: a sign and digits are a number, which must fit; anything
      // else is a service name.
      invalid_port("70000"),
      invalid_port("65536"),
      invalid_port("-1"),
      invalid_port("+65536"),
      invalid_port("12345678901234567890"),
      invalid_port("18446744073709551696"),  // 2^64 + 80
      invalid_port("4294967376"),            // 2^32 + 80
      unknown_port("nosuch"),
      unknown_port("NoSuch"),
      unknown_port("++80"),
      unknown_port("+-80"),
      unknown_port("0x50"),
      unknown_port(" 80"),
      unknown_port("80\n"),
      unknown_port("\xd9\xa8\xd9\xa0"),  // 80 in Arabic-Indic digits
      unknown_port("\xc3\x28"),
      bad_name(std::string(300, 'a')),
      bad_name(labels + "test"),
      bad_name(std::string(64, 'b') + ".test"),
      // The socket itself: the address as asked for, then the call.
      {"192.0.2.1:8080", "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
      {":" + busy, "listen tcp :" + busy + ": bind: address already in use"},
      {"0.0.0.0:" + busy, "listen tcp 0.0.0.0:" + busy + ": bind: address already in use"},
      {"[::]:" + busy, "listen tcp [::]:" + busy + ": bind: address already in use"},
      {"127.0.0.1:" + busy, "listen tcp 127.0.0.1:" + busy + ": bind: address already in use"},
      // Very long values.
      address(std::string(100000, 'x'), missing_port),
      address(std::string(100000, '[') + ":80", no_bracket),
      invalid_port(std::string(100000, '9')),
      unknown_port(std::string(100000, 's')),
      bad_name(std::string(100000, 'a')),
  };
  if (ipv6_loopback_available()) {
    rows.push_back({"[2001:DB8:0:0:0:0:0:1]:8080",
                    "listen tcp [2001:db8::1]:8080: bind: cannot assign requested address"});
    rows.push_back({"[fe80::1%lo]:8080",
                    "listen tcp [fe80::1%lo]:8080: bind: cannot assign requested address"});
  }
  for (const Row& row : rows) expect_failure(row.address, row.line);
}

TEST(Listener, PrivilegedPortWithoutTheRight) {
  if (unprivileged_port_start() <= 80) GTEST_SKIP() << "port 80 needs no right on this machine";
  std::vector<std::string> wrapper;
  if (geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "running as root and setpriv is missing to drop the right to bind low ports";
    }
    wrapper = {"setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service"};
  }
  expect_failure(":http", "listen tcp :80: bind: permission denied", wrapper);
  expect_failure(":HTTP", "listen tcp :80: bind: permission denied", wrapper);
  expect_failure("127.0.0.1:80", "listen tcp 127.0.0.1:80: bind: permission denied", wrapper);
  if (ipv6_loopback_available()) {
    expect_failure("[::1]:http", "listen tcp [::1]:80: bind: permission denied", wrapper);
  }
}

TEST(Listener, ReachableExactlyWhereTheAddressSays) {
  const bool has_v6 = ipv6_loopback_available();
  const bool dual = dual_stack_available();
  struct Where {
    bool v6;
    std::string ip;
    bool over_v4;
    bool over_v6;
  };
  // Every local address: one IPv6 socket taking IPv4 clients too where the
  // stack allows it, else one IPv4 socket.
  const Where every = dual ? Where{true, "::", true, true} : Where{false, "0.0.0.0", true, false};
  const Where loopback4 = {false, "127.0.0.1", true, false};
  const Where loopback6 = {true, "::1", false, true};

  struct Row {
    std::function<std::string(int)> address;  // given the port to use
    bool picked;                              // the system picks the port
    Where where;
  };
  auto with_port = [](std::string prefix) {
    return [prefix](int port) { return prefix + std::to_string(port); };
  };
  auto fixed = [](std::string text) { return [text](int) { return text; }; };
  std::vector<Row> rows = {
      {with_port(":"), false, every},
      {with_port("0.0.0.0:"), false, every},
      {with_port("[]:"), false, every},
      {fixed(":0"), true, every},
      {fixed(":"), true, every},
      {with_port("127.0.0.1:"), false, loopback4},
      {with_port("127.0.0.1:+"), false, loopback4},
      {with_port("127.0.0.1:0"), false, loopback4},
      {fixed("127.0.0.1:-0"), true, loopback4},
  };
  if (has_v6) {
    rows.push_back({with_port("[::]:"), false, every});
    rows.push_back({with_port("[::1]:"), false, loopback6});
    rows.push_back({fixed("[::1]:"), true, loopback6});
  }
  for (const Row& row : rows) {
    const int port = free_port();
    const std::string address = row.address(port);
    SCOPED_TRACE(address);
    Process p = Process::start({"ADDR=" + address});
    EXPECT_EQ(p.read_stdout_until("\n"), banner_line(address));
    const std::vector<ListeningSocket> sockets = wait_listening(p);
    ASSERT_EQ(sockets.size(), 1u) << "standard error: " << p.read_stderr_all(100ms);
    const ListeningSocket& s = sockets.front();
    EXPECT_EQ(s.v6, row.where.v6);
    EXPECT_EQ(s.ip, row.where.ip);
    if (row.picked) {
      EXPECT_NE(s.port, 0);
    } else {
      EXPECT_EQ(s.port, port);
    }
    EXPECT_EQ(greets("127.0.0.1", s.port), row.where.over_v4);
    if (has_v6) {
      EXPECT_EQ(greets("::1", s.port), row.where.over_v6);
    }
    EXPECT_TRUE(p.running());
  }
}

// One accept-retry line, taken apart.
struct RetryLine {
  std::time_t when;  // the printed date and time read as if it were UTC
  std::string address;
  std::string wait;
};

std::optional<RetryLine> parse_retry_line(const std::string& line) {
  static const std::regex shape(
      "([0-9]{4})/([0-9]{2})/([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) "
      "http: Accept error: accept tcp ([^ ]+): accept4: too many open files; "
      "retrying in ([0-9]+ms|[0-9]+s)");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return std::nullopt;
  std::tm t = {};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  return RetryLine{timegm(&t), m[7], m[8]};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Reads standard error until it holds `count` whole lines or the timeout
// passes.
std::vector<std::string> read_lines(Process& p, std::size_t count,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (lines_of(text).size() < count && std::chrono::steady_clock::now() < deadline) {
    text += p.read_stderr_until("\n", 100ms);
  }
  return lines_of(text);
}

// Runs the server out of descriptors and reads its first retry line, with
// the time just before the clients came and just after the line was read;
// nothing when the server's limit cannot be lowered.
struct FirstRetry {
  std::time_t started;
  std::time_t seen;
  std::vector<std::string> lines;
};
std::optional<FirstRetry> starve_for_first_line(Process& p, int port) {
  const std::optional<rlim_t> limit = DescriptorStarvation::lower_limit(p.pid());
  if (!limit) return std::nullopt;
  FirstRetry first;
  first.started = std::time(nullptr);
  DescriptorStarvation starved(p.pid(), *limit, port);
  first.lines = read_lines(p, 1, 5s);
  first.seen = std::time(nullptr);
  return first;
}

TEST(Listener, AcceptRetriesWithDoublingWaitsAndServesAgainOnceDescriptorsAreFree) {
  const int port = free_port();
  const std::string bound = "127.0.0.1:" + std::to_string(port);
  Process p = Process::start({"ADDR=" + bound, "TZ=UTC"});
  ASSERT_EQ(wait_listening(p).size(), 1u);
  const std::time_t started = std::time(nullptr);
  const std::optional<rlim_t> limit = DescriptorStarvation::lower_limit(p.pid());
  if (!limit) GTEST_SKIP() << "cannot lower the server's descriptor limit";

  DescriptorStarvation starved(p.pid(), *limit, port);
  // 5 ms doubling to 640 ms is about 1.3 s; then the wait stays at 1 s.
  const std::vector<std::string> waits = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                          "160ms", "320ms", "640ms", "1s",   "1s"};
  const std::vector<std::string> lines = read_lines(p, waits.size(), 8s);
  ASSERT_GE(lines.size(), waits.size());
  const std::time_t seen = std::time(nullptr);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::optional<RetryLine> line = parse_retry_line(lines[i]);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->address, bound);
    EXPECT_EQ(line->wait, i < waits.size() ? waits[i] : "1s");
    EXPECT_GE(line->when, started - 2);
    EXPECT_LE(line->when, seen + 2);
  }

  // Once clients go away the server accepts again, within the last wait.
  starved.release();
  EXPECT_TRUE(greets("127.0.0.1", port));
  for (const std::string& line : lines_of(p.read_stderr_all(300ms))) {
    EXPECT_TRUE(parse_retry_line(line).has_value()) << line;
  }

  // A successful accept starts the waits from the beginning again.
  DescriptorStarvation again(p.pid(), *limit, port);
  const std::vector<std::string> after = read_lines(p, 1, 5s);
  ASSERT_FALSE(after.empty());
  const std::optional<RetryLine> first = parse_retry_line(after.front());
  ASSERT_TRUE(first.has_value()) << after.front();
  EXPECT_EQ(first->wait, "5ms");
  EXPECT_TRUE(p.running());
}

TEST(Listener, AcceptRetryLineUsesLocalTimeAndTheListeningSocketsAddress) {
  const int port = free_port();
  // Five and a half hours east of UTC, with no zone file needed.
  Process p = Process::start({"ADDR=:" + std::to_string(port), "TZ=ABC-5:30"});
  ASSERT_EQ(wait_listening(p).size(), 1u);
  const std::optional<FirstRetry> first = starve_for_first_line(p, port);
  if (!first) GTEST_SKIP() << "cannot lower the server's descriptor limit";
  const auto& [started, seen, lines] = *first;
  ASSERT_FALSE(lines.empty());
  const std::optional<RetryLine> line = parse_retry_line(lines.front());
  ASSERT_TRUE(line.has_value()) << lines.front();
  // Accept failures name the socket, not the address text it came from.
  EXPECT_EQ(line->address, (dual_stack_available() ? "[::]:" : "0.0.0.0:") + std::to_string(port));
  const std::time_t east = 5 * 3600 + 30 * 60;
  EXPECT_GE(line->when, started + east - 2);
  EXPECT_LE(line->when, seen + east + 2);
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

// The offset from UTC, in seconds, of `zone` at `when`, as Python's own
// zone reader (an implementation independent of the program's) gives it;
// nothing when it cannot tell.
std::optional<long> zone_offset(const std::string& zone, std::time_t when) {
  const std::string out = command_output(
      "python3 -c 'import sys, datetime, zoneinfo; "
      "print(int(datetime.datetime.fromtimestamp(int(sys.argv[2]), "
      "zoneinfo.ZoneInfo(sys.argv[1])).utcoffset().total_seconds()))' " +
      zone + " " + std::to_string(when) + " 2>/dev/null");
  if (out.empty()) return std::nullopt;
  return std::stol(out);
}

TEST(Listener, AcceptRetryLineUsesTheZoneReadAtStart) {
  // The lines are written exactly when no descriptor is free, so a zone
  // that needs a file must have been read before. Two zones of opposite
  // hemispheres (one of them keeps summer time on any date) and a
  // half-hour offset, named in each way TZ allows; and the system's zone
  // when TZ is unset, from a private /etc/localtime.
  struct Row {
    std::optional<std::string> tz;  // unset when empty
    std::string zone;               // what the offset is expected from
    std::string localtime;          // what /etc/localtime links to, if anything
  };
  const std::string dir = "/usr/share/zoneinfo/";
  const std::vector<Row> rows = {
      {"America/New_York", "America/New_York", ""},
      {"Australia/Sydney", "Australia/Sydney", ""},
      {"Asia/Kolkata", "Asia/Kolkata", ""},
      {":Australia/Sydney", "Australia/Sydney", ""},
      {dir + "America/New_York", "America/New_York", ""},
      {std::nullopt, "Asia/Kolkata", dir + "Asia/Kolkata"},
      {std::nullopt, "America/New_York", dir + "America/New_York"},
      // Set but empty, or a zone that does not exist, or neither TZ nor a
      // zone file (an empty /etc): UTC.
      {"", "UTC", ""},
      {std::nullopt, "UTC", ""},
      {"Nowhere/Atlantis", "UTC", ""},
  };
  if (std::optional<std::string> why = PrivateFiles::unavailable()) GTEST_SKIP() << *why;
  ASSERT_EQ(access((dir + "Asia/Kolkata").c_str(), R_OK), 0) << "the zone files are not installed";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz                  ? "TZ=" + *row.tz
                 : row.localtime.empty() ? "TZ unset, no /etc/localtime"
                                         : "TZ unset, /etc/localtime -> " + row.localtime);
    // Each run gets a private /etc, so the machine's own zone never counts.
    PrivateFiles files({});
    files.empty_etc();
    if (!row.localtime.empty()) files.link("/etc/localtime", row.localtime);
    ASSERT_TRUE(files.ok());
    const int port = free_port();
    std::vector<std::string> env = {"ADDR=127.0.0.1:" + std::to_string(port)};
    if (row.tz) env.push_back("TZ=" + *row.tz);
    Process p = Process::start(env, Stdout::kPipe, files.wrapper());
    ASSERT_EQ(wait_listening(p).size(), 1u) << p.read_stderr_all(100ms);
    const std::optional<FirstRetry> first = starve_for_first_line(p, port);
    if (!first) GTEST_SKIP() << "cannot lower the server's descriptor limit";
    const auto& [started, seen, lines] = *first;
    ASSERT_FALSE(lines.empty());
    const std::optional<RetryLine> line = parse_retry_line(lines.front());
    ASSERT_TRUE(line.has_value()) << lines.front();
    const std::optional<long> early = zone_offset(row.zone, started);
    const std::optional<long> late = zone_offset(row.zone, seen);
    ASSERT_TRUE(early && late) << "python3 cannot tell the offset of " << row.zone;
    EXPECT_GE(line->when, started + *early - 2) << lines.front();
    EXPECT_LE(line->when, seen + *late + 2) << lines.front();
  }
}

// The backlog of the listening socket at `port` as the system reports it
// (the send-queue column of a listening socket), or -1.
long reported_backlog(int port) {
  const std::string listening = command_output("ss -tlnH 'sport = :" + std::to_string(port) + "'");
  std::istringstream fields(listening);
  std::string state;
  long recv_q = -1, send_q = -1;
  fields >> state >> recv_q >> send_q;
  return state == "LISTEN" ? send_q : -1;
}

TEST(Listener, SocketsAsTheSystemReportsThem) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss is not installed";
  const int port = free_port();
  const std::string p_text = std::to_string(port);
  Process p = Process::start({"ADDR=127.0.0.1:" + p_text});
  ASSERT_EQ(wait_listening(p).size(), 1u);

  // The backlog asked for is at least the system's cap.
  long somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  if (somaxconn > 0 && somaxconn <= 65535) {
    EXPECT_EQ(reported_backlog(port), somaxconn);
  }

  // After one exchange the connection has been accepted and set up.
  const int fd = connect_once("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(read_reply(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string accepted =
      command_output("ss -tnoiH state established 'sport = :" + p_text + "'");
  // Keep-alive probes start after 15 s of silence, not the system's hours.
  static const std::regex timer(
      "timer:\\(keepalive,(?:([0-9]+)min)?(?:([0-9]+)sec)?(?:([0-9]+)ms)?,");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(accepted, m, timer)) << accepted;
  const long ms = (m[1].matched ? std::stol(m[1]) * 60000 : 0) +
                  (m[2].matched ? std::stol(m[2]) * 1000 : 0) +
                  (m[3].matched ? std::stol(m[3]) : 0);
  EXPECT_LE(ms, 15000) << accepted;
  EXPECT_GE(ms, 5000) << accepted;
  close(fd);
}

// Accepted connections get their options through the kernel's submission
// ring where the kernel offers one, and by plain calls elsewhere. The
// accepting tests run twice, once as they are and once through
// no_io_uring, which refuses the ring: there the server holds no ring and
// still answers, and run as it is on a kernel with the ring, it holds one;
// so the two runs cover both ways.
TEST(Listener, AcceptsThroughTheRingWhereTheKernelOffersOneAndByPlainCallsElsewhere) {
  const int port = free_port();
  Process p = Process::start({"ADDR=127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(wait_listening(p).size(), 1u) << p.read_stderr_all(100ms);
  ASSERT_TRUE(greets("127.0.0.1", port));
  // The ring is made before the first accept, so by now it is there.
  const std::size_t rings = submission_ring::ring_descriptors(std::to_string(p.pid())).size();
  const std::vector<std::string> launcher = program_launcher();
  if (!launcher.empty() && launcher.front().ends_with("no_io_uring")) {
    EXPECT_EQ(rings, 0u) << "the server got a ring through no_io_uring";
    EXPECT_TRUE(greets("127.0.0.1", port));
    return;
  }
  if (program_emulated()) GTEST_SKIP() << "the emulator running the server offers no io_uring";
  if (const auto why = submission_ring::why_no_socket_ring()) GTEST_SKIP() << *why;
  EXPECT_EQ(rings, 1u);
}

TEST(Listener, BacklogIsTheSystemsConnectionLimit) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss is not installed";
  if (std::optional<std::string> why = PrivateFiles::unavailable()) GTEST_SKIP() << *why;
  // The system caps every backlog at its real limit, whatever is asked.
  long cap = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> cap;
  ASSERT_GT(cap, 0);
  struct Row {
    std::string file;  // what the program reads as the limit
    long backlog;
  };
  const std::vector<Row> rows = {
      {"77\n", 77},     {"300x 5\n", 300}, {"\t42 junk\n", 42}, {"", 128},
      {"\n512\n", 128}, {"none\n", 128},   {"0\n", 128},        {"16777215\n", 128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row_label(row.file));
    PrivateFiles files({{"/proc/sys/net/core/somaxconn", row.file}});
    ASSERT_TRUE(files.ok());
    const int port = free_port();
    Process p =
        Process::start({"ADDR=127.0.0.1:" + std::to_string(port)}, Stdout::kPipe, files.wrapper());
    ASSERT_EQ(wait_listening(p).size(), 1u) << row_label(p.read_stderr_all(100ms));
    EXPECT_EQ(reported_backlog(port), std::min(row.backlog, cap));
  }
}

TEST(Listener, RefusedMultipathFallsBackToPlainTcpUnreported) {
  // A network namespace of its own, where Multipath TCP is switched off:
  // making such a socket then fails, though the kernel knows the protocol.
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  if (access("/proc/sys/net/mptcp/enabled", F_OK) != 0) {
    GTEST_SKIP() << "this kernel has no Multipath TCP";
  }
  if (std::system("command -v ip >/dev/null 2>&1 && unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --net or ip is not available";
  }
  const std::vector<std::string> wrapper = {
      "unshare", "--net", "sh", "-c",
      "set -e; ip link set lo up; echo 0 > /proc/sys/net/mptcp/enabled; exec \"$0\" \"$@\""};

  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Process p = Process::start({"ADDR=" + address}, Stdout::kPipe, wrapper);
  EXPECT_EQ(p.read_stdout_until("\n"), banner_line(address));
  const std::vector<ListeningSocket> sockets = wait_listening(p);
  ASSERT_EQ(sockets.size(), 1u) << p.read_stderr_all(100ms);
  EXPECT_EQ(sockets.front().ip, "127.0.0.1");
  EXPECT_EQ(sockets.front().port, port);
  EXPECT_EQ(p.read_stderr_all(200ms), "");
  EXPECT_TRUE(p.running());

  // When plain TCP fails too, its failure is the one reported.
  expect_failure("192.0.2.1:8080",
                 "listen tcp 192.0.2.1:8080: bind: cannot assign requested address", wrapper);
}

}  // namespace
}  // namespace blackbox
