/*
 * Pins how split_host_port() cuts a listening address into host and port text, and the exact
 * failure text when it cannot. Both tests walk a table of rows and stop at the first one whose
 * outcome is of the wrong kind, naming its address. The port stays text at this stage, so a
 * service name or an empty port splits like a number.
 */
#include "serving/addr/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace serving::addr {
namespace {

TEST(HostPort, Splits) {
  struct Row {
    std::string address, host, port;
  };
  // Brackets are dropped from the host and a zone stays in it; "[host]:1" shows that they need not
  // hold an IPv6 literal. Either half may be empty: ":" gives two empty strings.
  const Row rows[] = {
      {":8080", "", "8080"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"[::]:", "::", ""},
      {":", "", ""},
      {"[]:80", "", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"host.example:http", "host.example", "http"},
      {"[host]:1", "host", "1"},
      {"a:", "a", ""},
  };
  for (const Row& row : rows) {
    base::Result<HostPort> got = split_host_port(row.address);
    ASSERT_TRUE(got.ok()) << row.address << ": " << got.failure().text();
    EXPECT_EQ(got.value().host, row.host) << row.address;
    EXPECT_EQ(got.value().port, row.port) << row.address;
  }
}

TEST(HostPort, Failures) {
  struct Row {
    std::string address, reason;
  };
  const std::string long_host(100000, 'h');
  // The explicit lengths 3 and 6 keep the zero bytes in the last two addresses; built from a plain
  // literal, each string would end at its first one.
  const Row rows[] = {
      {"", "missing port in address"},
      {"8080", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[abc", "missing port in address"},  // no ':' at all comes first
      {"[::1", "missing ']' in address"},
      {"[::1]x:80", "missing port in address"},
      {"[::1]]:80", "missing port in address"},
      {"[]]:80", "missing port in address"},
      {"[::1]:80:90", "too many colons in address"},
      {"::1:8080", "too many colons in address"},
      {"a:b:c", "too many colons in address"},
      {"[[::1]:80", "unexpected '[' in address"},
      {"[:[:]:80", "unexpected '[' in address"},
      {"a[:80", "unexpected '[' in address"},
      {"a]:80", "unexpected ']' in address"},
      {"[a]:80]", "unexpected ']' in address"},
      {"]:80", "unexpected ']' in address"},
      {"[[]]:80", "missing port in address"},  // the first ']' is not followed by ':'
      {"[[]:80", "unexpected '[' in address"},
      {long_host, "missing port in address"},
      {std::string("\xff\x00\xfe", 3), "missing port in address"},
      {std::string("[\x00]\x00:1", 6), "missing port in address"},
  };
  for (const Row& row : rows) {
    base::Result<HostPort> got = split_host_port(row.address);
    ASSERT_FALSE(got.ok()) << row.address;
    // The address is repeated unshortened, zero bytes and the 100000-byte host included.
    EXPECT_EQ(got.failure().text(), "address " + row.address + ": " + row.reason);
  }
}

}  // namespace
}  // namespace serving::addr
