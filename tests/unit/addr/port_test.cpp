#include "serving/addr/port.h"

#include <gtest/gtest.h>

#include <string>

namespace serving::addr {
namespace {

struct Row {
  std::string port;
  int number;           // when text is empty
  std::string failure;  // empty when it resolves
};

void check(const ServiceTable& table, const Row& row) {
  base::Result<int> got = resolve_port(row.port, table);
  if (row.failure.empty()) {
    ASSERT_TRUE(got.ok()) << row.port << ": " << got.failure().text();
    EXPECT_EQ(got.value(), row.number) << row.port;
  } else {
    ASSERT_FALSE(got.ok()) << row.port << " gave " << got.value();
    EXPECT_EQ(got.failure().text(), row.failure);
  }
}

TEST(Port, Numbers) {
  const ServiceTable table = ServiceTable::built_in();
  const Row rows[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"80", 80, ""},
      {"8080", 8080, ""},
      {"65535", 65535, ""},
      {"+80", 80, ""},
      {"-0", 0, ""},
      {"+0", 0, ""},
      {"+", 0, ""},  // a sign with no digits reads as 0
      {"-", 0, ""},
      {"0000000000000000000000080", 80, ""},
      {"65536", 0, "address 65536: invalid port"},
      {"70000", 0, "address 70000: invalid port"},
      {"-1", 0, "address -1: invalid port"},
      {"-65535", 0, "address -65535: invalid port"},
      {"4294967296", 0, "address 4294967296: invalid port"},  // would wrap to 0 in 32 bits
      {"4294967376", 0, "address 4294967376: invalid port"},  // would wrap to 80
      {"18446744073709551696", 0,
       "address 18446744073709551696: invalid port"},  // 64-bit wrap to 80
      {"99999999999999999999", 0, "address 99999999999999999999: invalid port"},
      {"+" + std::string(1000, '9'), 0, "address +" + std::string(1000, '9') + ": invalid port"},
  };
  for (const Row& row : rows) check(table, row);
}

TEST(Port, ServiceNames) {
  ServiceTable table = ServiceTable::built_in();
  const std::string name25(kMaxServiceNameLength, 'q');
  table.overlay_text(name25 + " 4000/tcp\nbig 70000/tcp\nUpper 5000/tcp\n");
  const Row rows[] = {
      {"http", 80, ""},
      {"HTTP", 80, ""},
      {"HtTpS", 443, ""},
      {"ssh", 22, ""},
      {name25, 4000, ""},
      {std::string(kMaxServiceNameLength, 'Q'), 4000, ""},
      // One byte longer never matches, even though its first 25 bytes would.
      {name25 + "q", 0, "lookup tcp/" + name25 + "q: unknown port"},
      {"httpx", 0, "lookup tcp/httpx: unknown port"},
      {"nosuch", 0, "lookup tcp/nosuch: unknown port"},
      {"NoSuch", 0, "lookup tcp/NoSuch: unknown port"},  // as written
      {"1x", 0, "lookup tcp/1x: unknown port"},
      {"+-1", 0, "lookup tcp/+-1: unknown port"},
      {"++1", 0, "lookup tcp/++1: unknown port"},
      {"8 0", 0, "lookup tcp/8 0: unknown port"},
      {"0x50", 0, "lookup tcp/0x50: unknown port"},
      {"99999999999999999999x", 0, "lookup tcp/99999999999999999999x: unknown port"},
      {"Upper", 0, "lookup tcp/Upper: unknown port"},  // lowered before the lookup
      {"big", 0, "address big: invalid port"},
      // Only A-Z are lowered: other bytes pass through untouched.
      {"HTTP\xc3\x89", 0, "lookup tcp/HTTP\xc3\x89: unknown port"},
      {std::string("ht\0tp", 5), 0, std::string("lookup tcp/ht\0tp: unknown port", 30)},
      {std::string(5000, 'z'), 0, "lookup tcp/" + std::string(5000, 'z') + ": unknown port"},
  };
  for (const Row& row : rows) check(table, row);
}

TEST(Port, ProcessTableKnowsTheBuiltIns) {
  // "submissions" is in the built-in table; a system file can only add to
  // it or move it, so a port comes back either way.
  base::Result<int> got = resolve_port("SUBMISSIONS");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  EXPECT_GT(got.value(), 0);
  EXPECT_EQ(resolve_port("no-such-service-here").failure().text(),
            "lookup tcp/no-such-service-here: unknown port");
  EXPECT_EQ(resolve_port("8080").value(), 8080);
}

}  // namespace
}  // namespace serving::addr
