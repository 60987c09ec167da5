/*
 * Checks the order in which a host name is resolved: the name itself is validated, then the hosts
 * text is searched, then DNS is asked. Hosts text and configuration are passed in, and a local
 * stub plays the name server and records its queries, so a test can show that none was sent.
 */
#include "serving/dns/resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/addr/ip_literal.h"
#include "serving/addr/ip_text.h"
#include "tests/dns_stub.h"

namespace serving::dns {
namespace {

using Texts = std::vector<std::string>;

// A failure becomes a single entry with a prefix, so one comparison covers both outcomes and
// prints the message on a mismatch.
Texts texts(const base::Result<std::vector<addr::IpAddress>>& r) {
  if (!r.ok()) return {"failure: " + r.failure().text()};
  Texts out;
  for (const addr::IpAddress& a : r.value()) out.push_back(addr::ip_zone_text(a));
  return out;
}

constexpr char kHosts[] =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "192.0.2.10 listed.test\n";

TEST(Resolver, HostsFileFirstThenDns) {
  dns_stub::DnsStub stub;
  ASSERT_TRUE(stub.ok());
  stub.add_a("listed.test", "198.51.100.1");  // never asked: the file answers
  stub.add_a("unlisted.test", "198.51.100.2");
  ResolvConf conf;
  conf.servers = {NameServer{*addr::parse_ip_literal("127.0.0.1"), stub.port()}};
  conf.timeout = std::chrono::seconds(2);

  EXPECT_EQ(texts(resolve_host_with("LocalHost", kHosts, conf)), (Texts{"127.0.0.1", "::1"}));
  EXPECT_EQ(texts(resolve_host_with("listed.test.", kHosts, conf)), Texts{"192.0.2.10"});
  // Has to run before the lookups below, which do reach the stub.
  EXPECT_TRUE(stub.queries().empty());

  EXPECT_EQ(texts(resolve_host_with("unlisted.test", kHosts, conf)), Texts{"198.51.100.2"});
  EXPECT_EQ(texts(resolve_host_with("missing.test", kHosts, conf)),
            Texts{"failure: lookup missing.test on 127.0.0.1:" + std::to_string(stub.port()) +
                  ": no such host"});
}

TEST(Resolver, InvalidNamesFailBeforeAnyLookup) {
  // Safe against the real files: these never reach a file or a server.
  for (const std::string& name : {std::string("a..b"), std::string(254, 'a'),
                                  std::string(64, 'a') + ".test", std::string("..")}) {
    const base::Result<std::vector<addr::IpAddress>> r = resolve_host(name);
    ASSERT_FALSE(r.ok()) << name;
    // No server appears in this message, unlike the missing.test failure above, which names the
    // one that was asked.
    EXPECT_EQ(r.failure().text(), "lookup " + name + ": no such host");
  }
}

}  // namespace
}  // namespace serving::dns
