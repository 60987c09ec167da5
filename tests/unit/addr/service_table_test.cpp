#include "serving/addr/service_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace serving::addr {
namespace {

std::string fixture_path() {
  return std::string(PELLOWHARN_SOURCE_DIR) + "/tests/unit/addr/testdata/services";
}

std::optional<int> lookup(const ServiceTable& table, std::string_view name) {
  return table.find(name);
}

TEST(ServiceTable, BuiltInEntries) {
  const ServiceTable table = ServiceTable::built_in();
  const std::pair<const char*, int> rows[] = {
      {"ftp", 21},    {"ftps", 990},  {"gopher", 70}, {"http", 80},         {"https", 443},
      {"imap2", 143}, {"imap3", 220}, {"imaps", 993}, {"pop3", 110},        {"pop3s", 995},
      {"smtp", 25},   {"ssh", 22},    {"telnet", 23}, {"submissions", 465},
  };
  for (const auto& [name, port] : rows) EXPECT_EQ(lookup(table, name), port) << name;
  EXPECT_EQ(table.size(), 14u);
  EXPECT_EQ(lookup(table, "HTTP"), std::nullopt);  // callers lower the name
}

TEST(ServiceTable, FixtureFileOverlaysBuiltIns) {
  ServiceTable table = ServiceTable::built_in();
  table.overlay_file(fixture_path().c_str());
  const std::pair<const char*, std::optional<int>> rows[] = {
      {"http", 8080},  // later entry overrides the built-in one
      {"www", 8080},   // aliases map to the same port
      {"www-http", 8080},
      {"gopher", 70},  // udp line leaves tcp alone
      {"echo", 7},
      {"sink", 9},
      {"null", 9},
      {"Mixed", 1234},  // names kept as written
      {"mixed", std::nullopt},
      {"UPPER", 1234},
      {"later", 1001},
      {"crlf", 4321},
      {"crlf-alias", 4321},
      {"crlf2", 5555},  // CR is a field separator
      {"bad-port", std::nullopt},
      {"bad-proto", std::nullopt},
      {"no-slash", std::nullopt},
      {"no-digits", std::nullopt},
      {"letters", std::nullopt},
      {"too-big", std::nullopt},
      {"just-fits", 16777214},  // range is the caller's to judge
      {"lonely", std::nullopt},
      {"indented", 2222},
      {"hash", std::nullopt},  // "#" cut the line to one field
      {"hash#inside", std::nullopt},
      {"after-comment", 4444},
      {"al", 4444},
      {"al#ias", std::nullopt},
      {"cut", std::nullopt},
      {"\x80\x81", 6666},  // bytes are bytes
      {"binary\xc3\xa9", 6666},
      {"/tcp", std::nullopt},
  };
  for (const auto& [name, port] : rows) EXPECT_EQ(lookup(table, name), port) << name;
}

TEST(ServiceTable, MissingFileAddsNothing) {
  ServiceTable table = ServiceTable::built_in();
  table.overlay_file("/nonexistent/services");
  EXPECT_EQ(table.size(), 14u);
  table.overlay_file("/");  // a directory reads as an error
  EXPECT_EQ(table.size(), 14u);
}

TEST(ServiceTable, TextEdgeCases) {
  ServiceTable table;
  table.overlay_text("");
  table.overlay_text("\n\n#\n \t\r\n");
  EXPECT_EQ(table.size(), 0u);

  table.overlay_text("noeol 42/tcp");  // the last line needs no newline
  EXPECT_EQ(lookup(table, "noeol"), 42);

  table.overlay_text("zero 00080/tcp lead");  // leading zeros are digits
  EXPECT_EQ(lookup(table, "lead"), 80);

  table.overlay_text("extra 90/tcpx\nsuffix 91/tcp/x\n");
  EXPECT_EQ(lookup(table, "extra"), std::nullopt);
  EXPECT_EQ(lookup(table, "suffix"), std::nullopt);

  table.overlay_text("huge 99999999999999999999/tcp\n");
  EXPECT_EQ(lookup(table, "huge"), std::nullopt);
}

TEST(ServiceTable, NamesLongerThanALookupCanMatchAreNotStored) {
  const std::string fits(kMaxServiceNameLength, 'a');
  const std::string too_long(kMaxServiceNameLength + 1, 'b');
  ServiceTable table;
  table.overlay_text(fits + " 100/tcp " + too_long + "\n" + too_long + " 200/tcp short\n");
  EXPECT_EQ(lookup(table, fits), 100);
  EXPECT_EQ(lookup(table, too_long), std::nullopt);
  EXPECT_EQ(lookup(table, "short"), 200);  // the line still counts
  EXPECT_EQ(table.size(), 2u);
}

// A file bigger than any read chunk, with an entry straddling chunk edges,
// a line of several megabytes and binary garbage.
TEST(ServiceTable, HugeFileWithHugeLine) {
  char path[] = "/tmp/morlandix_services_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "filler" + std::to_string(i) + " " + std::to_string(i + 1) + "/tcp\n";
  std::string huge_line = "wide 7777/tcp";
  for (int i = 0; i < 200000; ++i) huge_line += " alias" + std::to_string(i % 100);
  huge_line += std::string(3000000, 'x');  // one enormous field
  huge_line += " tail\n";
  text += huge_line;
  std::string garbage;
  for (int i = 0; i < 100000; ++i) garbage.push_back(static_cast<char>((i * 7919) % 256));
  text += garbage + "\n";
  text += "#" + std::string(100000, '#') + "\n";
  text += "final 8888/tcp\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  ServiceTable table;
  table.overlay_file(path);
  std::remove(path);
  EXPECT_EQ(lookup(table, "filler0"), 1);
  EXPECT_EQ(lookup(table, "filler2999"), 3000);
  EXPECT_EQ(lookup(table, "wide"), 7777);
  EXPECT_EQ(lookup(table, "alias99"), 7777);
  EXPECT_EQ(lookup(table, "tail"), 7777);
  EXPECT_EQ(lookup(table, "final"), 8888);
}

TEST(ServiceTable, SystemTableIsMadeOnceForAllThreads) {
  std::vector<const ServiceTable*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &system_service_table(); });
  for (auto& t : threads) t.join();
  for (const ServiceTable* table : seen) EXPECT_EQ(table, seen.front());
  // Whatever the machine's file says, a name it does not list keeps its
  // built-in port.
  EXPECT_TRUE(lookup(*seen.front(), "submissions").has_value());
}

}  // namespace
}  // namespace serving::addr
