/*
 * Runs dns_lookup against stub name servers on the loopback and checks both what it returns and
 * what it asked. A test registers records or a behaviour with the stub, builds a ResolvConf
 * holding the stub's port, runs the lookup, then compares the addresses or the failure text, and
 * often the queries the stub saw. Where a wait would be needless, the time bound lies below the
 * client's timeout, so that waiting fails the test. The order of search candidates is also checked
 * by itself, without a server.
 */
#include "serving/dns/dns_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "serving/addr/ip_literal.h"
#include "serving/addr/ip_text.h"
#include "tests/dns_stub.h"

namespace serving::dns {
namespace {

using dns_stub::Behaviour;
using dns_stub::DnsStub;
using Texts = std::vector<std::string>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Starts from the default server and replaces only the port; the failure texts built with on()
// rely on that default being 127.0.0.1.
NameServer loopback(std::uint16_t port) {
  NameServer s = default_name_server();
  s.port = port;
  return s;
}

// Every test points the client at its own stub, never at this machine's
// configured servers.
ResolvConf conf_for(std::vector<std::uint16_t> ports, milliseconds timeout = milliseconds(2000),
                    int attempts = 1) {
  ResolvConf conf;
  for (std::uint16_t p : ports) conf.servers.push_back(loopback(p));
  conf.timeout = timeout;
  conf.attempts = attempts;
  return conf;
}

// A failed lookup becomes a one-element list, so a comparison with expected addresses fails and
// prints the reason instead of reading a value that is not there.
Texts texts(const base::Result<std::vector<addr::IpAddress>>& r) {
  Texts out;
  if (!r.ok()) return {"failure: " + r.failure().text()};
  for (const addr::IpAddress& a : r.value()) out.push_back(addr::ip_zone_text(a));
  return out;
}

// An unexpected success gives a text that no test expects, so the comparison fails without asking
// a good result for its failure.
std::string failure(const base::Result<std::vector<addr::IpAddress>>& r) {
  return r.ok() ? "(succeeded)" : r.failure().text();
}

// The piece of a failure text that names the server. It is expected where a server replied, and
// absent after timeouts, refused connections and invalid names.
std::string on(const DnsStub& stub) { return " on 127.0.0.1:" + std::to_string(stub.port()); }

// A loopback UDP port with nothing behind it.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed struct leaves the port at 0, which lets the kernel pick a free one; getsockname is
  // needed to learn which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class DnsClient : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test queries a stub that did not
  // start.
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }
  // GoogleTest builds a new fixture for each test, so records, behaviours and seen queries do not
  // carry over.
  DnsStub stub_;
};

TEST_F(DnsClient, AnswersAComeBeforeAaaa) {
  stub_.add_aaaa("host.test", "2001:db8::1");
  stub_.add_a("host.test", "192.0.2.1");
  stub_.add_a("host.test", "192.0.2.2");
  stub_.add_aaaa("v6only.test", "2001:db8::5");
  stub_.add_a("Www.Test", "192.0.2.9");
  const ResolvConf conf = conf_for({stub_.port()});
  EXPECT_EQ(texts(dns_lookup("host.test", conf)), (Texts{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  EXPECT_EQ(texts(dns_lookup("v6only.test", conf)), Texts{"2001:db8::5"});
  EXPECT_EQ(texts(dns_lookup("WWW.test.", conf)), Texts{"192.0.2.9"});
  // One query of each type: an A answer does not save the AAAA query, and neither is repeated.
  EXPECT_EQ(stub_.count("host.test", dns_stub::kTypeA), 1u);
  EXPECT_EQ(stub_.count("host.test", dns_stub::kTypeAaaa), 1u);
}

TEST_F(DnsClient, FollowsAliases) {
  stub_.add_cname("www.test", "edge.test");
  stub_.add_cname("edge.test", "real.test");
  stub_.add_a("real.test", "192.0.2.3");
  EXPECT_EQ(texts(dns_lookup("www.test", conf_for({stub_.port()}))), Texts{"192.0.2.3"});
}

// A name the stub does not know and an alias that leads to no address end in the same text.
TEST_F(DnsClient, NoSuchHostNamesTheServerThatAnswered) {
  stub_.add_cname("dangling.test", "nowhere.test");  // exists, but has no address
  const ResolvConf conf = conf_for({stub_.port()});
  EXPECT_EQ(failure(dns_lookup("nope.test", conf)),
            "lookup nope.test" + on(stub_) + ": no such host");
  EXPECT_EQ(failure(dns_lookup("dangling.test", conf)),
            "lookup dangling.test" + on(stub_) + ": no such host");
}

TEST_F(DnsClient, InvalidNamesAskNobody) {
  const ResolvConf conf = conf_for({stub_.port()});
  // In turn: an empty label in the middle, one at the front, no label at all (twice), a label of
  // 64 characters where 63 is the limit, and a name of 254 characters where 253 is.
  for (const std::string& name :
       {std::string("a..b"), std::string(".a"), std::string(""), std::string("."),
        std::string(64, 'x') + ".test", std::string(254, 'x')}) {
    EXPECT_EQ(failure(dns_lookup(name, conf)), "lookup " + name + ": no such host");
  }
  EXPECT_TRUE(stub_.queries().empty());
}

TEST_F(DnsClient, TruncatedReplyIsAskedAgainOverTcp) {
  stub_.set_truncate_udp(true);
  stub_.add_a("big.test", "192.0.2.4");
  stub_.add_aaaa("big.test", "2001:db8::4");
  EXPECT_EQ(texts(dns_lookup("big.test", conf_for({stub_.port()}))),
            (Texts{"192.0.2.4", "2001:db8::4"}));
  // Two record types, each asked first over UDP and then over TCP, make two queries per transport.
  int udp = 0, tcp = 0;
  for (const dns_stub::SeenQuery& q : stub_.queries()) (q.tcp ? tcp : udp)++;
  EXPECT_EQ(udp, 2);
  EXPECT_EQ(tcp, 2);
}

TEST_F(DnsClient, SilentServerTimesOutAfterEveryAttempt) {
  stub_.set_behaviour("quiet.test", Behaviour::kSilent);
  const auto start = Clock::now();
  EXPECT_EQ(failure(dns_lookup("quiet.test", conf_for({stub_.port()}, milliseconds(150), 2))),
            "lookup quiet.test: i/o timeout");
  const auto took = Clock::now() - start;
  // Two attempts of 150 ms each take at least 300 ms. The upper bound is loose and only has to
  // catch a client that goes on waiting.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(3000));
  // Each attempt sends both types again, hence two queries of A and two of AAAA.
  EXPECT_EQ(stub_.count("quiet.test", dns_stub::kTypeA), 2u);
  EXPECT_EQ(stub_.count("quiet.test", dns_stub::kTypeAaaa), 2u);
}

TEST_F(DnsClient, ServerFailureIsRetriedThenReported) {
  stub_.set_behaviour("broken.test", Behaviour::kServFail);
  stub_.set_behaviour("refusing.test", Behaviour::kRefused);
  // With a single server both attempts go to it, which gives the count of 2 checked below.
  const ResolvConf conf = conf_for({stub_.port()}, milliseconds(2000), 2);
  EXPECT_EQ(failure(dns_lookup("broken.test", conf)),
            "lookup broken.test" + on(stub_) + ": server misbehaving");
  EXPECT_EQ(failure(dns_lookup("refusing.test", conf)),
            "lookup refusing.test" + on(stub_) + ": server misbehaving");
  EXPECT_EQ(stub_.count("broken.test", dns_stub::kTypeA), 2u);
}

TEST_F(DnsClient, NextServerIsAskedWhenOneFails) {
  DnsStub second;
  ASSERT_TRUE(second.ok());
  stub_.set_behaviour("multi.test", Behaviour::kServFail);
  second.add_a("multi.test", "192.0.2.5");
  EXPECT_EQ(texts(dns_lookup("multi.test", conf_for({stub_.port(), second.port()}))),
            Texts{"192.0.2.5"});
  // conf_for allows one attempt by default, so the failing server is asked once before the next
  // one takes over.
  EXPECT_EQ(stub_.count("multi.test", dns_stub::kTypeA), 1u);

  // A server with nothing listening is skipped without waiting out the time.
  const auto start = Clock::now();
  EXPECT_EQ(texts(dns_lookup("multi.test", conf_for({closed_port(), second.port()}))),
            Texts{"192.0.2.5"});
  // 1500 ms is less than the 2000 ms default timeout of conf_for, so sitting out even one wait
  // would fail here.
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
}

// A datagram to a closed loopback port brings back an ICMP error, which the kernel reports as
// ECONNREFUSED on a connected socket. The 2000 ms bound lies below a single 3000 ms timeout,
// although two attempts are allowed.
TEST_F(DnsClient, UnreachableServerIsReportedAtOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(failure(dns_lookup("x.test", conf_for({closed_port()}, milliseconds(3000), 2))),
            "lookup x.test: connection refused");
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

// A UDP port on the IPv6 loopback with nothing behind it, or nullopt when
// this machine has no IPv6 loopback.
std::optional<std::uint16_t> closed_port_v6() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  // A socket can be created even where ::1 is not configured, so only a successful bind shows that
  // the loopback exists. The result is stored first because the descriptor has to be closed on
  // either outcome.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!bound) return std::nullopt;
  return ntohs(a.sin6_port);
}

TEST(DnsClientZone, ZoneCountsOnlyOnALinkLocalServer) {
  const std::optional<std::uint16_t> port = closed_port_v6();
  if (!port) GTEST_SKIP() << "no IPv6 loopback";
  struct Row {
    const char* server;
    const char* failure;
  };
  const Row rows[] = {
      // The zone has no use on the loopback: the server is asked, and
      // nothing listens there.
      {"::1%nosuch", "lookup x.test: connection refused"},
      // A link-local server whose zone names no interface has no scope: the
      // kernel refuses to send to it.
      {"fe80::1%nosuch", "lookup x.test: invalid argument"},
  };
  for (const Row& row : rows) {
    ResolvConf conf;
    // The dereference needs the literal to parse even though its zone names no interface.
    conf.servers.push_back(NameServer{*addr::parse_ip_literal(row.server), *port});
    conf.timeout = milliseconds(3000);
    conf.attempts = 1;
    const auto start = Clock::now();
    EXPECT_EQ(failure(dns_lookup("x.test", conf)), row.failure) << row.server;
    EXPECT_LT(Clock::now() - start, milliseconds(2000)) << row.server;
  }
}

// The A query gets code 3, no such name, which holds for every record type, so the unanswered AAAA
// query is not worth waiting for. Waiting would take 3000 ms and break the 2000 ms bound.
TEST_F(DnsClient, NoSuchNameEndsTheWaitForTheOtherType) {
  stub_.set_raw_handler([](const std::vector<std::uint8_t>& query, bool) {
    // A query ends in two bytes of type and two of class, so size - 3 is the low byte of the type:
    // 1 for A, 28 for AAAA.
    const bool aaaa = query.size() > 2 && query[query.size() - 3] == dns_stub::kTypeAaaa;
    if (aaaa) return std::vector<std::vector<std::uint8_t>>{};  // silence
    return std::vector<std::vector<std::uint8_t>>{DnsStub::reply_to(query, 3)};
  });
  const auto start = Clock::now();
  EXPECT_EQ(failure(dns_lookup("gone.test", conf_for({stub_.port()}, milliseconds(3000), 2))),
            "lookup gone.test" + on(stub_) + ": no such host");
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST_F(DnsClient, ForgedAndStrayRepliesAreIgnored) {
  // Before the real answer: one with the wrong ID, one to another
  // question, one that lies about its length, one cut short; each claims
  // an address that must never be taken.
  stub_.set_raw_handler([](const std::vector<std::uint8_t>& query, bool) {
    const std::vector<std::uint8_t> evil = {203, 0, 113, 66};
    const std::vector<std::uint8_t> good = {192, 0, 2, 6};
    const bool a = query[query.size() - 3] == dns_stub::kTypeA;
    std::vector<std::vector<std::uint8_t>> out;
    // The AAAA query gets an empty reply at once, so only the A replies decide the outcome and
    // nothing has to time out.
    if (!a) {
      out.push_back(DnsStub::reply_to(query, 0));
      return out;
    }
    auto wrong_id = DnsStub::reply_to(query, 0, false, DnsStub::record(1, evil), 1);
    // Bytes 0 and 1 hold the ID; flipping bits in the low one makes the reply belong to another
    // query.
    wrong_id[1] ^= 0x5A;
    out.push_back(wrong_id);
    auto other_question = DnsStub::reply_to(query, 0, false, DnsStub::record(1, evil), 1);
    // Byte 12, right after the header, is the length of the first label and byte 13 its first
    // letter: 's' (0x73) becomes 'r' (0x72), so the question reads "rpoofed.test".
    other_question[13] ^= 0x01;  // first byte of the name changes
    out.push_back(other_question);
    // Two answers are announced but only one record is attached.
    auto liar = DnsStub::reply_to(query, 0, false, DnsStub::record(1, evil), 2);
    out.push_back(liar);
    auto cut = DnsStub::reply_to(query, 0, false, DnsStub::record(1, evil), 1);
    // Takes away the last of the four address bytes.
    cut.pop_back();
    out.push_back(cut);
    // The real answer comes last, so the client has to go on reading after each bad reply; giving
    // up at the first would fail the lookup.
    out.push_back(DnsStub::reply_to(query, 0, false, DnsStub::record(1, good), 1));
    return out;
  });
  EXPECT_EQ(texts(dns_lookup("spoofed.test", conf_for({stub_.port()}))), Texts{"192.0.2.6"});
}

TEST_F(DnsClient, RepliesFromAnotherPortAreNotAnswers) {
  stub_.add_a("elsewhere.test", "192.0.2.7");
  stub_.set_reply_from_other_port(true);
  EXPECT_EQ(failure(dns_lookup("elsewhere.test", conf_for({stub_.port()}, milliseconds(150)))),
            "lookup elsewhere.test: i/o timeout");
}

TEST_F(DnsClient, BadReplyOverTcpIsServerMisbehaving) {
  stub_.set_raw_handler([](const std::vector<std::uint8_t>& query, bool tcp) {
    // The third argument marks the UDP reply as truncated, which sends the client to TCP, where
    // the ID is then wrong. Over UDP a reply with a wrong ID is skipped and the wait goes on; over
    // TCP it is reported as a failure of the server.
    auto reply = DnsStub::reply_to(query, 0, !tcp);
    if (tcp) reply[0] ^= 0xFF;  // wrong ID
    return std::vector<std::vector<std::uint8_t>>{reply};
  });
  EXPECT_EQ(failure(dns_lookup("tcp.test", conf_for({stub_.port()}))),
            "lookup tcp.test" + on(stub_) + ": server misbehaving");
}

// A name with at least ndots dots is tried as given before the search list, one with fewer after
// it: "db.x" has one dot, so it leads with ndots 1 and trails with ndots 2. A trailing dot marks
// the name as complete and turns the search off. An invalid name gives no candidates.
TEST(DnsSearch, CandidateOrder) {
  ResolvConf conf;
  conf.search = {"corp.test", "lab.test"};
  struct Case {
    const char* name;
    int ndots;
    Texts want;
  } cases[] = {
      {"db", 1, {"db.corp.test.", "db.lab.test.", "db."}},
      {"db.x", 1, {"db.x.", "db.x.corp.test.", "db.x.lab.test."}},
      {"db.x", 2, {"db.x.corp.test.", "db.x.lab.test.", "db.x."}},
      {"db", 0, {"db.", "db.corp.test.", "db.lab.test."}},
      {"db.", 1, {"db."}},
      {"db.x.", 5, {"db.x."}},
      {"a..b", 1, {}},
  };
  for (const Case& c : cases) {
    conf.ndots = c.ndots;
    EXPECT_EQ(dns_search_names(c.name, conf), c.want) << c.name << " ndots " << c.ndots;
  }
  // Candidates that would be too long are left out.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(60, 'd');
  // The name has 63 + 1 + 63 + 1 + 63 + 1 + 60 = 252 characters. Adding ".lab.test" would make
  // 261, above the limit of 253, so only the name itself is left.
  conf.ndots = 1;
  EXPECT_EQ(dns_search_names(long_name, conf), Texts{long_name + "."});
}

TEST_F(DnsClient, SearchListIsFollowedInOrder) {
  stub_.add_a("db.lab.test", "192.0.2.8");
  stub_.add_a("db.x", "192.0.2.9");
  ResolvConf conf = conf_for({stub_.port()});
  conf.search = {"corp.test", "lab.test"};
  EXPECT_EQ(texts(dns_lookup("db", conf)), Texts{"192.0.2.8"});
  // Keeping only type A leaves one entry per candidate, in the order of asking. The bare "db" is
  // missing because the second candidate answered.
  Texts asked;
  for (const dns_stub::SeenQuery& q : stub_.queries()) {
    if (q.type == dns_stub::kTypeA) asked.push_back(q.name);
  }
  EXPECT_EQ(asked, (Texts{"db.corp.test", "db.lab.test"}));

  // Enough dots: the name itself first, and no search once it answers.
  EXPECT_EQ(texts(dns_lookup("db.x", conf)), Texts{"192.0.2.9"});
  EXPECT_EQ(stub_.count("db.x.corp.test", dns_stub::kTypeA), 0u);

  // Nothing anywhere: the failure carries the name as given.
  EXPECT_EQ(failure(dns_lookup("nothing", conf)), "lookup nothing" + on(stub_) + ": no such host");
  // Every candidate is asked exactly once before the lookup gives up.
  EXPECT_EQ(stub_.count("nothing.corp.test", dns_stub::kTypeA), 1u);
  EXPECT_EQ(stub_.count("nothing.lab.test", dns_stub::kTypeA), 1u);
  EXPECT_EQ(stub_.count("nothing", dns_stub::kTypeA), 1u);
}

TEST_F(DnsClient, OpenFailureOutweighsLaterNoSuchHost) {
  // The first candidate got no answer, so the name may well exist: saying
  // "no such host" because a later candidate does not exist would mislead.
  stub_.set_behaviour("db.slow.test", Behaviour::kSilent);
  ResolvConf conf = conf_for({stub_.port()}, milliseconds(150));
  conf.search = {"slow.test"};
  EXPECT_EQ(failure(dns_lookup("db", conf)), "lookup db: i/o timeout");
  // The bare name was still asked, so the timeout did not end the search; it only decided which
  // failure is reported.
  EXPECT_EQ(stub_.count("db", dns_stub::kTypeA), 1u);
}

}  // namespace
}  // namespace serving::dns
