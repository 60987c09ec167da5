/*
 * Gives hosts_lookup the text of a hosts file and compares the addresses found for a name. One
 * test covers ordinary content, the others malformed lines, very long lines and too many matches.
 * A line that cannot be used must be passed over without hiding the lines after it.
 */
#include "serving/dns/hosts_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/addr/ip_literal.h"
#include "serving/addr/ip_text.h"

namespace serving::dns {
namespace {

std::vector<std::string> texts(const std::vector<addr::IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const addr::IpAddress& a : addresses) out.push_back(addr::ip_zone_text(a));
  return out;
}

using Texts = std::vector<std::string>;

constexpr char kHosts[] =
    "# The usual file, with its comments and aliases.\n"
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1  box.example.org box   # this machine\n"
    "\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "fe00::0 ip6-localnet\n"
    "fe80::1%eth0 linklocal\n"
    "10.0.0.5 Mixed.Case.Example  alias-one ALIAS-TWO\r\n"
    "10.0.0.6 dup\n"
    "10.0.0.6 dup\n"
    "2001:db8::6 dup\n"
    "10.0.0.7 dup\n"
    "   # indented comment 10.9.9.9 commented\n"
    "10.9.9.8#glued-comment\n"
    "absolute.example. 10.1.1.1\n"
    "10.1.1.2 absolute.example.\n";

TEST(HostsFile, FindsNamesAndAliasesInFileOrder) {
  struct Case {
    const char* name;
    Texts want;
  } cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"LOCALHOST", {"127.0.0.1", "::1"}},
      {"localhost.", {"127.0.0.1", "::1"}},
      {"box", {"127.0.1.1"}},
      {"box.example.org", {"127.0.1.1"}},
      {"ip6-loopback", {"::1"}},
      {"ip6-localnet", {"fe00::"}},
      {"linklocal", {"fe80::1%eth0"}},
      {"mixed.case.example", {"10.0.0.5"}},
      {"alias-two", {"10.0.0.5"}},  // the CR before the newline is not part of the name
      {"dup", {"10.0.0.6", "2001:db8::6", "10.0.0.7"}},
      {"commented", {}},
      {"glued-comment", {}},
      {"absolute.example", {"10.1.1.2"}},  // a name in the address field is no address
      {"this", {}},
      {"machine", {}},
      {"", {}},
      {".", {}},
      {"10.0.0.5", {}},  // addresses are not names
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(hosts_lookup(kHosts, c.name)), c.want) << c.name;
  }
}

TEST(HostsFile, GarbageFindsNothingAndDoesNotDerail) {
  std::string garbage;
  // All 256 byte values, the newline among them, so this run itself breaks into more than one
  // line.
  for (int i = 0; i < 256; ++i) garbage.push_back(static_cast<char>(i));
  // The explicit length of 16 keeps the NULs, where a plain C string would end at the first: 3 + 1
  // + 7 + 1 + 3 + 1.
  const std::string text =
      "999.1.1.1 bad\n"
      "1.2.3 bad\n"
      "01.2.3.4 bad\n"
      "1.2.3.4.5 bad\n"
      "::1::2 bad\n"
      "1.2.3.4%eth0 bad\n"
      "fe80::1% bad\n"
      "1.2.3.4\n"
      "bad\n" +
      garbage + "\n" + std::string("\0\0\0 1.1.1.1 nul\n", 16) + "1.1.1.2 good\n";
  EXPECT_EQ(texts(hosts_lookup(text, "bad")), Texts{});
  EXPECT_EQ(texts(hosts_lookup(text, "good")), Texts{"1.1.1.2"});
}

TEST(HostsFile, VeryLongLinesAndFieldsAreSkippedNotTruncated) {
  // A name longer than any host name must not match by its prefix, and a
  // huge line must not hide the next one.
  const std::string long_name(100000, 'a');
  // The second field is exactly the 300 letters looked up below and still gives no match, since a
  // host name may have at most 253 characters.
  std::string text = "1.1.1.1 " + long_name + " " + long_name.substr(0, 300) + "\n";
  text += "1.1.1.2 " + std::string(1024 * 1024, ' ') + "far-right\n";
  text += "1.1.1.3 next\n";
  EXPECT_EQ(texts(hosts_lookup(text, "next")), Texts{"1.1.1.3"});
  EXPECT_EQ(texts(hosts_lookup(text, "far-right")), Texts{"1.1.1.2"});
  EXPECT_EQ(texts(hosts_lookup(text, long_name.substr(0, 300))), Texts{});
}

TEST(HostsFile, ManyMatchesAreCapped) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " many\n";
  }
  const std::vector<addr::IpAddress> found = hosts_lookup(text, "many");
  ASSERT_EQ(found.size(), kHostsMaxAddresses);
  // The cap keeps the first match in the file at the front.
  EXPECT_EQ(addr::ip_zone_text(found.front()), "10.0.0.0");
}

}  // namespace
}  // namespace serving::dns
