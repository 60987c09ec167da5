/*
 * Pins how resolver configuration text becomes name servers, a search list and options, and which
 * defaults stand in when the text supplies nothing usable. Each test hands a string, sometimes
 * with a host name, to parse_resolv_conf and checks the returned value, so none depends on the
 * machine's own settings. Servers are compared as text, which puts address, zone and port into one
 * comparison.
 */
#include "serving/dns/resolv_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/addr/ip_literal.h"
#include "serving/addr/ip_text.h"

namespace serving::dns {
namespace {

using Texts = std::vector<std::string>;

Texts servers(const ResolvConf& conf) {
  Texts out;
  for (const NameServer& s : conf.servers) out.push_back(name_server_text(s));
  return out;
}

TEST(ResolvConf, EmptyTextGivesTheDefaults) {
  const ResolvConf conf = parse_resolv_conf("");
  EXPECT_EQ(servers(conf), Texts{"127.0.0.1:53"});
  EXPECT_EQ(conf.search, Texts{});
  EXPECT_EQ(conf.ndots, 1);
  EXPECT_EQ(conf.timeout, std::chrono::seconds(5));
  EXPECT_EQ(conf.attempts, 2);
}

TEST(ResolvConf, ReadsServersSearchAndOptions) {
  const ResolvConf conf = parse_resolv_conf(
      "# generated\n"
      "; also a comment\n"
      "nameserver 192.0.2.53\n"
      "nameserver  2001:db8::53   # trailing comment\n"
      "\tnameserver fe80::1%eth0\n"
      "nameserver 192.0.2.99\n"  // a fourth is one too many
      "domain ignored.example\n"
      "search Corp.Example. lab.example corp.example\n"
      "options ndots:2 timeout:3 attempts:4 rotate edns0\r\n",
      "box.host.example");
  // The first three servers are kept in file order. IPv6 addresses get brackets, zone included, so
  // that the colon before the port stays unambiguous.
  EXPECT_EQ(servers(conf), (Texts{"192.0.2.53:53", "[2001:db8::53]:53", "[fe80::1%eth0]:53"}));
  // The last search line wins, without trailing dots or repeats (case kept).
  EXPECT_EQ(conf.search, (Texts{"Corp.Example", "lab.example", "corp.example"}));
  EXPECT_EQ(conf.ndots, 2);
  EXPECT_EQ(conf.timeout, std::chrono::seconds(3));
  EXPECT_EQ(conf.attempts, 4);
}

TEST(ResolvConf, DomainLineAndHostNameDefault) {
  // Both keywords set the same list, so the later line replaces the earlier one, and domain takes
  // just its first name: c.example is dropped.
  EXPECT_EQ(parse_resolv_conf("search a.example\ndomain b.example c.example\n").search,
            Texts{"b.example"});
  // Without a search or domain line the list is what follows the first dot of the host name; box
  // and box. have nothing there.
  EXPECT_EQ(parse_resolv_conf("", "box.site.example").search, Texts{"site.example"});
  EXPECT_EQ(parse_resolv_conf("", "box").search, Texts{});
  EXPECT_EQ(parse_resolv_conf("", "box.").search, Texts{});
  // An explicit line, even an empty or invalid one, overrides the host name.
  EXPECT_EQ(parse_resolv_conf("search\n", "box.site.example").search, Texts{});
  EXPECT_EQ(parse_resolv_conf("domain x.example\n", "box.site.example").search, Texts{"x.example"});
}

TEST(ResolvConf, OptionsAreClampedAndBadValuesIgnored) {
  // An absent or rejected option keeps its default of 1, 5 or 2. Numbers out of range are clamped
  // instead, even one too long for 64 bits, while a sign or trailing characters, as in 7#x, reject
  // the value.
  struct Case {
    const char* text;
    int ndots;
    int timeout_seconds;
    int attempts;
  } cases[] = {
      {"options ndots:0 timeout:0 attempts:0", 0, 1, 1},
      {"options ndots:99 timeout:999 attempts:99", 15, 30, 5},
      {"options ndots:99999999999999999999999", 15, 5, 2},
      {"options ndots: timeout:x attempts:-1 ndots:+2", 1, 5, 2},
      {"options ndots:3\noptions ndots:4", 4, 5, 2},
      {"options # ndots:7", 1, 5, 2},
      {"options ndots:7#x", 1, 5, 2},
      {"options timeout:1:2", 1, 5, 2},
  };
  for (const Case& c : cases) {
    const ResolvConf conf = parse_resolv_conf(c.text);
    EXPECT_EQ(conf.ndots, c.ndots) << c.text;
    EXPECT_EQ(conf.timeout, std::chrono::seconds(c.timeout_seconds)) << c.text;
    EXPECT_EQ(conf.attempts, c.attempts) << c.text;
  }
}

TEST(ResolvConf, GarbageAndHugeTextYieldAUsableConfiguration) {
  std::string text;
  for (int i = 0; i < 256; ++i) text.push_back(static_cast<char>(i));
  text += "\nnameserver\nnameserver 300.1.1.1\nnameserver 1.2.3.4.5\nnameserver ::1::\n";
  text += "nameserver" + std::string(1024 * 1024, 'x') + "\n";
  // The overlong name, the 64-byte label and the empty label are dropped one by one, so ok.example
  // on the same line survives.
  text +=
      "search " + std::string(300, 'a') + " " + std::string(64, 'b') + ".example a..b ok.example\n";
  text += "options " + std::string(100000, ':') + "\n";
  const ResolvConf conf = parse_resolv_conf(text);
  EXPECT_EQ(servers(conf), Texts{"127.0.0.1:53"});
  EXPECT_EQ(conf.search, Texts{"ok.example"});
  EXPECT_EQ(conf.ndots, 1);

  // The names are all different, so removing repeats cannot explain the shorter list.
  std::string many = "search";
  for (int i = 0; i < 100; ++i) many += " d" + std::to_string(i) + ".example";
  EXPECT_EQ(parse_resolv_conf(many).search.size(), kResolvMaxSearch);
}

}  // namespace
}  // namespace serving::dns
