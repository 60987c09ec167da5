// Host and service names: the program reads the hosts file, the resolver
// configuration and the services file itself. Each run gets its own copies
// of those files, with the resolver pointed at a DNS stub on 127.0.0.1:53,
// and no shared libraries: the static program must resolve names without
// any of them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/harness.h"
#include "tests/blackbox/private_files.h"
#include "tests/blackbox/system_sockets.h"
#include "tests/dns_stub.h"

namespace blackbox {
namespace {

// The name files a run sees. The resolver asks only 127.0.0.1, briefly,
// so that no lookup leaves loopback and a failing one stays quick.
PrivateFiles name_files(const std::string& hosts, const std::string& services) {
  return PrivateFiles(
      {{"/etc/hosts", hosts},
       {"/etc/services", services},
       {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"}});
}

// A DNS stub on 127.0.0.1:53. Another test run may hold the port for a
// moment, so binding is retried for a while.
std::unique_ptr<dns_stub::DnsStub> stub_on_port_53() {
  for (int tries = 0; tries < 40; ++tries) {
    auto stub = std::make_unique<dns_stub::DnsStub>(53, std::chrono::seconds(60));
    if (stub->ok()) return stub;
    std::this_thread::sleep_for(250ms);
  }
  return nullptr;
}

// Where a run is expected to listen: the socket's address, and the address
// a client uses to reach it.
struct Where {
  bool v6;
  std::string ip;
  std::string client;
};

const Where kEvery4 = {false, "0.0.0.0", "127.0.0.1"};
const Where kEvery6 = {true, "::", "127.0.0.1"};

Where every_address() { return dual_stack_available() ? kEvery6 : kEvery4; }

void expect_listens(const std::string& address, const Where& where, int port,
                    const PrivateFiles& files) {
  SCOPED_TRACE(row_label(address));
  Process p = Process::start({"ADDR=" + address}, Stdout::kPipe, files.wrapper());
  EXPECT_TRUE(p.read_stdout_until("\n") == banner_line(address));
  const std::vector<ListeningSocket> sockets = wait_listening(p);
  ASSERT_EQ(sockets.size(), 1u) << "standard error: " << row_label(p.read_stderr_all(100ms));
  EXPECT_EQ(sockets.front().v6, where.v6);
  EXPECT_EQ(sockets.front().ip, where.ip);
  EXPECT_EQ(sockets.front().port, port);
  EXPECT_TRUE(greets(where.client, port));
}

#define SKIP_WITHOUT_PRIVATE_FILES()                                    \
  do {                                                                  \
    if (std::optional<std::string> why = PrivateFiles::unavailable()) { \
      GTEST_SKIP() << *why;                                             \
    }                                                                   \
  } while (0)

TEST(Resolution, HostNamesFromTheHostsFile) {
  SKIP_WITHOUT_PRIVATE_FILES();
  const std::string hosts =
      "# addresses for tests\n"
      "127.0.0.1 myhost.test myalias # a comment\n"
      "::1 dual.test six.test\n"
      "127.0.0.3 dual.test\n"
      "\xff\xfe\x01 gar\x7f"
      "bage 1.2.3.4\n"
      "not-an-address bogus.test\n"
      "127.0.0.6\ttab.test\r\n" +
      std::string(10000, 'z') + " 127.0.0.8 z.test\n" +
      "999.1.1.1 late.test\n"
      "127.0.0.7 late.test\n"
      "192.0.2.1 faraway.test\n"
      "fe80::1%lo far6.test\n";
  PrivateFiles files = name_files(hosts, "");
  ASSERT_TRUE(files.ok());
  const int port = free_port();
  const std::string p = ":" + std::to_string(port);

  expect_listens("myhost.test" + p, {false, "127.0.0.1", "127.0.0.1"}, port, files);
  expect_listens("MyAlias" + p, {false, "127.0.0.1", "127.0.0.1"}, port, files);
  // The first IPv4 address, though an IPv6 one comes first.
  expect_listens("dual.test" + p, {false, "127.0.0.3", "127.0.0.3"}, port, files);
  expect_listens("tab.test" + p, {false, "127.0.0.6", "127.0.0.6"}, port, files);
  expect_listens("late.test" + p, {false, "127.0.0.7", "127.0.0.7"}, port, files);
  // A socket failure names the address the name stands for.
  expect_failure("faraway.test:8080",
                 "listen tcp 192.0.2.1:8080: bind: cannot assign requested address",
                 files.wrapper());
  if (ipv6_loopback_available()) {
    expect_listens("six.test" + p, {true, "::1", "::1"}, port, files);
    expect_failure("far6.test:8080",
                   "listen tcp [fe80::1%lo]:8080: bind: cannot assign requested address",
                   files.wrapper());
  }
}

TEST(Resolution, HostNamesFromDns) {
  SKIP_WITHOUT_PRIVATE_FILES();
  std::unique_ptr<dns_stub::DnsStub> stub = stub_on_port_53();
  if (!stub) GTEST_SKIP() << "127.0.0.1:53 is taken";
  stub->add_a("myhost.test", "127.0.0.2");
  stub->add_a("a.test", "127.0.0.4");
  stub->add_cname("alias.test", "a.test");
  stub->add_aaaa("both.test", "::1");
  stub->add_a("both.test", "127.0.0.5");
  stub->add_aaaa("six.test", "::1");
  stub->set_behaviour("fail.test", dns_stub::Behaviour::kServFail);

  PrivateFiles files = name_files("127.0.0.1 myhost.test\n# 127.0.0.9 commented.test\n", "");
  ASSERT_TRUE(files.ok());
  const int port = free_port();
  const std::string p = ":" + std::to_string(port);

  // The hosts file answers before any server is asked.
  expect_listens("myhost.test" + p, {false, "127.0.0.1", "127.0.0.1"}, port, files);
  expect_listens("a.test" + p, {false, "127.0.0.4", "127.0.0.4"}, port, files);
  expect_listens("alias.test" + p, {false, "127.0.0.4", "127.0.0.4"}, port, files);
  expect_listens("both.test" + p, {false, "127.0.0.5", "127.0.0.5"}, port, files);
  if (ipv6_loopback_available()) {
    expect_listens("six.test" + p, {true, "::1", "::1"}, port, files);
  }
  EXPECT_GT(stub->count("a.test", dns_stub::kTypeA), 0u);

  expect_failure("nosuch.test" + p, "listen tcp: lookup nosuch.test on 127.0.0.1:53: no such host",
                 files.wrapper());
  expect_failure("commented.test" + p,
                 "listen tcp: lookup commented.test on 127.0.0.1:53: no such host",
                 files.wrapper());
  // A bad port fails before the name is looked up.
  expect_failure("nosuch.test:70000", "listen tcp: address 70000: invalid port", files.wrapper());
  expect_failure("nosuch.test:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port",
                 files.wrapper());

  // Whether these name the server is the resolver's choice; the line, the
  // status and a quick end are not.
  struct Loose {
    std::string name;
    std::string reason;  // empty: any
  };
  for (const Loose& row : {Loose{"fail.test", ""}, Loose{"\xff\xfe.test", "no such host"},
                           Loose{"sp ace.test", "no such host"}}) {
    SCOPED_TRACE(row_label(row.name));
    const std::string address = row.name + p;
    const Ending ending = run_to_exit({"ADDR=" + address}, files.wrapper());
    EXPECT_TRUE(ending.banner == banner_line(address));
    const std::string plain = "listen tcp: lookup " + row.name + ": ";
    const std::string named = "listen tcp: lookup " + row.name + " on 127.0.0.1:53: ";
    const std::string& head = ending.error.starts_with(named) ? named : plain;
    EXPECT_TRUE(ending.error.starts_with(head) && ending.error.ends_with("\n") &&
                ending.error.size() > head.size() + 1 &&
                ending.error.find('\n') == ending.error.size() - 1)
        << row_label(ending.error);
    if (!row.reason.empty()) {
      EXPECT_EQ(ending.error, head + row.reason + "\n");
    }
    ASSERT_TRUE(ending.status.has_value());
    EXPECT_TRUE(WIFEXITED(*ending.status));
    EXPECT_EQ(WEXITSTATUS(*ending.status), 1);
  }
}

TEST(Resolution, ServiceNamesFromTheServicesFile) {
  SKIP_WITHOUT_PRIVATE_FILES();
  const std::string mine = std::to_string(free_port());
  const std::string http = std::to_string(free_port());
  const std::string earlier = std::to_string(free_port());
  const std::string later = std::to_string(free_port());
  const std::string longest = std::to_string(free_port());
  const std::string name25(25, 'n');
  const std::string name26(26, 'n');
  std::string services;
  for (const std::string& line : {
           std::string("# services for tests"),
           "myservice  " + mine + "/tcp  myalias   # the test's own",
           "myservice  " + mine + "/udp",
           "udponly\t" + later + "/udp",
           "http " + http + "/tcp www\r",
           "twice " + earlier + "/tcp",
           "twice " + later + "/tcp",
           std::string("zero 0/tcp"),
           "noprotocol " + mine,
           "#commented " + mine + "/tcp",
           name25 + " " + longest + "/tcp",
           name26 + " " + longest + "/tcp",
       }) {
    services += line + "\n";
  }
  PrivateFiles files = name_files("", services);
  ASSERT_TRUE(files.ok());
  const Where every = every_address();

  expect_listens(":myservice", every, std::stoi(mine), files);
  expect_listens(":MyAlias", every, std::stoi(mine), files);
  // The file overrides the built-in entry, whatever the case of the name.
  expect_listens(":http", every, std::stoi(http), files);
  expect_listens(":HtTp", every, std::stoi(http), files);
  // A later line overrides an earlier one.
  expect_listens(":twice", every, std::stoi(later), files);
  expect_listens(":" + name25, every, std::stoi(longest), files);

  for (const std::string& name : {std::string("udponly"), std::string("zero"),
                                  std::string("noprotocol"), std::string("#commented"), name26}) {
    expect_failure(":" + name, "listen tcp: lookup tcp/" + name + ": unknown port",
                   files.wrapper());
  }
}

TEST(Resolution, BuiltInServiceNamesWithAnEmptyServicesFile) {
  SKIP_WITHOUT_PRIVATE_FILES();
  // The ports of the built-in names are privileged: without the right to
  // bind them the line names the port, and nothing is bound.
  if (unprivileged_port_start() <= 465) GTEST_SKIP() << "low ports need no right on this machine";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setpriv is missing to drop the right to bind low ports";
  }
  const std::vector<std::string> drop = {"setpriv", "--bounding-set=-net_bind_service",
                                         "--inh-caps=-net_bind_service"};
  PrivateFiles files = name_files("", "");
  ASSERT_TRUE(files.ok());
  struct Row {
    std::string name;
    std::string port;
  };
  for (const Row& row :
       {Row{"gopher", "70"}, Row{"HTTPS", "443"}, Row{"Submissions", "465"}, Row{"http", "80"}}) {
    expect_failure(":" + row.name, "listen tcp :" + row.port + ": bind: permission denied",
                   files.wrapper(drop));
  }
}

TEST(Resolution, HugeAndGarbageServicesFileIsReadWithoutHarm) {
  SKIP_WITHOUT_PRIVATE_FILES();
  const std::string early = std::to_string(free_port());
  const std::string wanted = std::to_string(free_port());
  std::string services;
  services.reserve(9u << 20);
  // An early entry that the last line overrides.
  services += "found " + early + "/tcp\n";
  // One line of 4 MB with no break in it.
  services.append(4u << 20, 'x');
  services += " 1/tcp\n";
  // Arbitrary bytes, NULs included, with line breaks here and there.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < (2u << 20); ++i) {
    state = state * 1103515245u + 12345u;
    services.push_back(static_cast<char>(state >> 24));
  }
  services += "\n";
  // Many well-formed entries.
  for (int i = 0; i < 50000; ++i) services += "svc" + std::to_string(i) + " 40000/tcp a b c\n";
  services += "found " + wanted + "/tcp\n";
  PrivateFiles files = name_files("", services);
  ASSERT_TRUE(files.ok());

  expect_listens(":found", every_address(), std::stoi(wanted), files);
  expect_failure(":nosuch", "listen tcp: lookup tcp/nosuch: unknown port", files.wrapper());
}

TEST(Resolution, ServicesFileThatNeverEndsIsNotWaitedFor) {
  SKIP_WITHOUT_PRIVATE_FILES();
  // Something that is not a regular file in the services file's place: a
  // pipe nobody writes to, and a device that never reaches its end. Start-up
  // must neither block on it nor read it forever.
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "named pipe" : "/dev/zero");
    PrivateFiles files = name_files("", "");
    files.bind(pipe ? files.fifo() : "/dev/zero", "/etc/services");
    ASSERT_TRUE(files.ok());
    const Ending ending = run_to_exit({"ADDR=:nosuch"}, files.wrapper(), 5s);
    EXPECT_EQ(ending.banner, banner_line(":nosuch"));
    EXPECT_EQ(ending.error, "listen tcp: lookup tcp/nosuch: unknown port\n");
    EXPECT_TRUE(ending.status.has_value()) << "still starting after 5 s";
    if (ending.status) {
      EXPECT_TRUE(WIFEXITED(*ending.status));
      EXPECT_EQ(WEXITSTATUS(*ending.status), 1);
    }
  }
}

}  // namespace
}  // namespace blackbox
