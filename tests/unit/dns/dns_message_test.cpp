/*
 * Builds DNS messages byte by byte and checks the query builder, the name check and the reply
 * parser against them. cat() joins a header, a question and records into a reply, which
 * parse_dns_reply reads together with the query it should answer. Good replies must give the
 * expected code, truncation flag and addresses; bad ones must give one particular error and no
 * addresses. The offsets used in pointers depend on the layout: 12 header bytes, then the
 * question, then the answers.
 */
#include "serving/dns/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "serving/addr/ip_literal.h"
#include "serving/addr/ip_text.h"

namespace serving::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// DNS sends 16-bit numbers high byte first: 0x8180 becomes 81 80.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

Bytes name(std::string_view text) {
  Bytes out;
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    // The last label has no dot behind it; removing the whole rest then ends the loop.
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  out.push_back(0);
  return out;
}

// The top two bits mark a pointer and the other 14 hold the offset: 12 gives C0 0C, and the
// largest, 0x3FFF, gives FF FF.
Bytes pointer(unsigned offset) {
  return {static_cast<std::uint8_t>(0xC0 | (offset >> 8)), static_cast<std::uint8_t>(offset)};
}

// Offsets in the tests are sums of the sizes of the parts in front, so changing one part shifts
// every pointer target behind it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Between owner and data stand 10 bytes: type 2, class 2, lifetime 4, data length 2. A negative
// length stands for the real size of the data; other values are written as given, so a record can
// claim more or fewer bytes than it carries.
Bytes rr(const Bytes& owner, unsigned type, const Bytes& data, unsigned klass = kDnsClassIn,
         int length = -1) {
  Bytes out = owner;
  put16(out, type);
  put16(out, klass);
  // The lifetime has 32 bits, written as two halves: 0 and 300 make 300 seconds.
  put16(out, 0);
  put16(out, 300);
  put16(out, length < 0 ? static_cast<unsigned>(data.size()) : static_cast<unsigned>(length));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The defaults describe a good reply without answers, and a test overrides what it needs.
// Designated initialisers have to follow the order of declaration, so flags is named before an.
struct Header {
  unsigned id = 0x1234;
  unsigned flags = 0x8180;  // reply, recursion desired and available, no error
  unsigned qd = 1, an = 0;
};

Bytes header(const Header& h) {
  Bytes out;
  put16(out, h.id);
  put16(out, h.flags);
  put16(out, h.qd);
  put16(out, h.an);
  // The authority and additional counts stay zero even where a test appends bytes after the
  // answers.
  put16(out, 0);
  put16(out, 0);
  return out;
}

// The default name takes 17 bytes and type and class 4 more, so the answers start at 12 + 21 = 33.
Bytes question(std::string_view qname = "www.example.com", unsigned type = kDnsTypeA,
               unsigned klass = kDnsClassIn) {
  Bytes out = name(qname);
  put16(out, type);
  put16(out, klass);
  return out;
}

const Bytes kA1 = {192, 0, 2, 1};
const Bytes kA2 = {192, 0, 2, 2};
const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The question name sits at offset 12 in every reply built here.
const Bytes kQ = pointer(12);

std::vector<std::string> texts(const std::vector<addr::IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const addr::IpAddress& a : addresses) out.push_back(addr::ip_zone_text(a));
  return out;
}

TEST(DnsMessage, NameValidity) {
  const std::string label63(63, 'a');
  // 3 x 63 + 3 dots + 61 = 253, the longest name in text form: with its first length byte and
  // closing zero it fills the 255 bytes a name may take in a message.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  // One trailing dot is not counted, so 254 characters pass if the last is that dot. Adding "b"
  // instead makes the last label 62 long, still within its limit, so only the total of 254 can
  // reject it.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"a.", true},
      {"www.example.com", true},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      {name253, true},
      {name253 + ".", true},
      {name253 + "b", false},
      {"", false},
      {".", false},
      {"..", false},
      {".a", false},
      {"a..b", false},
      {"a.b..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(dns_name_valid(c.name), c.valid) << c.name;
}

TEST(DnsMessage, BuildsAQuery) {
  // The flags 0x0100 ask for recursion, one question is counted, and the last four bytes are type
  // 28 (AAAA) and class 1.
  const Bytes want = cat({{0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
                          {3, 'w', 'w', 'w', 2, 'e', 'x', 0},
                          {0, 28, 0, 1}});
  EXPECT_EQ(build_dns_query(0xABCD, "www.ex", kDnsTypeAaaa), want);
  EXPECT_EQ(build_dns_query(0xABCD, "www.ex.", kDnsTypeAaaa), want);
  // An invalid name gives an empty buffer, not a malformed query.
  EXPECT_TRUE(build_dns_query(1, "a..b", kDnsTypeA).empty());
  EXPECT_TRUE(build_dns_query(1, std::string(64, 'a'), kDnsTypeA).empty());
}

TEST(DnsMessage, AcceptsWellFormedReplies) {
  // The parser compares each reply with this query, so every row repeats its ID and question,
  // apart from letter case.
  const Bytes query = build_dns_query(0x1234, "www.example.com", kDnsTypeA);
  struct Case {
    const char* what;
    Bytes reply;
    int rcode;
    bool truncated;
    std::vector<std::string> addresses;
  } cases[] = {
      {"two addresses, compressed owner",
       cat({header({.an = 2}), question(), rr(kQ, kDnsTypeA, kA1), rr(kQ, kDnsTypeA, kA2)}),
       0,
       false,
       {"192.0.2.1", "192.0.2.2"}},
      {"owner written out, other case",
       cat({header({.an = 1}), question("WWW.Example.Com"), rr(name("www.EXAMPLE.com"), 1, kA1)}),
       0,
       false,
       {"192.0.2.1"}},
      {"no answer", cat({header({}), question()}), 0, false, {}},
      {"no such name", cat({header({.flags = 0x8183}), question()}), 3, false, {}},
      {"server failure", cat({header({.flags = 0x8182}), question()}), 2, false, {}},
      // Truncated: the answers are cut and must not be read at all.
      {"truncated",
       cat({header({.flags = 0x8380, .an = 3}), question(), Bytes{0xC0}}),
       0,
       true,
       {}},
      {"records about other names and types are ignored",
       cat({header({.an = 4}), question(), rr(name("evil.example"), kDnsTypeA, kA2),
            rr(kQ, kDnsTypeAaaa, kV6), rr(kQ, 16, Bytes{3, 'a', 'b', 'c'}),
            rr(kQ, kDnsTypeA, kA1, /*class CH*/ 3)}),
       0,
       false,
       {}},
      // www -> a.example.net -> b.example.net, each step found wherever
      // it stands in the section; the third record's owner points at the
      // alias in the second (offset 74), its data at "example.net" inside
      // it (76).
      {"alias chain",
       cat({header({.an = 4}), question(), rr(name("b.example.net"), kDnsTypeA, kA2),
            rr(kQ, kDnsTypeCname, name("a.example.net")),
            rr(pointer(74), kDnsTypeCname, cat({{1, 'b'}, pointer(76)})),
            rr(name("unrelated.example"), kDnsTypeA, kA1)}),
       0,
       false,
       {"192.0.2.2"}},
      {"alias loop ends",
       cat({header({.an = 3}), question(), rr(kQ, kDnsTypeCname, name("x.example")),
            rr(name("x.example"), kDnsTypeCname, name("www.example.com")), rr(kQ, kDnsTypeA, kA1)}),
       0,
       false,
       {"192.0.2.1"}},
      {"trailing authority bytes are not read",
       cat({header({.an = 1}), question(), rr(kQ, kDnsTypeA, kA1), Bytes{0xC0, 0xFF, 0xFF}}),
       0,
       false,
       {"192.0.2.1"}},
  };
  for (const Case& c : cases) {
    const DnsParseResult r = parse_dns_reply(c.reply, query);
    EXPECT_EQ(r.error, DnsReplyError::kNone) << c.what << ": " << dns_reply_error_text(r.error);
    EXPECT_EQ(r.reply.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.reply.truncated, c.truncated) << c.what;
    EXPECT_EQ(texts(r.reply.addresses), c.addresses) << c.what;
  }
}

TEST(DnsMessage, AaaaReply) {
  const Bytes query = build_dns_query(7, "v6.example", kDnsTypeAaaa);
  // A well-formed A record in the reply to an AAAA question is passed over and does not reject the
  // reply.
  const Bytes reply = cat({header({.id = 7, .an = 2}), question("v6.example", kDnsTypeAaaa),
                           rr(kQ, kDnsTypeA, kA1), rr(kQ, kDnsTypeAaaa, kV6)});
  const DnsParseResult r = parse_dns_reply(reply, query);
  ASSERT_EQ(r.error, DnsReplyError::kNone);
  EXPECT_EQ(texts(r.reply.addresses), std::vector<std::string>{"2001:db8::1"});
}

TEST(DnsMessage, RejectsHostileReplies) {
  const Bytes query = build_dns_query(0x1234, "www.example.com", kDnsTypeA);
  const Bytes q = question();
  // In these replies the question ends at 12 + 17 + 4 = 33, where the first
  // record starts.
  ASSERT_EQ(q.size(), 21u);
  const std::string label63(63, 'x');
  // The errors keep two kinds of damage apart: kTooShort when the bytes run out, kBadName or
  // kBadRecord when they are there but break the format. A record with owner kQ has its data at 33
  // + 2 + 10 = 45, so the alias pointing to 45 points to itself.
  struct Case {
    const char* what;
    // Some sizes behind the rows: four labels of 63 take 4 x 64 + 1 = 257 bytes, over the 255
    // allowed. "a.example" takes 11, so a record length of 3 ends inside it and 12 leaves a byte
    // over. The length bytes 0x41 and 0x81 have the top bits 01 and 10, neither a plain label (00)
    // nor a pointer (11).
    Bytes reply;
    // Records about other names are checked too: the three-byte address belongs to other.example
    // and still rejects the reply.
    DnsReplyError want;
  } cases[] = {
      {"empty", {}, DnsReplyError::kTooShort},
      {"half a header", Bytes{0x12, 0x34, 0x81, 0x80, 0}, DnsReplyError::kTooShort},
      {"a query, not a reply", cat({header({.flags = 0x0100}), q}), DnsReplyError::kNotReply},
      {"another opcode", cat({header({.flags = 0x8980}), q}), DnsReplyError::kNotReply},
      {"wrong id", cat({header({.id = 0x1235}), q}), DnsReplyError::kIdMismatch},
      {"no question", header({.qd = 0}), DnsReplyError::kQuestionMismatch},
      {"two questions", cat({header({.qd = 2}), q, q}), DnsReplyError::kQuestionMismatch},
      {"another name", cat({header({}), question("www.example.org")}),
       DnsReplyError::kQuestionMismatch},
      {"a longer name", cat({header({}), question("www.example.com.evil")}),
       DnsReplyError::kQuestionMismatch},
      {"another type", cat({header({}), question("www.example.com", kDnsTypeAaaa)}),
       DnsReplyError::kQuestionMismatch},
      {"another class", cat({header({}), question("www.example.com", kDnsTypeA, 3)}),
       DnsReplyError::kQuestionMismatch},
      {"question cut", cat({header({}), name("www.example.com"), Bytes{0, 1}}),
       DnsReplyError::kTooShort},
      {"question name points at itself", cat({header({}), pointer(12), Bytes{0, 1, 0, 1}}),
       DnsReplyError::kBadName},
      {"more answers than sent", cat({header({.an = 2}), q, rr(kQ, kDnsTypeA, kA1)}),
       DnsReplyError::kTooShort},
      {"record data past the end", cat({header({.an = 1}), q, rr(kQ, kDnsTypeA, kA1, 1, 9)}),
       DnsReplyError::kTooShort},
      {"record header cut", cat({header({.an = 1}), q, kQ, Bytes{0, 1, 0, 1, 0}}),
       DnsReplyError::kTooShort},
      {"address of five bytes", cat({header({.an = 1}), q, rr(kQ, 1, Bytes{1, 2, 3, 4, 5})}),
       DnsReplyError::kBadRecord},
      {"address of three bytes in another's record",
       cat({header({.an = 1}), q, rr(name("other.example"), 1, Bytes{1, 2, 3})}),
       DnsReplyError::kBadRecord},
      {"v6 address of four bytes", cat({header({.an = 1}), q, rr(kQ, kDnsTypeAaaa, kA1)}),
       DnsReplyError::kBadRecord},
      {"pointer to itself", cat({header({.an = 1}), q, rr(pointer(33), kDnsTypeA, kA1)}),
       DnsReplyError::kBadName},
      {"pointer forward", cat({header({.an = 1}), q, rr(pointer(40), kDnsTypeA, kA1)}),
       DnsReplyError::kBadName},
      {"pointer past the end", cat({header({.an = 1}), q, rr(pointer(0x3FFF), kDnsTypeA, kA1)}),
       DnsReplyError::kBadName},
      {"pointer into the header", cat({header({.an = 1}), q, rr(pointer(4), kDnsTypeA, kA1)}),
       DnsReplyError::kBadName},
      {"pointer cut", cat({header({.an = 1}), q, Bytes{0xC0}}), DnsReplyError::kTooShort},
      // Record 1 owner at 33: "a" then a pointer to 47, record 2 owner at 47
      // (33 + 4 + 10): "b" then a pointer back to 33.
      {"two pointers in a loop",
       cat({header({.an = 2}), q, rr(cat({{1, 'a'}, pointer(47)}), 99, {}),
            rr(cat({{1, 'b'}, pointer(33)}), 99, {})}),
       DnsReplyError::kBadName},
      // Strictly backwards, yet a loop: the labels read from 35 run into
      // the same pointer again.
      {"pointer back into its own name",
       cat({header({.an = 1}), q, rr(cat({{1, 'a', 1, 'b'}, pointer(35)}), 99, {})}),
       DnsReplyError::kBadName},
      {"extended label type", cat({header({.an = 1}), q, rr(Bytes{0x41, 0}, 1, kA1)}),
       DnsReplyError::kBadName},
      {"reserved label type", cat({header({.an = 1}), q, rr(Bytes{0x81, 'a', 0}, 1, kA1)}),
       DnsReplyError::kBadName},
      {"label past the end", cat({header({.an = 1}), q, Bytes{20, 'a'}}), DnsReplyError::kTooShort},
      {"name over 255 bytes",
       cat({header({.an = 1}), q,
            rr(name(label63 + "." + label63 + "." + label63 + "." + label63), 1, kA1)}),
       DnsReplyError::kBadName},
      {"alias longer than its record",
       cat({header({.an = 1}), q, rr(kQ, kDnsTypeCname, name("a.example"), 1, 3)}),
       DnsReplyError::kBadRecord},
      {"alias shorter than its record",
       cat({header({.an = 1}), q, rr(kQ, kDnsTypeCname, cat({name("a.example"), Bytes{0}}))}),
       DnsReplyError::kBadRecord},
      {"alias with a loop", cat({header({.an = 1}), q, rr(kQ, kDnsTypeCname, pointer(45))}),
       DnsReplyError::kBadName},
      // A lie after a good answer still rejects the reply: nothing in it can
      // be trusted.
      {"good answer, then a bad one",
       cat({header({.an = 2}), q, rr(kQ, kDnsTypeA, kA1), rr(kQ, kDnsTypeA, kA2, 1, 200)}),
       DnsReplyError::kTooShort},
  };
  for (const Case& c : cases) {
    const DnsParseResult r = parse_dns_reply(c.reply, query);
    EXPECT_EQ(r.error, c.want) << c.what << ": got " << dns_reply_error_text(r.error);
    // Addresses read before the error must not stay in the result, as in the last row, where a
    // good record comes first.
    EXPECT_TRUE(r.reply.addresses.empty()) << c.what;
  }
}

TEST(DnsMessage, EveryTruncationOfAGoodReplyIsRejected) {
  const Bytes query = build_dns_query(0x1234, "www.example.com", kDnsTypeA);
  // The answers start at 33: the alias takes 23 bytes, with its target name at 45, and the two
  // address records 16 each, 88 in all. The question name has both an alias and an address of its
  // own, and both addresses are returned in the order of the section.
  const Bytes reply = cat({header({.an = 3}), question(), rr(kQ, kDnsTypeCname, name("a.example")),
                           rr(pointer(45), kDnsTypeA, kA1), rr(kQ, kDnsTypeA, kA2)});
  ASSERT_EQ(parse_dns_reply(reply, query).error, DnsReplyError::kNone);
  ASSERT_EQ(texts(parse_dns_reply(reply, query).reply.addresses),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // Covers lengths 0 to 87. Nothing follows the last answer, so even the longest cut takes a byte
  // from it; with unread bytes at the end, some cuts would be accepted.
  for (std::size_t n = 0; n < reply.size(); ++n) {
    // A copy of exactly n bytes, so that a read past the end shows up
    // under the address sanitizer.
    const Bytes cut(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(parse_dns_reply(cut, query).error, DnsReplyError::kNone) << n;
  }
}

}  // namespace
}  // namespace serving::dns
